#!/usr/bin/env bash
# A sign-in flood on one name, and what others notice of it. Not a test:
# prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server
#   bench/abuse/signin_one_name.sh [runs=3]
#
# Each run starts the server afresh on cores 2-5 (OSTREL_BENCH_SERVER_CPUS),
# keeps 5,000 wrong-password sign-ins of the administrator's name in flight
# from 500 addresses (signin_flood.py --name, on cores 6-7,
# OSTREL_BENCH_LOAD_CPUS) and, once it has run 10 s, every 2 s for 20 s:
# lists the monitors with a bearer token taken before the flood, and signs
# in another administrator from another address. Meanwhile the server's
# threads and resident memory are sampled every 0.2 s. Then SIGTERM with the
# flood still running, and the time until the process has exited; and the
# same for a server stopped 8 s into a flood.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-3}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
server_cpus=${OSTREL_BENCH_SERVER_CPUS:-2-5}
load_cpus=${OSTREL_BENCH_LOAD_CPUS:-6-7}
in_flight=${OSTREL_BENCH_IN_FLIGHT:-5000}
addresses=${OSTREL_BENCH_ADDRESSES:-500}
[[ -x $server ]] || { echo "signin_one_name.sh: build $server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"  # thousands of sockets on both sides

source bench/abuse/server_env.sh

base=http://127.0.0.1
login() {  # NAME PASSWORD FROM: the access token
  curl -fs --interface "$3" -H 'Content-Type: application/json' -d "{\"username\":\"$1\",\"password\":\"$2\"}" \
    "$base:$OSTREL_PORT/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])'
}

start_server "$server_cpus"
create_admin bench-admin bench-admin-password
token=$(login bench-admin bench-admin-password 127.0.9.1)
curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"username":"other-admin","password":"other-admin-password","role":"admin","display_name":"Other"}' \
  "$base:$OSTREL_PORT/api/v1/users"
for i in $(seq 20); do
  curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\":\"push $i\",\"type\":\"push\",\"config\":{},\"interval_s\":60}" "$base:$OSTREL_PORT/api/v1/monitors"
done
kill -TERM "$server_pid" && wait "$server_pid" || true
server_pid=

# Starts the flood for SECONDS in the background (its pid in $flood), its
# summary line going to FILE.
start_flood() {
  taskset -c "$load_cpus" python3 bench/abuse/signin_flood.py "127.0.0.1:$OSTREL_PORT" --name bench-admin \
    --in-flight "$in_flight" --addresses "$addresses" --seconds "$1" >"$2" &
  flood=$!
}
# SIGTERM to the server; sets $stop_status and $stop_seconds (until it has exited).
stop_server() {
  local start
  start=$(date +%s.%N)
  kill -TERM "$server_pid"
  stop_status=0
  wait "$server_pid" || stop_status=$?
  server_pid=
  stop_seconds=$(seconds_since "$start")
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
max() { sort -n | tail -1; }

echo "server on cores $server_cpus, flood on $load_cpus ($in_flight in flight from $addresses addresses)," \
  "$(nproc) cores in all"
summary=$work/summary
for run in $(seq "$runs"); do
  echo "--- run $run"
  start_server "$server_cpus"
  token=$(login bench-admin bench-admin-password 127.0.9.1)
  start_flood 40 "$work/flood.out"
  (while kill -0 "$server_pid" 2>/dev/null; do
    awk '/^Threads:/ { t = $2 } /^VmRSS:/ { r = $2 } END { print t, int(r / 1024) }' "/proc/$server_pid/status" || true
    sleep 0.2
  done) >"$work/samples" 2>/dev/null &
  sampler=$!
  sleep 10
  : >"$work/list" && : >"$work/signin"
  for i in $(seq 10); do
    curl -s -o /dev/null -m 30 --interface 127.0.9.2 -w '%{time_total} %{http_code}\n' \
      -H "Authorization: Bearer $token" "$base:$OSTREL_PORT/api/v1/monitors" >>"$work/list" || true
    curl -s -o /dev/null -m 30 --interface 127.0.9.3 -w '%{time_total} %{http_code}\n' \
      -H 'Content-Type: application/json' -d '{"username":"other-admin","password":"other-admin-password"}' \
      "$base:$OSTREL_PORT/api/v1/auth/login" >>"$work/signin" || true
    sleep 2
  done
  stop_server
  stop=$stop_seconds
  wait "$flood" || true
  wait "$sampler" || true
  threads=$(awk '{ print $1 }' "$work/samples" | max)
  rss=$(awk '{ print $2 }' "$work/samples" | max)
  list_max=$(awk '{ print $1 }' "$work/list" | max)
  signin_max=$(awk '{ print $1 }' "$work/signin" | max)
  echo "monitor list: $(awk '{ printf "%s/%s ", $1, $2 }' "$work/list")"
  echo "other sign-in: $(awk '{ printf "%s/%s ", $1, $2 }' "$work/signin")"
  echo "threads max $threads, rss max $rss MB; stop: status $stop_status after $stop s; $(cat "$work/flood.out")"

  # A stop while the flood's first attempts still wait out their delays.
  start_server "$server_cpus"
  start_flood 20 /dev/null
  sleep 8
  stop_server
  wait "$flood" || true
  echo "stop 8 s into a flood: status $stop_status after $stop_seconds s"
  echo "$threads $rss $list_max $signin_max $stop $stop_seconds" >>"$summary"
done
echo "=== medians over $runs runs: threads max $(awk '{ print $1 }' "$summary" | median)," \
  "rss max $(awk '{ print $2 }' "$summary" | median) MB, slowest monitor list $(awk '{ print $3 }' "$summary" | median) s," \
  "slowest other sign-in $(awk '{ print $4 }' "$summary" | median) s, stop $(awk '{ print $5 }' "$summary" | median) s," \
  "stop 8 s into a flood $(awk '{ print $6 }' "$summary" | median) s"
