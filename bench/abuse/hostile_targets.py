#!/usr/bin/env python3
"""Hostile targets for a running ostrel-server, watching its memory. Not a
test: prints figures.

  hostile_targets.py HOST:PORT --pid PID --admin NAME:PASSWORD --certs DIR --log FILE [--minutes 10]

Serves stand-ins on loopback addresses 127.0.1.x, one kind of target per
address (the server probes at most 4 targets of one host at a time, so the
monitors are spread over 24 addresses, 4 per address), creates one monitor
per (address, slot), 96 in all, checked every 10 s, and samples the
server's resident memory every 10 s for --minutes. The kinds:

  mikrotik-field  a RouterOS REST answer whose board name is 1 MB
  mikrotik-keys   a RouterOS REST answer of 1 MB of other keys
  unifi-model     a UniFi controller whose device's model is 2 MB
  unifi-list      a UniFi controller listing some 3,400 devices (2 MB)
  https-cert      an HTTPS site whose certificate carries thousands of names
  tls-cert        the same site checked by the TLS checker
  http-endless    an HTTP site whose body never ends, searched for a keyword
  http-headers    the same site, not searched (only its head is read)

--certs holds big.pem/big.key (the certificate with many names) and
small.pem/small.key. At the end it asks the server's allocator for its
figures (malloc_stats through gdb, written to the server's standard
error, --log) and prints them when gdb is there.
"""
import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ws_abuse import call, rss_mib, sign_in  # noqa: E402

KINDS = ["mikrotik-field", "mikrotik-keys", "unifi-model", "unifi-list",
         "https-cert", "tls-cert", "http-endless", "http-headers"]
HOSTS_PER_KIND = 3
MONITORS_PER_HOST = 4


def payloads():
    """The device answers, made once."""
    resource = {"uptime": "1w2d3h", "cpu-load": 5, "total-memory": 1 << 30, "free-memory": 1 << 29,
                "version": "7.12", "platform": "MikroTik"}
    field = dict(resource, **{"board-name": "B" * 1_000_000})
    keys = dict(resource)
    i = 0
    while len(json.dumps(keys)) < 1_000_000:
        keys.update({f"k{i + j}": i + j for j in range(1000)})
        i += 1000
    device = {"type": "usw", "model": "US8P60", "version": "6.6.55", "uptime": 100, "cpu": "3.5", "mem": 20,
              "num_sta": 4, "ip": "10.0.0.2", "system-stats": {"cpu": "3", "mem": "20", "uptime": "100"},
              "port_table": [{"port_idx": p, "up": True, "speed": 1000} for p in range(8)]}
    model = {"data": [dict(device, type="ugw", model="M" * 2_000_000, mac="aa:bb:cc:00:00:01")]}
    count = 2_000_000 // (len(json.dumps(dict(device, mac="aa:bb:cc:00:00:00"))) + 2)
    listing = {"data": [dict(device, mac=f"aa:bb:cc:{n >> 16 & 255:02x}:{n >> 8 & 255:02x}:{n & 255:02x}")
                        for n in range(count)]}
    out = {"mikrotik-field": json.dumps(field), "mikrotik-keys": json.dumps(keys),
           "unifi-model": json.dumps(model), "unifi-list": json.dumps(listing)}
    caps = {"mikrotik-field": 1 << 20, "mikrotik-keys": 1 << 20, "unifi-model": 2 << 20, "unifi-list": 2 << 20}
    for kind, body in out.items():
        if len(body) > caps[kind]:
            raise SystemExit(f"{kind}: {len(body)} bytes is over the server's cap")
    return {k: v.encode() for k, v in out.items()}


class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


class Router(Quiet):
    def do_GET(self):
        if self.path == "/rest/system/resource":
            self.answer(200, self.server.payload, [("Content-Type", "application/json")])
        elif self.path == "/rest/system/health":
            self.answer(200, b'[{"name":"cpu-temperature","value":"41"}]', [("Content-Type", "application/json")])
        else:
            self.answer(404)


class Controller(Quiet):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path in ("/api/login", "/api/auth/login"):
            self.answer(200, b"{}", [("Set-Cookie", "unifises=s1; Path=/")])
        else:
            self.answer(404)

    def do_GET(self):
        if self.path.endswith("/stat/device"):
            self.answer(200, self.server.payload, [("Content-Type", "application/json")])
        else:
            self.answer(404)


class Site(Quiet):
    def do_GET(self):
        self.answer(200, b"ok", [("Content-Type", "text/plain")])


class Endless(Quiet):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"e" * 65536
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True


def serve(addr, handler, tls_files=None, payload=None):
    server = ThreadingHTTPServer((addr, 0), handler)
    server.daemon_threads = True
    server.payload = payload
    if tls_files:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls_files)
        # The handshake runs on the request's own thread, not the accepting one.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def monitor(kind, addr, port):
    """The body of a create-monitor request for one target."""
    m = {"type": "http", "interval_s": 10, "timeout_s": 8, "enabled": True, "tls_verify_disabled": True}
    if kind.startswith("mikrotik"):
        m.update(type="mikrotik", config={"host": addr, "port": port})
    elif kind.startswith("unifi"):
        m.update(type="unifi", config={"host": addr, "port": port, "username": "u", "tls_verify_disabled": True})
    elif kind == "https-cert":
        m.update(type="https", config={"url": f"https://{addr}:{port}/"})
    elif kind == "tls-cert":
        m.update(type="tls", config={"hostname": addr, "port": port})
    elif kind == "http-endless":
        m.update(config={"url": f"http://{addr}:{port}/", "keyword": "never-there"})
    else:
        m.update(config={"url": f"http://{addr}:{port}/"})
    return m


def malloc_figures(pid, log):
    """malloc_stats of the server, as it writes them to its standard error."""
    if not shutil.which("gdb"):
        return "gdb is not installed"
    before = os.path.getsize(log)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void) malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    with open(log, "rb") as f:
        f.seek(before)
        lines = f.read().decode(errors="replace").splitlines()
    arenas = sum(1 for line in lines if line.startswith("Arena "))
    total = [line.strip() for line in lines if line.startswith(("system bytes", "in use bytes"))][-2:]
    return f"{arenas} arenas; in all: {', '.join(' '.join(t.split()) for t in total)}"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("target")
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--admin", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--minutes", type=float, default=10)
    a = p.parse_args()
    host, port = a.target.rsplit(":", 1)
    base = f"http://{a.target}"
    big = (os.path.join(a.certs, "big.pem"), os.path.join(a.certs, "big.key"))
    small = (os.path.join(a.certs, "small.pem"), os.path.join(a.certs, "small.key"))
    bodies = payloads()

    name, password = a.admin.split(":", 1)
    token = sign_in(host, int(port), name, password, "127.0.5.1")
    count = 0
    for k, kind in enumerate(KINDS):
        for h in range(HOSTS_PER_KIND):
            addr = f"127.0.1.{1 + k * HOSTS_PER_KIND + h}"
            if kind.startswith("mikrotik"):
                target_port = serve(addr, Router, payload=bodies[kind])
            elif kind.startswith("unifi"):
                target_port = serve(addr, Controller, small, payload=bodies[kind])
            elif kind.endswith("-cert"):
                target_port = serve(addr, Site, big)
            else:
                target_port = serve(addr, Endless)
            for slot in range(MONITORS_PER_HOST):
                body = dict(monitor(kind, addr, target_port), name=f"{kind} {addr} #{slot}")
                status, _ = call(base, "POST", "/api/v1/monitors", body, token=token)
                if status != 201:
                    raise SystemExit(f"creating a {kind} monitor: {status}")
                count += 1

    start = rss_mib(a.pid)
    print(f"{count} monitors every 10 s for {a.minutes:g} min; server RSS at the start {start:.1f} MiB", flush=True)
    peak, began = start, time.time()
    next_line = began + 60
    while time.time() - began < a.minutes * 60:
        time.sleep(10)
        rss = rss_mib(a.pid)
        peak = max(peak, rss)
        if time.time() >= next_line:
            print(f"  {(time.time() - began) / 60:4.1f} min: {rss:.1f} MiB", flush=True)
            next_line += 60
    end = rss_mib(a.pid)
    print(f"server RSS: {start:.1f} MiB at the start, {end:.1f} MiB at the end, peak {peak:.1f} MiB")
    print(f"malloc: {malloc_figures(a.pid, a.log)}")


if __name__ == "__main__":
    main()
