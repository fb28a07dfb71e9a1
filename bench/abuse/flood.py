#!/usr/bin/env python3
"""Hostile load against a running ostrel-server while /healthz is timed.

Phases, each timing GET /healthz on a fresh connection every 20 ms from an
address of its own (127.0.0.250), in a process of its own so that the load's
event loop never delays a probe:
  idle   nothing else runs (the baseline of the same run);
  flood  sign-ins from many loopback addresses, each staying under the
         per-address throttle (29 of its 30 a minute, sent at once), while
         thousands of WebSocket handshakes from a few dozen addresses never
         send a frame (each one closed by the server is opened again).
Prints one line per phase: healthz p50, p99, max and failures (and the same
for the connect alone), and how often the kernel dropped a connection
because the listener's accept queue was full (counted for the whole network
namespace); then what the sign-ins and handshakes got and how many
handshakes the server held open without a close.

  flood.py HOST:PORT [--addresses 70] [--per-address 29] [--ws 6000]
           [--ws-addresses 40] [--seconds 20] [--probe-cpus 7]

Or, with --abandon N, sends N sign-ins from as many addresses as needed,
closes every connection at once and exits (run.sh then stops the server).
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

PROBE_ADDR = "127.0.0.250"


def ws_address(i):
    return f"127.0.2.{i + 1}"


def login_request(host, n):
    body = json.dumps({"username": f"nobody-{os.getpid()}-{n}", "password": "not-a-password-1"}).encode()
    return (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


def ws_request(host):
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def listen_overflows():
    """The kernel's count of connections dropped because an accept queue was full."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f]
    for names, values in zip(lines, lines[1:]):
        if names[0] == "TcpExt:" and values[0] == "TcpExt:":
            return int(values[names.index("ListenOverflows")])
    return 0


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


async def probe(host, port, seconds):
    """Times /healthz for the given seconds; returns the times in ms of the
    answered probes, of their connects alone, and of the failed ones."""
    req = f"GET /healthz HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
    samples, connects, failures = [], [], []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter()
        status, connected = 0, None
        writer = None
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, port, local_addr=(PROBE_ADDR, 0)), 10)
            connected = time.perf_counter()
            writer.write(req)
            parts = (await asyncio.wait_for(reader.readline(), 10)).split()
            status = int(parts[1]) if len(parts) > 1 else 0
        except (OSError, asyncio.TimeoutError, ValueError):
            pass
        finally:
            if writer is not None:
                writer.close()
        took = (time.perf_counter() - start) * 1000
        if status == 200:
            samples.append(took)
            connects.append((connected - start) * 1000)
        else:
            failures.append(took)
        await asyncio.sleep(max(0, 0.02 - took / 1000))
    return samples, connects, failures


def start_probe(server, seconds, cpus):
    cmd = [sys.executable, os.path.abspath(__file__), server, "--probe-only", str(seconds)]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    return subprocess.Popen(cmd, stdout=subprocess.PIPE)


async def silent_ws(host, port, local, stop, counts, held):
    """Keeps one handshake open and silent; opens another when it is closed.
    held[0] counts the handshakes answered and not yet sent a close frame."""
    req = ws_request(host)
    while not stop.is_set():
        writer = None
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(local, 0))
            writer.write(req)
            head = await reader.readuntil(b"\r\n\r\n")
            status = head.split()[1].decode() if len(head.split()) > 1 else "none"
            counts[status] = counts.get(status, 0) + 1
            held[0] += 1
            try:
                data = await reader.read(4096)  # the server's close frame
            finally:
                held[0] -= 1
            while data and not stop.is_set():
                data = await reader.read(4096)  # then the end
            counts["closed by server"] = counts.get("closed by server", 0) + 1
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counts["failed"] = counts.get("failed", 0) + 1
            await asyncio.sleep(0.1)
        finally:
            if writer is not None:
                writer.close()


def percentiles(values):
    s = sorted(values)
    p = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return f"p50={statistics.median(s):.1f}ms p99={p(0.99):.1f}ms max={s[-1]:.1f}ms"


def summary(name, samples, connects, failures):
    if not samples:
        return f"{name}: no successful probe, {len(failures)} failed"
    return (f"{name}: healthz n={len(samples)} {percentiles(samples)} failed={len(failures)} "
            f"(connect alone {percentiles(connects)})")


async def timed(server, seconds, cpus, load=None):
    """Runs load (if any) while a probe process times /healthz."""
    overflows = listen_overflows()
    child = start_probe(server, seconds, cpus)
    stop = asyncio.Event()
    tasks, endless = load(stop) if load else ([], [])
    out, _ = await asyncio.to_thread(child.communicate)
    stop.set()
    for t in endless:
        t.cancel()  # a handshake may wait in the kernel's SYN retries for minutes
    await asyncio.gather(*tasks, *endless, return_exceptions=True)
    return (*json.loads(out), listen_overflows() - overflows)


async def abandon(host, port, n):
    writers = []
    for i in range(n):
        local = f"127.0.1.{i // 25 + 1}"  # 25 per address, under the throttle
        _, w = await asyncio.open_connection(host, port, local_addr=(local, 0))
        w.write(login_request(host, i))
        writers.append(w)
    for w in writers:
        await w.drain()
    await asyncio.sleep(0.5)  # read by the server and queued
    for w in writers:
        w.close()
    print(f"abandoned {n} sign-ins")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--addresses", type=int, default=70)
    ap.add_argument("--per-address", type=int, default=29)
    ap.add_argument("--ws", type=int, default=6000)
    ap.add_argument("--ws-addresses", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--probe-cpus", default="")
    ap.add_argument("--probe-only", type=float, default=0)
    ap.add_argument("--abandon", type=int, default=0)
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    port = int(port)

    if a.probe_only:
        print(json.dumps(await probe(host, port, a.probe_only)))
        return
    if a.abandon:
        await abandon(host, port, a.abandon)
        return

    *probed, overflows = await timed(a.server, 5, a.probe_cpus)
    print(summary("idle ", *probed), f"listen-overflows={overflows}")

    logins, ws_counts, held, held_samples = {}, {}, [0], []
    login_times = []

    async def one_login(local, n):
        status = await exchange(host, port, local, login_request(host, n), 60)
        logins[status] = logins.get(status, 0) + 1
        login_times.append(time.perf_counter())

    async def sample_held(stop):
        while not stop.is_set():
            await asyncio.sleep(0.5)
            held_samples.append(held[0])

    def load(stop):
        endless = [asyncio.create_task(silent_ws(host, port, ws_address(i % a.ws_addresses), stop, ws_counts, held))
                   for i in range(a.ws)]
        tasks = [asyncio.create_task(sample_held(stop))]
        for i in range(a.addresses):
            local = f"127.0.0.{10 + i}"
            tasks += [asyncio.create_task(one_login(local, i * 1000 + k)) for k in range(a.per_address)]
        return tasks, endless

    start = time.perf_counter()
    *probed, overflows = await timed(a.server, a.seconds, a.probe_cpus, load)
    print(summary("flood", *probed), f"listen-overflows={overflows}")
    answered = sum(n for status, n in logins.items() if status)
    span = (max(login_times) - start) if login_times else 0
    print(f"sign-ins: {a.addresses} addresses x {a.per_address}, {answered} answered in {span:.1f}s "
          f"({answered / span if span else 0:.0f}/s); by status (0 = no answer in 60 s):", dict(sorted(logins.items())))
    opened = sum(n for status, n in ws_counts.items() if status.isdigit())
    print(f"websocket handshakes: {a.ws} from {a.ws_addresses} addresses, {opened / a.seconds:.0f}/s answered, "
          f"held open median {statistics.median(held_samples) if held_samples else 0:.0f}:",
          dict(sorted(ws_counts.items())))


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    asyncio.run(main())
