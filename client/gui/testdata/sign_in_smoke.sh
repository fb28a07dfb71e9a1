#!/bin/sh
# Drives the real client inside an X server (run by x_run.sh): types the
# password into the sign-in screen, takes a screenshot and closes the window
# the way the desktop would. Usage:
#   sign_in_smoke.sh <ostrel> <server> <user> <password> <screenshot.png> [expect-sign-in [code marker]]
# With expect-sign-in it waits for the sign-in to be saved before closing;
# with a code it types it into the second-factor dialog once the marker file
# exists (the test's server creates it when it asks for the code); a code of
# "-" means the code the server wrote into the marker (one that is current
# when the dialog opens).
# OSTREL_SMOKE_STEPS, blank-separated, runs once signed in, before the last
# screenshot: key:<keysym>, click:<x>,<y> (window coordinates),
# sleep:<seconds>, shot:<file> (a screenshot copied to file), type:<text>
# (typed into the focused entry; no blanks).
set -u
prog=$1 server=$2 user=$3 password=$4 shot=$5 expect=${6:-} code=${7:-} marker=${8:-}
prefs="${XDG_CONFIG_HOME:?}/com.ostrel.client/preferences.json"
who=smoke what="the program"
# shellcheck source=SCRIPTDIR/../../ui/testing/window_driver.sh
. "$(dirname "$0")/../../ui/testing/window_driver.sh"

OSTREL_TEST_SCREENSHOT=$shot "$prog" -server "$server" -user "$user" &
pid=$!

# A quick tap: pressed and released before the next frame, which the window
# must still see.
press_return() {
  xdotool key --window "$win" Return
}

open_window "Ostrel - Self-Hosted Monitoring"
xdotool type --window "$win" --delay 30 "$password"
press_return

if [ -n "$code" ]; then
  for _ in $(seq 1 "$limit"); do
    [ -e "$marker" ] && break
    sleep 0.1
  done
  [ -e "$marker" ] || fail "the server never asked for the second factor"
  sleep 1.5  # the dialog's first frame takes the keyboard focus
  [ "$code" = "-" ] && code=$(cat "$marker")
  xdotool type --window "$win" --delay 30 "$code"
  press_return
fi

if [ "$expect" = "expect-sign-in" ]; then
  for _ in $(seq 1 "$limit"); do
    grep -q '"ostrel.settings.username"' "$prefs" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5  # the signed-in screen's first frames
else
  sleep 2
fi

for step in ${OSTREL_SMOKE_STEPS:-}; do
  case $step in
    key:*) xdotool key --window "$win" "${step#key:}" ;;
    click:*)
      xy=${step#click:}
      xdotool mousemove --window "$win" "${xy%,*}" "${xy#*,}"
      sleep 0.2  # let a frame see the pointer over the item
      xdotool click 1
      ;;
    sleep:*) sleep "${step#sleep:}" ;;
    type:*) xdotool type --window "$win" --delay 30 "${step#type:}" ;;
    shot:*) shoot && cp "$shot" "${step#shot:}" ;;
    *) fail "unknown step $step" ;;
  esac
done
shoot

kill -TERM "$pid"
wait "$pid"
