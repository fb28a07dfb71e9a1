#!/usr/bin/env python3
"""WebSocket abuse against a running ostrel-server, watching its memory and
descriptors. Not a test: prints figures.

  ws_abuse.py HOST:PORT --pid PID --admin NAME:PASSWORD pings [--signed-in] [--clients 1] [--seconds 20]
  ws_abuse.py HOST:PORT --pid PID --admin NAME:PASSWORD refused [--extra 20]

pings: each client (all from one address) shrinks its receive buffer, opens
/ws, never reads, and sends 125-byte ping frames as fast as the server takes
them; prints the server's resident memory before, at its peak and after,
and how each client ended.

refused: fills the hub to its capacity (1,000 connections, 10 per user, so
100 users are made and signed in), then opens --extra more, which are
refused, and times until the server has closed each one's socket (a reset
answers the client's bytes) while the client never answers the close.
"""
import argparse
import base64
import json
import os
import socket
import statistics
import sys
import threading
import time
import urllib.request

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def call(base, method, path, body=None, token=None, source=None):
    """One JSON request; returns (status, decoded body)."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(base + path, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None


def sign_in(host, port, user, password, source):
    """Signs in from the given loopback address (the throttle counts per address)."""
    body = json.dumps({"username": user, "password": password}).encode()
    s = socket.create_connection((host, port), source_address=(source, 0), timeout=60)
    s.sendall((f"POST /api/v1/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    head, _, payload = out.partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n")[0]:
        raise SystemExit(f"sign-in of {user} failed: {head.splitlines()[0]!r}")
    return json.loads(payload)["access_token"]


def upgrade_request(host, token=None):
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n{auth}\r\n").encode()


def client_frame(b0, payload):
    mask = b"\x01\x02\x03\x04"
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return bytes([b0]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ping_frame():
    return client_frame(0x89, b"p" * 125)


def flood(host, port, token, seconds, source, result):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.connect((host, port))
    s.sendall(upgrade_request(host, token))
    batch = ping_frame() * 100
    s.settimeout(1.0)
    sent, end, outcome = 0, time.time() + seconds, "still sending at the end"
    blocked_since = None
    while time.time() < end:
        try:
            s.sendall(batch)
            sent += 100
            blocked_since = None
        except socket.timeout:
            blocked_since = blocked_since or time.time()
            outcome = "paused by the server (sends blocked)"
        except OSError as e:
            outcome = f"closed by the server ({e.strerror})"
            break
    if blocked_since is None and not outcome.startswith("closed"):
        outcome = "still sending at the end"
    result.append((sent, outcome))
    s.close()


def pings(a, host, port, base):
    token = None
    if a.signed_in:
        name, password = a.admin.split(":", 1)
        token = sign_in(host, port, name, password, "127.0.5.1")
    before = rss_mib(a.pid)
    results, threads = [], []
    for _ in range(a.clients):
        t = threading.Thread(target=flood, args=(host, port, token, a.seconds, "127.0.6.1", results))
        t.start()
        threads.append(t)
    peak = before
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_mib(a.pid))
        time.sleep(0.2)
    time.sleep(2)
    after = rss_mib(a.pid)
    who = "signed in" if a.signed_in else "not signed in"
    print(f"{a.clients} client(s), {who}, {a.seconds:.0f} s of pings: server RSS {before:.1f} MiB before, "
          f"peak {peak:.1f} MiB (+{peak - before:.1f}), {after:.1f} MiB 2 s after")
    for sent, outcome in results:
        print(f"  sent {sent} pings; {outcome}")


def refused(a, host, port, base):
    name, password = a.admin.split(":", 1)
    admin = sign_in(host, port, name, password, "127.0.5.1")
    users = []
    for i in range(100):
        user = f"ws-abuse-{os.getpid()}-{i}"
        status, _ = call(base, "POST", "/api/v1/users",
                         {"username": user, "display_name": user, "password": "ws-abuse-password-1",
                          "role": "user", "must_change_password": False}, token=admin)
        if status != 201:
            raise SystemExit(f"creating {user}: {status}")
        users.append(user)
    tokens = [sign_in(host, port, u, "ws-abuse-password-1", f"127.0.7.{1 + i // 20}") for i, u in enumerate(users)]
    held = []
    for i in range(1000):
        s = socket.create_connection((host, port))
        s.sendall(upgrade_request(host, tokens[i // 10]))
        held.append(s)
    for s in held:
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(4096)
    time.sleep(1)
    base_fds = fds(a.pid)
    print(f"hub full: 1000 connections held, server holds {base_fds} descriptors")
    released = []

    def one(token):
        s = socket.create_connection((host, port))
        start = time.time()
        if a.first_frame:
            s.sendall(upgrade_request(host) + client_frame(0x81, json.dumps({"type": "auth", "token": token}).encode()))
        else:
            s.sendall(upgrade_request(host, token))
        if a.quiet:
            # Sends nothing more: the server's descriptor count tells when it let go.
            time.sleep(a.quiet)
            return
        s.settimeout(0.1)
        while time.time() - start < 60:
            try:
                s.send(b"x")  # never a close frame; a reset once the server has let go
                time.sleep(0.1)
            except OSError:
                released.append(time.time() - start)
                break
        s.close()

    extra = [threading.Thread(target=one, args=(tokens[i % len(tokens)],)) for i in range(a.extra)]
    for t in extra:
        t.start()
    peak_fds, start, back = base_fds, time.time(), None
    while any(t.is_alive() for t in extra):
        n = fds(a.pid)
        peak_fds = max(peak_fds, n)
        if back is None and peak_fds > base_fds and n <= base_fds:
            back = time.time() - start
        time.sleep(0.1)
    how = "first frame" if a.first_frame else "header"
    if released:
        print(f"{a.extra} refused connections ({how}): sockets released after median "
              f"{statistics.median(released):.2f} s, max {max(released):.2f} s ({len(released)} of {a.extra} seen "
              f"released)")
    print(f"server descriptors {base_fds} -> peak {peak_fds} -> {fds(a.pid)}"
          + (f", back to {base_fds} after {back:.1f} s" if back is not None else ", not back while watched"))
    for s in held:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--admin", required=True)
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("pings")
    p.add_argument("--signed-in", action="store_true")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--seconds", type=float, default=20)
    r = sub.add_parser("refused")
    r.add_argument("--extra", type=int, default=20)
    r.add_argument("--first-frame", action="store_true", help="sign in with the first frame, not a header")
    r.add_argument("--quiet", type=float, default=0,
                   help="send nothing after the upgrade and hold the socket this long; watch the descriptors")
    a = ap.parse_args()
    host, port = a.server.rsplit(":", 1)
    port = int(port)
    base = f"http://{host}:{port}"
    {"pings": pings, "refused": refused}[a.what](a, host, port, base)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
