#!/bin/sh
# Usage: x_run.sh command [args...]
# Runs command against a throwaway X server. The server picks a free display
# itself (-displayfd), so tests started together never race for a number, and
# only holders of this run's cookie may connect.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-x-XXXXXX") || exit 1
xpid=""
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export XAUTHORITY="$dir/auth"
: >"$XAUTHORITY"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q add :0 MIT-MAGIC-COOKIE-1 "$cookie"
mkfifo "$dir/ready"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1280x800x24 3>"$dir/ready" 2>"$dir/xvfb.log" &
xpid=$!
read -r n <"$dir/ready" || n=""
if [ -z "$n" ]; then
  echo "x_run: the X server did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
xauth -q add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
DISPLAY=":$n" "$@"
