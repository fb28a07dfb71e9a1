#!/usr/bin/env python3
"""Server CPU per request through the transport alone: N requests on C
keep-alive connections, the server's user and system time (from /proc)
divided by the answers. A slow client does not change the figure.

  request_cpu.py HOST:PORT SERVER_PID [--requests 20000] [--connections 4] [--body 0]

With --body K each request is a POST /healthz carrying K KiB, which the
transport reads whole before the router answers 405; without, GET /healthz.
The server needs no database for either (see bench/abuse/churn.sh for one
started that way); pin it and this script to cores of their own.
"""
import argparse
import os
import socket
import threading
import time


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answers(host, port, n, request, out, i):
    """Sends request n times on one connection, each after the last answer."""
    done = 0
    buf = b""
    with socket.create_connection((host, port)) as s:
        for _ in range(n):
            s.sendall(request)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    length = 0
                    for line in buf[:end].decode("latin1").lower().split("\r\n"):
                        if line.startswith("content-length:"):
                            length = int(line.split(":", 1)[1])
                    if len(buf) >= end + 4 + length:
                        buf = buf[end + 4 + length:]
                        done += 1
                        break
                chunk = s.recv(65536)
                if not chunk:
                    out[i] = done
                    return
                buf += chunk
    out[i] = done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("addr")
    parser.add_argument("pid", type=int)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--body", type=int, default=0)
    args = parser.parse_args()
    host, port = args.addr.rsplit(":", 1)
    if args.body:
        body = b"x" * (args.body * 1024)
        request = b"POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    else:
        request = b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
    out = [0] * args.connections
    threads = [threading.Thread(target=answers, args=(host, int(port), args.requests // args.connections, request, out, i))
               for i in range(args.connections)]
    before = cpu_seconds(args.pid)
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    used = cpu_seconds(args.pid) - before
    print(f"{sum(out)} answered in {time.monotonic() - start:.1f} s, "
          f"server CPU {used * 1e6 / max(1, sum(out)):.1f} us per request")


if __name__ == "__main__":
    main()
