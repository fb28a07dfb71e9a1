#!/bin/sh
# Drives the real client inside an X server (run under xvfb-run): types the
# password into the sign-in screen, takes a screenshot and closes the window
# the way the desktop would. Usage:
#   sign_in_smoke.sh <ostrel> <server> <user> <password> <screenshot.png> [expect-sign-in]
# With expect-sign-in it waits for the sign-in to be saved before closing.
set -u
prog=$1 server=$2 user=$3 password=$4 shot=$5 expect=${6:-}
title="Ostrel - Self-Hosted Monitoring"
prefs="${XDG_CONFIG_HOME:?}/com.ostrel.client/preferences.json"

OSTREL_TEST_SCREENSHOT=$shot "$prog" -server "$server" -user "$user" &
pid=$!

fail() {
  echo "smoke: $1" >&2
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  exit 3
}

# A screenshot proves the loop is drawing frames (and the first frame has
# given the password entry the keyboard focus).
shoot() {
  rm -f "$shot"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    kill -USR1 "$pid"
    sleep 0.1
    [ -s "$shot" ] && return 0
  done
  fail "no frame was drawn"
}

win=""
for _ in $(seq 1 300); do
  win=$(xdotool search --name "$title" 2>/dev/null | head -n 1)
  [ -n "$win" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$win" ] || fail "the window never appeared"
shoot
xdotool windowfocus --sync "$win" 2>/dev/null || true
sleep 0.5  # let the window take the focus before the first key
xdotool type --window "$win" --delay 30 "$password"
xdotool key --window "$win" Return

if [ "$expect" = "expect-sign-in" ]; then
  for _ in $(seq 1 300); do
    grep -q '"ostrel.settings.username"' "$prefs" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5  # the signed-in screen's first frames
else
  sleep 2
fi
shoot

kill -TERM "$pid"
wait "$pid"
