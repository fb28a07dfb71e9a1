#!/usr/bin/env bash
# Whether a running server's memory keeps the passwords it was sent. Not a
# test: prints figures.
#
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
#   cmake --build build/rel --target ostrel-server
#   bench/abuse/password_core.sh [sign-ins=40]
#
# Creates the first administrator, another user (over the user route) and
# resets that user's password, each with a password made for this run; then
# signs in that many times, alternating the right password and a wrong one
# (made for this run too), waits 5 s, takes a core of the server with gcore
# and counts each password's copies in it. With -v, prints the bytes around
# each copy (what held it).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
verbose=
[[ ${1:-} == -v ]] && { verbose=1; shift; }
signins=${1:-40}
server=${OSTREL_BENCH_SERVER:-$root/build/rel/bin/ostrel-server}
[[ -x $server ]] || { echo "password_core.sh: build $server first" >&2; exit 1; }
command -v gcore >/dev/null || { echo "password_core.sh: gcore (gdb) is needed" >&2; exit 1; }

source bench/abuse/server_env.sh

run=$(openssl rand -hex 6)
admin_pw="admin-pw-$run"       # 21 bytes: kept outside the string object
right="right-pw-$run"          # 21 bytes
short_pw="s-$run"              # 14 bytes: kept inside the string object
wrong="wrong-pw-$run"
reset_pw="reset-pw-$run"
base=http://127.0.0.1

start_server ""
create_admin bench-admin "$admin_pw"
token=$(curl -fs -H 'Content-Type: application/json' -d "{\"username\":\"bench-admin\",\"password\":\"$admin_pw\"}" \
  "$base:$OSTREL_PORT/api/v1/auth/login" | python3 -c 'import json, sys; print(json.load(sys.stdin)["access_token"])')
user_id=$(curl -fs -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"username\":\"user1\",\"password\":\"$reset_pw\",\"role\":\"user\"}" "$base:$OSTREL_PORT/api/v1/users" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"new_password\":\"$right\"}" "$base:$OSTREL_PORT/api/v1/users/$user_id/reset-password"
curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"username\":\"user2\",\"password\":\"$short_pw\",\"role\":\"user\"}" "$base:$OSTREL_PORT/api/v1/users"

statuses=()
for i in $(seq "$signins"); do
  case $((i % 3)) in
    0) name=user1 pw=$right ;;
    1) name=user1 pw=$wrong ;;
    2) name=user2 pw=$short_pw ;;
  esac
  # From addresses of their own: the per-address and per-name limits stay out of it.
  statuses+=("$(curl -s -o /dev/null -w '%{http_code}' --interface "127.0.10.$((i % 200 + 1))" \
    -H 'Content-Type: application/json' -d "{\"username\":\"$name\",\"password\":\"$pw\"}" \
    "$base:$OSTREL_PORT/api/v1/auth/login")")
  [[ $name == user2 ]] || sleep 0.2  # keeps user1's delays short
done
echo "sign-ins answered: $(printf '%s\n' "${statuses[@]}" | sort | uniq -c | tr '\n' ' ')"
sleep 5
gcore -o "$work/core" "$server_pid" >/dev/null 2>&1
core=$(ls "$work"/core.*)
for pw in "$admin_pw" "$reset_pw" "$right" "$short_pw" "$wrong"; do
  echo "$pw: $(grep -c -a -o -F "$pw" "$core" || true) copies in a core of $(($(stat -c %s "$core") / 1048576)) MB"
  if [[ -n $verbose ]]; then
    { grep -a -o -b -F "$pw" "$core" || true; } | while IFS=: read -r offset _; do
      echo "  at $offset: $(dd if="$core" bs=1 skip=$((offset > 96 ? offset - 96 : 0)) count=240 2>/dev/null |
        tr -c '[:print:]' '.')"
    done
  fi
done
