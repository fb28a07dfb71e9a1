#!/usr/bin/env bash
# Probe costs against a local nginx, with the blackbox exporter as the peer.
#
#   bench/scheduler/probes.sh BUILD_DIR [monitors=3000] [interval_s=10] [measure_s=30] [cores=0,1] [others]
#
# For every target (tcp-nginx, http, https verified, https-noverify) it runs
# scheduler_bench three times pinned to the given cores, recording into a
# throwaway PostgreSQL pinned to the other cores (every other core, or the
# list given), and once in probe mode; then it drives the exporter's /probe
# with wrk (exporter on the same cores, GOMAXPROCS 1 and default) and prints
# its CPU per probe. nginx and wrk run on the other cores too.
#
# Environment: TARGETS, a space-separated subset of the targets; BASELINE, a
# second build dir whose scheduler_bench records in turn with ours, each run
# of ours after one of its; PEER=0 skips the exporter.
set -euo pipefail
build=${1:?build dir with bin/scheduler_bench}
monitors=${2:-3000} interval=${3:-10} measure=${4:-30} cores=${5:-0,1}
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/setup" bench
bench=$(cd "$build" && pwd)/bin/scheduler_bench
others=${6:-$(python3 -c "import os; c=set(int(x) for x in '$cores'.split(',')); print(','.join(str(i) for i in range(os.cpu_count()) if i not in c))")}
baseline=${BASELINE:+$(cd "$BASELINE" && pwd)/bin/scheduler_bench}

command -v wrk >/dev/null && command -v prometheus-blackbox-exporter >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk prometheus-blackbox-exporter nginx-light >/dev/null

work=$(mktemp -d /tmp/ostrel-probes.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [[ -n ${OSTREL_TEST_PGDIR:-} ]] && "$root/scripts/pg-down" "$OSTREL_TEST_PGDIR" || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A CA and a leaf for 127.0.0.1, trusted through SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$work/leaf.key" -out "$work/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -days 2 -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -extfile "$work/san.ext" -out "$work/leaf.pem" 2>/dev/null
export SSL_CERT_FILE=$work/ca.pem

export OSTREL_BENCH_HTTP_PORT=$(free_port) OSTREL_BENCH_HTTPS_PORT=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$OSTREL_BENCH_HTTP_PORT backlog=4096;
    listen 127.0.0.1:$OSTREL_BENCH_HTTPS_PORT ssl backlog=4096;
    ssl_certificate $work/leaf.pem;
    ssl_certificate_key $work/leaf.key;
    location / { return 200 "ok\n"; }
  }
}
CONF
taskset -c "$others" nginx -c "$work/nginx.conf" -p "$work"

eval "$("$root/scripts/pg-up")"
pg_pid=$(head -1 "$OSTREL_TEST_PGDIR/data/postmaster.pid")
taskset -a -c -p "$others" "$pg_pid" >/dev/null
export OSTREL_BENCH_PG_PID=$pg_pid

for target in ${TARGETS:-tcp-nginx http https https-noverify}; do
  for run in 1 2 3; do
    if [[ -n $baseline ]]; then
      echo "== $target baseline record run $run"
      taskset -c "$cores" "$baseline" "$monitors" "$interval" "$measure" "$target" record
    fi
    echo "== $target record run $run"
    taskset -c "$cores" "$bench" "$monitors" "$interval" "$measure" "$target" record
  done
  echo "== $target probe only"
  taskset -c "$cores" "$bench" "$monitors" "$interval" "$measure" "$target" probe
done

[[ ${PEER:-1} == 0 ]] && exit 0
# The exporter on the same cores; its CPU per /probe answer under wrk.
cat >"$work/blackbox.yml" <<CONF
modules:
  http_2xx: { prober: http, http: { method: GET } }
  https_verify: { prober: http, http: { method: GET, tls_config: { ca_file: $work/ca.pem } } }
  tcp_connect: { prober: tcp }
CONF
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
for procs in 1 default; do
  port=$(free_port)
  if [[ $procs == 1 ]]; then export GOMAXPROCS=1; else unset GOMAXPROCS; fi
  taskset -c "$cores" prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address=127.0.0.1:$port --log.level=error &
  pids+=($!)
  exporter=$!
  sleep 1
  for probe in "http_2xx&target=http://127.0.0.1:$OSTREL_BENCH_HTTP_PORT/" \
    "https_verify&target=https://127.0.0.1:$OSTREL_BENCH_HTTPS_PORT/" \
    "tcp_connect&target=127.0.0.1:$OSTREL_BENCH_HTTP_PORT"; do
    curl -s "http://127.0.0.1:$port/probe?module=$probe" | grep '^probe_success' | sed "s/^/${probe%%&*}: /"
    before=$(cpu_ticks "$exporter")
    out=$(taskset -c "$others" wrk -t2 -c8 -d10s "http://127.0.0.1:$port/probe?module=$probe")
    after=$(cpu_ticks "$exporter")
    requests=$(echo "$out" | awk '/requests in/ {print $1}')
    echo "blackbox GOMAXPROCS=$procs ${probe%%&*}: $requests probes, cpu ms per probe" \
      "$(python3 -c "print(round(($after - $before) * 1000 / $(getconf CLK_TCK) / $requests, 3))")"
  done
  kill "$exporter"
  wait "$exporter" 2>/dev/null || true
done
