#!/usr/bin/env bash
# Hostile targets (hostile_targets.py) checked by the built server for a
# while, watching its resident memory. Not a test: prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server
#   bench/abuse/hostile_run.sh [runs=1] [minutes=10]
#
# The server runs on cores 4-5 (OSTREL_BENCH_SERVER_CPUS), the stand-ins on
# 6-7 (OSTREL_BENCH_LOAD_CPUS), a fresh server and database for each run:
# 96 monitors every 10 s against device stand-ins answering 1-2 MB,
# certificates with 3,000 names and bodies that never end. Prints the
# server's resident memory at the start, every minute and at the end, and
# its allocator's figures at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-1}
minutes=${2:-10}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
server_cpus=${OSTREL_BENCH_SERVER_CPUS:-4-5}
load_cpus=${OSTREL_BENCH_LOAD_CPUS:-6,7}
[[ -x $server ]] || { echo "hostile_run.sh: build $server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"

source bench/abuse/server_env.sh
export OSTREL_NETX_ALLOWED_CIDRS=127.0.0.0/8  # the stand-ins are on loopback

# A certificate with 3,000 names, and a plain one for the controllers.
names=$work/names.cnf
{
  printf '[req]\ndistinguished_name=dn\n[dn]\n[san]\nsubjectAltName=@alt\n[alt]\n'
  for i in $(seq 3000); do printf 'DNS.%d=name-%d.hostile-target.example\n' "$i" "$i"; done
} >"$names"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=hostile-target.example -config "$names" \
  -extensions san -keyout "$work/big.key" -out "$work/big.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=controller.example \
  -keyout "$work/small.key" -out "$work/small.pem" 2>/dev/null

echo "server $server on cores $server_cpus, stand-ins on $load_cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  echo "--- run $run"
  if [[ $run -gt 1 ]]; then  # a fresh database: no monitors, no administrator yet
    "$psql" -X -q -v ON_ERROR_STOP=1 "$DATABASE_URL" -c 'DROP DATABASE ostrel' -c 'CREATE DATABASE ostrel OWNER ostrel_owner'
    "$server" migrate >/dev/null
  fi
  start_server "$server_cpus"
  create_admin bench-admin bench-admin-password
  taskset -c "$load_cpus" python3 bench/abuse/hostile_targets.py "127.0.0.1:$OSTREL_PORT" --pid "$server_pid" \
    --admin bench-admin:bench-admin-password --certs "$work" --log "$work/server.err" --minutes "$minutes"
  checks=$("$psql" -X -At -F ' ' "${DATABASE_URL%/*}/ostrel" -c \
    "SELECT m.type || ': ' || count(*) || ' (' || count(*) FILTER (WHERE h.raw_ok) || ' answered)'
       FROM heartbeats h JOIN monitors m ON m.id = h.monitor_id GROUP BY m.type ORDER BY m.type" | paste -sd ' ')
  echo "checks recorded: $checks; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
done
