#!/usr/bin/env python3
"""Keeps sign-ins in flight against a running ostrel-server.

By default: CONCURRENCY clients, each from an address of its own under the
per-address throttle, each sending a sign-in of an unknown user (which costs
a full hash) and waiting for its answer, again and again, until the server
stops answering.

With --name: IN_FLIGHT sign-ins of that one name with a wrong password, kept
in flight over keep-alive connections spread over ADDRESSES loopback
addresses (127.20.x.y): each connection sends the next sign-in as soon as
the last one is answered, for SECONDS. No credentials are needed for this.
Prints what the sign-ins got.

  signin_flood.py HOST:PORT [--concurrency 40] [--seconds 60]
  signin_flood.py HOST:PORT --name NAME [--in-flight 5000] [--addresses 500] [--seconds 30]
"""
import argparse
import asyncio
import json


async def client(host, port, local, end, counts):
    n = 0
    while asyncio.get_running_loop().time() < end and n < 29:  # under 30 a minute per address
        body = json.dumps({"username": f"nobody-{local}-{n}", "password": "not-a-password-1"}).encode()
        req = (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        n += 1
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(local, 0))
            writer.write(req)
            line = await reader.readline()
            writer.close()
            status = line.split()[1].decode() if len(line.split()) > 1 else "none"
        except OSError as e:
            status = f"failed ({e.strerror})"
            await asyncio.sleep(0.2)
        counts[status] = counts.get(status, 0) + 1


def flood_address(i):
    return f"127.20.{i // 250}.{i % 250 + 1}"


async def read_answer(reader):
    """The status of one keep-alive answer, its body read and dropped."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = lines[0].split()[1].decode()
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    await reader.readexactly(length)
    return status


async def one_name_client(host, port, local, req, end, counts):
    loop = asyncio.get_running_loop()
    while loop.time() < end:
        writer = None
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(local, 0))
            while loop.time() < end:
                writer.write(req)
                status = await read_answer(reader)
                counts[status] = counts.get(status, 0) + 1
        except (OSError, asyncio.IncompleteReadError, IndexError, ValueError) as e:
            reason = getattr(e, "strerror", None) or type(e).__name__
            counts[f"failed ({reason})"] = counts.get(f"failed ({reason})", 0) + 1
            await asyncio.sleep(0.2)
        finally:
            if writer is not None:
                writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--concurrency", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--name")
    ap.add_argument("--in-flight", type=int, default=5000)
    ap.add_argument("--addresses", type=int, default=500)
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    counts = {}
    end = asyncio.get_running_loop().time() + a.seconds
    if a.name is None:
        clients = (client(host, int(port), f"127.0.8.{i + 1}", end, counts) for i in range(a.concurrency))
    else:
        body = json.dumps({"username": a.name, "password": "not-the-password-1"}).encode()
        req = (f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        clients = (one_name_client(host, int(port), flood_address(i % a.addresses), req, end, counts)
                   for i in range(a.in_flight))
    await asyncio.gather(*clients)
    print("sign-in flood answers:", dict(sorted(counts.items())), flush=True)


asyncio.run(main())
