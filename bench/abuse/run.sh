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
# and the time until the process has exited. Other benches running at the
# same time spoil the figures: run one at a time.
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

source bench/abuse/server_env.sh

echo "server on cores $server_cpus, load on $load_cpus, probe on $probe_cpus, $(nproc) cores in all"
for run in $(seq "$runs"); do
  echo "--- run $run"
  start_server "$server_cpus"
  taskset -c "$load_cpus" python3 bench/abuse/flood.py "127.0.0.1:$OSTREL_PORT" --probe-cpus "$probe_cpus" \
    ${OSTREL_BENCH_FLOOD_ARGS:-}
  taskset -c "$load_cpus" python3 bench/abuse/flood.py "127.0.0.1:$OSTREL_PORT" --abandon 600
  start=$(date +%s.%N)
  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  echo "stop: exited with status $status after $(seconds_since "$start") s: $(tr '\n' ' ' <"$work/server.err")"
done
