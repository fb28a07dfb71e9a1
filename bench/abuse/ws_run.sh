#!/usr/bin/env bash
# WebSocket abuse against the built server (ws_abuse.py), watching its memory
# and descriptors. Not a test: prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server
#   bench/abuse/ws_run.sh
#
# The server runs on cores 4-5 (OSTREL_BENCH_SERVER_CPUS), the clients on 6-7
# (OSTREL_BENCH_LOAD_CPUS), a fresh server for each scenario: one signed-in
# client flooding pings for 20 s, eight clients that never sign in doing the
# same from one address, and connections refused at the hub's capacity.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
server_cpus=${OSTREL_BENCH_SERVER_CPUS:-4-5}
load_cpus=${OSTREL_BENCH_LOAD_CPUS:-6,7}
[[ -x $server ]] || { echo "ws_run.sh: build $server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/abuse/server_env.sh
admin=bench-admin:bench-admin-password

admin_made=
scenario() {
  start_server "$server_cpus"
  [[ -n $admin_made ]] || create_admin bench-admin bench-admin-password
  admin_made=1
  taskset -c "$load_cpus" python3 bench/abuse/ws_abuse.py "127.0.0.1:$OSTREL_PORT" --pid "$server_pid" \
    --admin "$admin" "$@"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

echo "server $server on cores $server_cpus, clients on $load_cpus"
scenario pings --signed-in --clients 1 --seconds 20
scenario pings --clients 8 --seconds 20
scenario refused --extra 20
scenario refused --extra 20 --first-frame --quiet 45
