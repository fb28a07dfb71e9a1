#!/usr/bin/env bash
# What a signed-in window costs when it watches 1,000 monitors. Not a test:
# prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server ostrel
#   bench/window/run.sh [runs=3] [seconds=60]
#
# The built server checks 1,000 TCP monitors every 20 s (50 checks a second)
# against local listeners spread over 16 loopback addresses (a host takes at
# most 4 probes at once), over a throwaway PostgreSQL. Each run measures the
# server alone for SECONDS, then with the window signed in under Xvfb at
# 1280x800 for SECONDS: list fetches per second (from the server's access
# log, by status), the CPU of the server, of PostgreSQL (all its processes),
# of the window and of the X server. The window's cost to the server is the
# difference between the two phases.
#
# Cores: the server on 4-5 (OSTREL_BENCH_SERVER_CPUS), the window and its X
# server on 1-3 (OSTREL_BENCH_WINDOW_CPUS), PostgreSQL and the listeners on
# 6-7 (OSTREL_BENCH_OTHER_CPUS). OSTREL_BENCH_SERVER and OSTREL_BENCH_CLIENT
# name other binaries (a baseline build); with OSTREL_BENCH_SHOT=DIR each
# run leaves a screenshot of the window at the end of its measurement in
# DIR. Other benches running at the same time spoil the figures: run one at
# a time.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-3}
seconds=${2:-60}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
client=${OSTREL_BENCH_CLIENT:-$root/build/rel/bin/ostrel}
server_cpus=${OSTREL_BENCH_SERVER_CPUS:-4-5}
window_cpus=${OSTREL_BENCH_WINDOW_CPUS:-1-3}
other_cpus=${OSTREL_BENCH_OTHER_CPUS:-6,7}
monitors=1000
[[ -x $server && -x $client ]] || { echo "run.sh: build $server and $client first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/abuse/server_env.sh
export OSTREL_LOG_LEVEL=info  # the access log counts the list fetches
export OSTREL_NETX_ALLOWED_CIDRS=127.0.0.0/8
pg_pid=$(head -1 "$OSTREL_TEST_PGDIR/data/postmaster.pid")
taskset -a -c -p "$other_cpus" "$pg_pid" >/dev/null
helper=bench/window/window_bench.py
admin=(bench-admin bench-admin-password)

target_pid= xrun_pid= window_pid=
stop_all() {
  [[ -n $window_pid ]] && kill -TERM "$window_pid" 2>/dev/null || true
  [[ -n $xrun_pid ]] && wait "$xrun_pid" 2>/dev/null || true
  [[ -n $target_pid ]] && kill "$target_pid" 2>/dev/null || true
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
  cleanup
}
trap stop_all EXIT

addrs=$(seq -s, -f '127.0.0.%g' 1 16)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
taskset -c "$other_cpus" python3 "$helper" targets "$port" "$addrs" &
target_pid=$!

start_server "$server_cpus"
create_admin "${admin[@]}"
python3 "$helper" monitors "http://127.0.0.1:$OSTREL_PORT" "${admin[@]}" "$monitors" "$port" "$addrs"
# Started again, the scheduler spreads the first checks over the interval.
kill -TERM "$server_pid"
wait "$server_pid" || true
start_server "$server_cpus"
sleep 25

checks() {
  "${psql:?}" -X -At "host=127.0.0.1 port=$PGPORT dbname=ostrel user=ostrel_app password=bench-app" \
    -c "SELECT count(*) FROM heartbeats WHERE ts > now() - interval '$seconds seconds'"
}

start_window() {
  local dir=$work/window
  rm -rf "$dir"
  mkdir -p "$dir/config/com.ostrel.client"
  echo '{"ostrel.window.width": 1280.0, "ostrel.window.height": 800.0}' \
    >"$dir/config/com.ostrel.client/preferences.json"
  XDG_CONFIG_HOME=$dir/config OSTREL_TEST_SCREENSHOT=${OSTREL_BENCH_SHOT:+$dir/shot.png} \
    taskset -c "$window_cpus" client/ui/testing/x_run.sh \
    sh -c 'echo $$ >"$0"; exec "$@"' "$dir/pid" \
    "$client" -server "http://127.0.0.1:$OSTREL_PORT" -user "${admin[0]}" -pass "${admin[1]}" >"$dir/log" 2>&1 &
  xrun_pid=$!
  for _ in $(seq 300); do
    grep -qs '"ostrel.settings.username"' "$dir/config/com.ostrel.client/preferences.json" && break
    sleep 0.1
  done
  grep -qs '"ostrel.settings.username"' "$dir/config/com.ostrel.client/preferences.json" ||
    { echo "the window did not sign in: $(cat "$dir/log")" >&2; return 1; }
  window_pid=$(cat "$dir/pid")
  xvfb_pid=$(pgrep -P "$xrun_pid" -x Xvfb)
  sleep 5  # the first fetch and the first frames
}

stop_window() {
  if [[ -n ${OSTREL_BENCH_SHOT:-} ]]; then
    mkdir -p "$OSTREL_BENCH_SHOT"
    kill -USR1 "$window_pid"
    for _ in $(seq 50); do
      [[ -e $work/window/shot.png ]] && break
      sleep 0.1
    done
    cp "$work/window/shot.png" "$OSTREL_BENCH_SHOT/window-$run.png" || echo "no screenshot" >&2
  fi
  kill -TERM "$window_pid"
  wait "$xrun_pid" || true
  window_pid= xrun_pid=
}

echo "server $server on cores $server_cpus; window $client and Xvfb on $window_cpus;" \
  "PostgreSQL and $monitors monitors' listeners on $other_cpus; $(nproc) cores in all"
for run in $(seq "$runs"); do
  echo "--- run $run"
  echo " server alone:"
  python3 "$helper" measure "$seconds" "$work/server.log" server="$server_pid" postgres="$pg_pid+"
  echo "  checks recorded: $(awk -v n="$(checks)" -v s="$seconds" 'BEGIN { printf "%.1f/s", n / s }')"
  start_window
  echo " with the window:"
  python3 "$helper" measure "$seconds" "$work/server.log" server="$server_pid" postgres="$pg_pid+" \
    window="$window_pid" xvfb="$xvfb_pid"
  stop_window
done
