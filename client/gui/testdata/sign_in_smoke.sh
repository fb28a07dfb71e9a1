#!/bin/sh
# Drives the real client inside an X server (run under xvfb-run): types the
# password into the sign-in screen, takes a screenshot of the signed-in window
# and closes the window the way the desktop would. Usage:
#   sign_in_smoke.sh <ostrel> <server> <user> <password> <screenshot.png>
set -u
prog=$1 server=$2 user=$3 password=$4 shot=$5
title="Ostrel - Self-Hosted Monitoring"

OSTREL_TEST_SCREENSHOT=$shot "$prog" -server "$server" -user "$user" &
pid=$!

win=""
for _ in $(seq 1 150); do
  win=$(xdotool search --name "$title" 2>/dev/null | head -n 1)
  [ -n "$win" ] && break
  kill -0 "$pid" 2>/dev/null || break  # the program ended without a window
  sleep 0.1
done
if [ -z "$win" ]; then
  echo "smoke: the window never appeared" >&2
  kill -TERM "$pid" 2>/dev/null; wait "$pid"; exit 3
fi
sleep 1.5  # the first frames, with the password entry focused
xdotool windowfocus --sync "$win" 2>/dev/null || true
sleep 0.5  # let the window take the focus before the first key
xdotool type --window "$win" --delay 30 "$password"
xdotool key --window "$win" Return
sleep 2

kill -USR1 "$pid"
for _ in $(seq 1 50); do
  [ -s "$shot" ] && break
  sleep 0.1
done

kill -TERM "$pid"
wait "$pid"
