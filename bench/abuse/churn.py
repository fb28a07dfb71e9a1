#!/usr/bin/env python3
"""Churning clients against a running ostrel-server: each one connects,
sends GET /healthz, reads the answer's head and closes, over and over. Then,
after a pause, counts the server's connections that the clients closed and
the server did not (CLOSE-WAIT on the server's port, from `ss`).

  churn.py HOST:PORT [--clients 4] [--seconds 20] [--after 3]

Prints the connections made and the CLOSE-WAIT count right after the load
and --after seconds later.
"""
import argparse
import multiprocessing
import socket
import subprocess
import time


def churn(host, port, seconds, counter):
    request = f"GET /healthz HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    end = time.monotonic() + seconds
    made = 0
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                s.sendall(request)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            made += 1
        except OSError:
            time.sleep(0.01)
    with counter.get_lock():
        counter.value += made


def close_wait(port):
    out = subprocess.run(["ss", "-tanH", "state", "close-wait", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("addr")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--after", type=float, default=3)
    args = parser.parse_args()
    host, port = args.addr.rsplit(":", 1)
    port = int(port)
    counter = multiprocessing.Value("q", 0)
    workers = [multiprocessing.Process(target=churn, args=(host, port, args.seconds, counter))
               for _ in range(args.clients)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    right_after = close_wait(port)
    time.sleep(args.after)
    later = close_wait(port)
    print(f"connections {counter.value}, close-wait right after {right_after}, {args.after:g} s later {later}")


if __name__ == "__main__":
    main()
