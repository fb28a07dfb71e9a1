#!/usr/bin/env python3
"""Helpers of bench/window/run.sh (not a test: prints figures).

  targets PORT ADDRS      accept and close TCP connections on PORT of each
                          loopback address in ADDRS (127.0.0.1,...), until killed
  monitors URL USER PASS N PORT ADDRS
                          sign in and create N TCP monitors at 20 s, spread
                          over ADDRS at PORT
  measure SECONDS LOG NAME=PID...
                          CPU of each process over SECONDS (PID+: with its
                          children, such as PostgreSQL's backends), and the
                          list fetches the server logged in LOG meanwhile
"""
import json
import os
import selectors
import socket
import sys
import time
import urllib.request


def targets(port, addrs):
    sel = selectors.DefaultSelector()
    for addr in addrs.split(","):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, int(port)))
        s.listen(1024)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            try:
                conn, _ = key.fileobj.accept()
                conn.close()
            except OSError:
                pass


def request(url, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, headers=headers, method="POST" if data else "GET")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def monitors(url, user, password, n, port, addrs):
    token = request(url + "/api/v1/auth/login", {"username": user, "password": password})["access_token"]
    hosts = addrs.split(",")
    for i in range(int(n)):
        request(url + "/api/v1/monitors", {
            "name": "tcp-%04d" % i, "type": "tcp", "enabled": True, "interval_s": 20, "timeout_s": 5,
            "config": {"hostname": hosts[i % len(hosts)], "port": int(port)},
        }, token)


def cpu_seconds(pid):
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_by_process(named):
    """pid -> CPU seconds of named: a pid, or pid+ for it and its children."""
    pid = named.rstrip("+")
    pids = [pid]
    if named.endswith("+"):
        with open("/proc/%s/task/%s/children" % (pid, pid)) as f:
            pids += f.read().split()
    out = {}
    for p in pids:
        try:
            out[p] = cpu_seconds(p)
        except OSError:
            pass  # ended meanwhile
    return out


def cpu_delta(before, after):
    # Processes that came or went meanwhile count for what was seen of them.
    return sum(after[p] - before.get(p, 0) for p in after)


def list_fetches(log, start):
    """GET /api/v1/monitors lines of the access log from byte start on, by status."""
    counts = {}
    with open(log, "rb") as f:
        f.seek(start)
        for line in f:
            if b'"/api/v1/monitors"' not in line:
                continue
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("method") == "GET" and rec.get("path") == "/api/v1/monitors":
                counts[rec.get("status")] = counts.get(rec.get("status"), 0) + 1
    return counts


def measure(seconds, log, *named):
    pids = dict(p.split("=", 1) for p in named)
    seconds = float(seconds)
    log_start = os.path.getsize(log)
    before = {name: cpu_by_process(named) for name, named in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - t0
    after = {name: cpu_by_process(named) for name, named in pids.items()}
    fetches = list_fetches(log, log_start)
    parts = ["%s %.1f%% of a core" % (name, 100 * cpu_delta(before[name], after[name]) / elapsed) for name in pids]
    total = sum(fetches.values())
    by_status = ", ".join("%s: %d" % (k, v) for k, v in sorted(fetches.items()))
    print("  %.0f s: list fetches %.2f/s (%s); %s" % (elapsed, total / elapsed, by_status or "none",
                                                     "; ".join(parts)), flush=True)


if __name__ == "__main__":
    {"targets": targets, "monitors": monitors, "measure": measure}[sys.argv[1]](*sys.argv[2:])
