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
# The server picks a free display and names it.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable 2>"$work/wm.log" &
wm=$!
# The window manager is there once it has named itself on the root window.
up=""
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && { up=1; break; }
  sleep 0.05
done
[ -n "$up" ] || { echo "openbox did not start" >&2; cat "$work/wm.log" >&2; exit 1; }
QT_QPA_PLATFORM=xcb KX_WINDOW_MANAGER=openbox "$@"
