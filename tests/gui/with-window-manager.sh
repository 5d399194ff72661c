#!/usr/bin/env bash
# Runs a command on a display of its own (Xvfb) under a real window manager (openbox), for the window tests where
# the stacking of windows matters, which the offscreen platform does not have: with-window-manager.sh COMMAND...
# Both are stopped at the end; the command's exit code is the script's.
set -euo pipefail
work="$(mktemp -d)"
xvfb="" wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks a free display and names it; it is up once it answers. A busy machine may lose a start (a
# display another server takes at the same moment): each part is tried three times.
start_server() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || return 1
  export DISPLAY=":$(head -n1 "$work/display")"
  for _ in $(seq 100); do
    xprop -root >/dev/null 2>&1 && return 0
    kill -0 "$xvfb" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# The window manager is there once it has named itself on the root window.
start_wm() {
  openbox --sm-disable 2>"$work/wm.log" &
  wm=$!
  for _ in $(seq 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$wm" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
# Runs start function $1 up to three times, ending what a failed try left (its pid in the variable named $2); $3 names
# the program and $4 is its log, shown when every try failed.
start_with_tries() {
  for _ in 1 2 3; do
    "$1" && return 0
    kill "${!2}" 2>/dev/null || true
    wait "${!2}" 2>/dev/null || true
  done
  echo "$3 did not start" >&2
  cat "$4" >&2
  exit 1
}
start_with_tries start_server xvfb Xvfb "$work/xvfb.log"
start_with_tries start_wm wm openbox "$work/wm.log"
QT_QPA_PLATFORM=xcb KX_WINDOW_MANAGER=openbox "$@"
