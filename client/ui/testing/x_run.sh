#!/bin/sh
# Usage: x_run.sh command [args...]
# Runs command against a throwaway X server. The server picks a free display
# itself (-displayfd), so tests started together never race for a number, and
# only holders of this run's cookie may connect.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-x-XXXXXX") || exit 1
xpid=""
stop_x() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  xpid=""
}
cleanup() {
  stop_x
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export XAUTHORITY="$dir/auth"
: >"$XAUTHORITY"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# Starts a server and waits until a client gets through. Without a lock file
# (-displayfd takes none) a server that is just ending can still remove the
# socket of a new one given its number, so the number alone proves nothing.
# -noreset: the probe's leaving must not reset the server under the command.
start_x() {
  rm -f "$dir/ready"
  mkfifo "$dir/ready"
  Xvfb -displayfd 3 -noreset -auth "$XAUTHORITY" -nolisten tcp -screen 0 1280x800x24 \
    3>"$dir/ready" 2>"$dir/xvfb.log" &
  xpid=$!
  read -r n <"$dir/ready" || n=""
  [ -n "$n" ] || return 1
  xauth -q add ":$n" MIT-MAGIC-COOKIE-1 "$cookie"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    DISPLAY=":$n" xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

tries=0
until start_x; do
  tries=$((tries + 1))
  echo "x_run: the X server on display :${n:-?} took no client:" >&2
  cat "$dir/xvfb.log" >&2
  stop_x
  [ "$tries" -lt 3 ] || exit 1
done
DISPLAY=":$n" "$@"
status=$?
if ! kill -0 "$xpid" 2>/dev/null; then
  echo "x_run: the X server ended before the command did:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit "$status"
