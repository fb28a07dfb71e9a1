# shellcheck shell=sh disable=SC2154  # pid, shot, who and what come from the sourcing script
# Sourced by the scripts that drive a real window inside an X server (run
# by x_run.sh) with xdotool. Before calling these, the script sets:
#   pid   the program, started with OSTREL_TEST_SCREENSHOT=$shot
#   shot  where the program leaves a screenshot on SIGUSR1
#   who   the prefix of failure messages; what: the program as they name it
# open_window sets win, the window's id.

limit=600  # tenths of a second for each wait; sanitised builds on a busy machine are slow

fail() {
  echo "$who: $1" >&2
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  exit 3
}

# Asks for a screenshot until it arrives.
shoot() {
  rm -f "$shot"
  for _ in $(seq 1 "$limit"); do
    kill -0 "$pid" 2>/dev/null || fail "$what ended early"
    kill -USR1 "$pid"
    sleep 0.1
    [ -s "$shot" ] && return 0
  done
  fail "no frame was drawn"
}

# Waits for the window titled $1 and gives it the keyboard focus.
open_window() {
  win=""
  for _ in $(seq 1 "$limit"); do
    win=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$win" ] || fail "the window never appeared"
  # A screenshot proves the loop is drawing frames (and the first frame has
  # given the first entry the keyboard focus).
  shoot
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  sleep 0.5  # let the window take the focus before the first key
}
