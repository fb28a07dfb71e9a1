# Sourced by the abuse benches: a throwaway PostgreSQL with the server's
# roles and database, a master key, the server's settings exported, and the
# schema migrated. Needs $root (the checkout) and $server (the binary); sets
# $work (a scratch folder) and $server_pid (empty until a bench starts it),
# both cleaned up on exit. start_server CPUS [ARGS...] starts `serve` on those
# cores (all when empty), logging into $work, and waits until it answers;
# create_admin NAME PASSWORD then makes the first administrator over HTTP;
# seconds_since START prints the seconds since START (a `date +%s.%N`).
"$root/scripts/setup" bench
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
# A port below the kernel's range for outgoing connections, which a bench's
# own clients may still hold.
export OSTREL_HOST=127.0.0.1 OSTREL_PORT=${OSTREL_BENCH_PORT:-$(( (RANDOM % 12000) + 20000 ))} OSTREL_LOG_LEVEL=warn
export OSTREL_DB_HOST=127.0.0.1 OSTREL_DB_PORT=$PGPORT OSTREL_DB_NAME=ostrel OSTREL_DB_SSLMODE=disable
export OSTREL_DB_USER=ostrel_app OSTREL_DB_PASSWORD=bench-app
export OSTREL_DB_OWNER_USER=ostrel_owner OSTREL_DB_OWNER_PASSWORD=bench-owner
export OSTREL_PRIMARY_KEY_ID=k1 OSTREL_MASTER_KEY_FILE=$work/master_key
"$server" migrate >/dev/null

start_server() {
  local cpus=$1
  shift
  if [[ -n $cpus ]]; then
    taskset -c "$cpus" "$server" serve "$@" >"$work/server.log" 2>"$work/server.err" &
  else
    "$server" serve "$@" >"$work/server.log" 2>"$work/server.err" &
  fi
  server_pid=$!
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$OSTREL_PORT/healthz" >/dev/null && return 0
    sleep 0.1
  done
  echo "the server did not answer: $(cat "$work/server.err")" >&2
  return 1
}

create_admin() {
  local token
  token=$(grep -A1 "one-time setup token" "$work/server.err" | tail -1)
  curl -fs -o /dev/null -H 'Content-Type: application/json' -H 'Cookie: __Host-os_csrf=x' -H 'X-CSRF-Token: x' \
    -d "{\"bootstrap_token\":\"$token\",\"username\":\"$1\",\"password\":\"$2\",\"display_name\":\"Admin\"}" \
    "http://127.0.0.1:$OSTREL_PORT/setup"
}

seconds_since() {
  awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.3f", now - start }'
}
