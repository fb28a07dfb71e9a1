#!/usr/bin/env python3
"""Hostile load against a running ostrel-server while /healthz is timed.

Phases, each timing GET /healthz on a fresh connection every 20 ms from an
address of its own (127.0.0.250):
  idle   nothing else runs (the baseline of the same run);
  flood  sign-ins from many loopback addresses, each staying under the
         per-address throttle (29 of its 30 a minute, sent at once), while
         thousands of WebSocket handshakes from one address never send a
         frame (each one closed by the server is opened again).
Prints one line per phase: healthz p50, p99, max and failures, then what the
sign-ins and handshakes got.

  flood.py HOST:PORT [--addresses 70] [--per-address 29] [--ws 6000] [--seconds 20]

Or, with --abandon N, sends N sign-ins from as many addresses as needed,
closes every connection at once and exits (run.sh then stops the server).
"""
import argparse
import asyncio
import json
import os
import statistics
import time

PROBE_ADDR = "127.0.0.250"
WS_ADDR = "127.0.0.200"


def login_request(host, n):
    body = json.dumps({"username": f"nobody-{os.getpid()}-{n}", "password": "not-a-password-1"}).encode()
    return (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def ws_request(host):
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


async def exchange(host, port, local, data, timeout):
    """Sends data, returns the status code of the answer (0 on failure)."""
    writer = None
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, local_addr=(local, 0)), timeout)
        writer.write(data)
        line = await asyncio.wait_for(reader.readline(), timeout)
        parts = line.split()
        return int(parts[1]) if len(parts) > 1 else 0
    except (OSError, asyncio.TimeoutError, ValueError):
        return 0
    finally:
        if writer is not None:
            writer.close()


async def probe(host, port, stop, samples, failures):
    req = f"GET /healthz HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    while not stop.is_set():
        start = time.perf_counter()
        status = await exchange(host, port, PROBE_ADDR, req, 10)
        took = (time.perf_counter() - start) * 1000
        if status == 200:
            samples.append(took)
        else:
            failures.append(took)
        await asyncio.sleep(max(0, 0.02 - took / 1000))


async def silent_ws(host, port, stop, counts):
    """Keeps one handshake open and silent; opens another when it is closed."""
    req = ws_request(host)
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(WS_ADDR, 0))
            writer.write(req)
            head = await reader.readline()
            status = head.split()[1].decode() if len(head.split()) > 1 else "none"
            counts[status] = counts.get(status, 0) + 1
            while not stop.is_set() and await reader.read(4096):
                pass  # the server's close frame, then the end
            counts["closed by server"] = counts.get("closed by server", 0) + 1
        except OSError:
            counts["connect failed"] = counts.get("connect failed", 0) + 1
            await asyncio.sleep(0.1)
        finally:
            if writer is not None:
                writer.close()


def summary(name, samples, failures):
    s = sorted(samples)
    if not s:
        return f"{name}: no successful probe, {len(failures)} failed"
    p = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return (f"{name}: healthz n={len(s)} p50={statistics.median(s):.1f}ms p99={p(0.99):.1f}ms "
            f"max={s[-1]:.1f}ms failed={len(failures)}")


async def timed(host, port, seconds, load=None):
    stop = asyncio.Event()
    samples, failures = [], []
    tasks = [asyncio.create_task(probe(host, port, stop, samples, failures))]
    if load:
        tasks += load(stop)
    await asyncio.sleep(seconds)
    stop.set()
    await asyncio.gather(*tasks, return_exceptions=True)
    return samples, failures


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--addresses", type=int, default=70)
    ap.add_argument("--per-address", type=int, default=29)
    ap.add_argument("--ws", type=int, default=6000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--abandon", type=int, default=0)
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    port = int(port)

    if a.abandon:
        writers = []
        for n in range(a.abandon):
            local = f"127.0.1.{n // 25 + 1}"  # 25 per address, under the throttle
            _, w = await asyncio.open_connection(host, port, local_addr=(local, 0))
            w.write(login_request(host, n))
            writers.append(w)
        for w in writers:
            await w.drain()
        await asyncio.sleep(0.5)  # read by the server and queued
        for w in writers:
            w.close()
        print(f"abandoned {a.abandon} sign-ins")
        return

    print(summary("idle ", *await timed(host, port, 5)))

    logins = {}
    ws_counts = {}

    async def one_login(local, n):
        status = await exchange(host, port, local, login_request(host, n), 60)
        logins[status] = logins.get(status, 0) + 1

    def load(stop):
        tasks = [asyncio.create_task(silent_ws(host, port, stop, ws_counts)) for _ in range(a.ws)]
        for i in range(a.addresses):
            local = f"127.0.0.{10 + i}"
            tasks += [asyncio.create_task(one_login(local, i * 1000 + k)) for k in range(a.per_address)]
        return tasks

    samples, failures = await timed(host, port, a.seconds, load)
    print(summary("flood", samples, failures))
    print("sign-ins by status (0 = no answer in 60 s):", dict(sorted(logins.items())))
    print("websocket handshakes:", dict(sorted(ws_counts.items())))


if __name__ == "__main__":
    asyncio.run(main())
