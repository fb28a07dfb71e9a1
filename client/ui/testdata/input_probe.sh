#!/bin/sh
# Drives the input probe inside an X server (run by x_run.sh) the way the
# window tests drive the client: each round one typed 'a', one Return and
# one click on a choice button, each sent once, the pointer moved off the
# button at once, then a screenshot asked for, repeating the request until
# the file appears. Usage:
#   input_probe.sh <probe> <counts file> <dir> <rounds>
# Round i chooses button i % 4 and leaves its screenshot in <dir>/shot-<i>.png.
set -u
prog=$1 counts=$2 dir=$3 rounds=$4
shot=$dir/shot.png
who=probe what="the probe"
# shellcheck source=SCRIPTDIR/../testing/window_driver.sh
. "$(dirname "$0")/../testing/window_driver.sh"

OSTREL_TEST_SCREENSHOT=$shot "$prog" "$counts" &
pid=$!

open_window "Input probe"

for i in $(seq 1 "$rounds"); do
  xdotool key --window "$win" a
  xdotool key --window "$win" Return
  k=$((i % 4))
  xdotool mousemove --window "$win" $((110 + 150 * k)) 80
  sleep 0.2  # let a frame see the pointer over the button
  xdotool click 1
  # Away at once, as a quick hand does: the click still belongs where it was.
  xdotool mousemove --window "$win" 500 180
  shoot
  cp "$shot" "$dir/shot-$i.png"
done
sleep 0.5

kill -TERM "$pid"
wait "$pid" 2>/dev/null
exit 0
