#!/usr/bin/env bash
# Churning clients (connect, GET /healthz, read the head, close) against the
# built server, then what it still holds in CLOSE-WAIT (churn.py). Not a
# test: prints figures. /healthz needs no database, so none is started.
#
#   bench/abuse/churn.sh [runs=3]
#
# OSTREL_BENCH_SERVER names the binary (build/rel/bin/ostrel-server); it runs
# on cores 4-5 (OSTREL_BENCH_SERVER_CPUS), the four clients on 6-7
# (OSTREL_BENCH_LOAD_CPUS), for 20 s a run (OSTREL_BENCH_SECONDS), a fresh
# server each run.
set -euo pipefail
cd "$(dirname "$0")/../.."
server=${OSTREL_BENCH_SERVER:-build/rel/bin/ostrel-server}
[[ -x $server ]] || { echo "churn.sh: build $server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
openssl rand -hex 32 >"$work/key"
export OSTREL_HOST=127.0.0.1 OSTREL_PORT=${OSTREL_BENCH_PORT:-39411} OSTREL_LOG_LEVEL=error
export OSTREL_PRIMARY_KEY_ID=k1 OSTREL_MASTER_KEY_FILE=$work/key OSTREL_DB_HOST=127.0.0.1 OSTREL_DB_PORT=1

for run in $(seq "${1:-3}"); do
  taskset -c "${OSTREL_BENCH_SERVER_CPUS:-4-5}" "$server" serve >/dev/null 2>"$work/server.err" &
  pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$OSTREL_PORT/healthz" >/dev/null && break
    sleep 0.1
  done
  echo -n "run $run: "
  taskset -c "${OSTREL_BENCH_LOAD_CPUS:-6-7}" python3 bench/abuse/churn.py "127.0.0.1:$OSTREL_PORT" \
    --seconds "${OSTREL_BENCH_SECONDS:-20}"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
done
