#!/usr/bin/env python3
"""The client's peak memory against a server that answers its lists with
60 MB of two million {"id":1} objects (under the client's 64 MiB cap).
Not a test: prints figures.

  python3 bench/window/big_list.py [client=build/rel/bin/ostrel] [seconds=20]

A local stand-in signs anyone in as an administrator and answers the monitor
and user lists with that body. Terminal mode (-headless) runs to its end;
the window (under Xvfb, client/ui/testing/x_run.sh) runs for SECONDS after
its first list request. Prints each one's peak resident memory (and the
window's at the end), and what terminal mode printed on standard error.
"""
import http.server
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

ENTRIES = 2_000_000
ENTRY = b'{"id":1}'.ljust(29) + b","  # 30 bytes: 60 MB in all
BODY = b"[" + ENTRY * (ENTRIES - 1) + b'{"id":1}]'
LOGIN = (b'{"access_token":"a","refresh_token":"r",'
         b'"user":{"id":1,"username":"u","display_name":"U","role":"admin"}}')
lists_served = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(200, LOGIN) if self.path == "/api/v1/auth/login" else self.answer(404, b"{}")

    def do_GET(self):
        if self.path in ("/api/v1/monitors", "/api/v1/users"):
            lists_served.set()
            self.answer(200, BODY)
        else:
            self.answer(404, b"{}")

    def log_message(self, *args):
        pass


def kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    client = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/rel/bin/ostrel"))
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    print("client %s, lists of %d entries, %.1f MB" % (client, ENTRIES, len(BODY) / 1e6), flush=True)

    term = subprocess.Popen([client, "-headless", "-server", url, "-user", "u", "-pass", "p"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = term.stderr.read().decode(errors="replace").strip()
    _, status, usage = os.wait4(term.pid, 0)
    term.returncode = os.waitstatus_to_exitcode(status)
    print("terminal mode: peak %d MB, exit %d: %s" % (usage.ru_maxrss // 1024, term.returncode, err), flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        pid_file = os.path.join(tmp, "pid")
        env = dict(os.environ, XDG_CONFIG_HOME=tmp)
        xrun = subprocess.Popen([os.path.join(root, "client/ui/testing/x_run.sh"), "sh", "-c",
                                 'echo $$ >"$0"; exec "$@"', pid_file, client, "-server", url, "-user", "u",
                                 "-pass", "p"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lists_served.clear()
        if not lists_served.wait(60):
            print("the window never asked for a list")
        time.sleep(seconds)
        pid = int(open(pid_file).read())
        print("window: peak %d MB, %d MB after %.0f s" % (kib(pid, "VmHWM:") // 1024, kib(pid, "VmRSS:") // 1024,
                                                          seconds), flush=True)
        os.kill(pid, signal.SIGTERM)
        xrun.wait()
    server.shutdown()


if __name__ == "__main__":
    main()
