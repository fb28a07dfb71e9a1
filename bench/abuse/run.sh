#!/usr/bin/env bash
# Hostile load against the built server while /healthz is timed, then a stop
# with abandoned sign-ins pending. Not a test: prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server
#   bench/abuse/run.sh [runs=3]
#
# The server runs on cores 4-5 (OSTREL_BENCH_SERVER_CPUS), the load on 6
# (OSTREL_BENCH_LOAD_CPUS) and the /healthz probe on 7 (OSTREL_BENCH_PROBE_CPUS),
# over a throwaway PostgreSQL. Each run: 5 s of idle probing (the baseline),
# 20 s of flood (flood.py), then 600 sign-ins sent and abandoned, SIGTERM,
# and the time until the process has exited. Run it under the bench lock:
#   flock /work/wt/bench.lock bench/abuse/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-3}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
server_cpus=${OSTREL_BENCH_SERVER_CPUS:-4-5}
load_cpus=${OSTREL_BENCH_LOAD_CPUS:-6}
probe_cpus=${OSTREL_BENCH_PROBE_CPUS:-7}
[[ -x $server ]] || { echo "run.sh: build $server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"  # thousands of sockets on both sides

eval "$(scripts/pg-up)"
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
  "$root/scripts/pg-down" "$OSTREL_TEST_PGDIR"
  rm -rf "$work"
}
trap cleanup EXIT

psql=/usr/lib/postgresql/15/bin/psql
"$psql" -X -q -v ON_ERROR_STOP=1 "$DATABASE_URL" <<SQL
CREATE ROLE ostrel_owner LOGIN PASSWORD 'bench-owner';
CREATE ROLE ostrel_app LOGIN PASSWORD 'bench-app';
CREATE DATABASE ostrel OWNER ostrel_owner;
SQL
openssl rand -hex 32 >"$work/master_key"
export OSTREL_HOST=127.0.0.1 OSTREL_PORT=${OSTREL_BENCH_PORT:-$(( (RANDOM % 20000) + 30000 ))} OSTREL_LOG_LEVEL=warn
export OSTREL_DB_HOST=127.0.0.1 OSTREL_DB_PORT=$PGPORT OSTREL_DB_NAME=ostrel OSTREL_DB_SSLMODE=disable
export OSTREL_DB_USER=ostrel_app OSTREL_DB_PASSWORD=bench-app
export OSTREL_DB_OWNER_USER=ostrel_owner OSTREL_DB_OWNER_PASSWORD=bench-owner
export OSTREL_PRIMARY_KEY_ID=k1 OSTREL_MASTER_KEY_FILE=$work/master_key
"$server" migrate >/dev/null

echo "server on cores $server_cpus, load on $load_cpus, probe on $probe_cpus, $(nproc) cores in all"
for run in $(seq "$runs"); do
  echo "--- run $run"
  taskset -c "$server_cpus" "$server" serve >"$work/server.log" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$OSTREL_PORT/healthz" >/dev/null && break
    sleep 0.1
  done
  taskset -c "$load_cpus" python3 bench/abuse/flood.py "127.0.0.1:$OSTREL_PORT" --probe-cpus "$probe_cpus" \
    ${OSTREL_BENCH_FLOOD_ARGS:-}
  taskset -c "$load_cpus" python3 bench/abuse/flood.py "127.0.0.1:$OSTREL_PORT" --abandon 600
  start=$(date +%s.%N)
  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  echo "stop: exited with status $status after $(echo "$(date +%s.%N) - $start" | bc) s: $(tr '\n' ' ' <"$work/server.err")"
done
