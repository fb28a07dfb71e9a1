#!/usr/bin/env python3
"""Keeps sign-ins in flight against a running ostrel-server until it stops
answering: CONCURRENCY clients, each from an address of its own under the
per-address throttle, each sending a sign-in of an unknown user (which costs
a full hash) and waiting for its answer, again and again.

  signin_flood.py HOST:PORT [--concurrency 40] [--seconds 60]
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


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--concurrency", type=int, default=40)
    ap.add_argument("--seconds", type=float, default=60)
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    counts = {}
    end = asyncio.get_running_loop().time() + a.seconds
    await asyncio.gather(*(client(host, int(port), f"127.0.8.{i + 1}", end, counts) for i in range(a.concurrency)))
    print("sign-in flood answers:", dict(sorted(counts.items())), flush=True)


asyncio.run(main())
