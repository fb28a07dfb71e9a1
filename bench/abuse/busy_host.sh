#!/usr/bin/env bash
# Sign-ins and the stop on a host whose every CPU other work keeps busy. Not
# a test: prints figures.
#
#   bench/abuse/busy_host.sh [runs=3]
#
# Starts two spinning processes per core at the default priority, then, with
# the server unpinned among them: 5 single sign-ins one after another (the
# time of each), and SIGTERM 2 s after a flood of sign-ins has 30 waiting for
# their answers (the time until the process has exited). The spinners stop with the script.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-3}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
[[ -x $server ]] || { echo "busy_host.sh: build $server first" >&2; exit 1; }

source bench/abuse/server_env.sh
spinners=()
stop_spinners() {
  [[ ${#spinners[@]} -gt 0 ]] && kill "${spinners[@]}" 2>/dev/null || true
  spinners=()
}
trap 'stop_spinners; cleanup' EXIT

start_server ""
create_admin bench-admin bench-admin-password
kill -TERM "$server_pid" && wait "$server_pid" || true
server_pid=

login='{"username":"bench-admin","password":"bench-admin-password"}'
echo "server $server; $(nproc) cores, $((2 * $(nproc))) spinners"
for run in $(seq "$runs"); do
  echo "--- run $run"
  for _ in $(seq $((2 * $(nproc)))); do
    (while :; do :; done) &
    spinners+=($!)
  done
  start_server ""
  times=()
  for i in 1 2 3 4 5; do
    times+=("$(curl -s -o /dev/null -w '%{time_total}' --interface "127.0.9.$i" -H 'Content-Type: application/json' \
      -d "$login" "http://127.0.0.1:$OSTREL_PORT/api/v1/auth/login")")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  echo "single sign-ins: ${times[*]} s (median $median s)"
  python3 bench/abuse/signin_flood.py "127.0.0.1:$OSTREL_PORT" --seconds 60 &
  flood=$!
  # Until the flood's sign-ins wait for their answers.
  for _ in $(seq 300); do
    waiting=$(ss -Htn state established "( dport = :$OSTREL_PORT and src 127.0.8.0/24 )" | wc -l)
    [[ $waiting -ge 30 ]] && break
    sleep 0.1
  done
  sleep 2
  start=$(date +%s.%N)
  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  echo "stop with $waiting sign-ins waiting: exited with status $status after $(seconds_since "$start") s:" \
    "$(grep -o '"msg":"[^"]*"' "$work/server.log" | tail -3 | tr '\n' ' ')$(tr '\n' ' ' <"$work/server.err")"
  wait "$flood" || true
  stop_spinners
done
