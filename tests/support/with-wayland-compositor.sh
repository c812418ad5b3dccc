#!/usr/bin/env bash
# with-wayland-compositor.sh MODULE COMMAND [ARGS...]
#
# Runs COMMAND under a headless Wayland compositor of its own (weston with its desktop
# shell, software rendering, one 1920x1080 output), the way a Wayland desktop session
# would start a program: WAYLAND_DISPLAY and XDG_RUNTIME_DIR point at the compositor,
# GDK_BACKEND=wayland, and no X display is in the environment, so nothing can fall back
# to X11 unnoticed. The compositor has a runtime directory and a socket of its own, so
# tests started side by side never share one; the runtime directory also holds the
# session bus of the test's own (session-bus.sh; TNWK_TEST_SESSION_BUS=none leaves it out).
#
# MODULE is the absolute path of the tests' weston module (weston_window_control.c),
# which lets a test list and close the windows through weston-debug; --debug also lets
# weston-screenshooter take pictures. The compositor's log goes to
# $XDG_RUNTIME_DIR/weston.log and is shown when the command fails.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/session-bus.sh"
module=$1
shift
runtime=$(mktemp -d /tmp/tarnwick-wayland-XXXXXX)
chmod 0700 "$runtime"
socket=wayland-tarnwick
weston_pid=
finish() {
  end_session_bus
  if [ -n "$weston_pid" ]; then
    kill "$weston_pid" 2>/dev/null
    wait "$weston_pid" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap finish EXIT

env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$runtime" \
  weston --backend=headless-backend.so --use-pixman --width=1920 --height=1080 \
    --socket="$socket" --idle-time=0 --debug --modules="$module" \
    --log="$runtime/weston.log" >/dev/null 2>&1 &
weston_pid=$!

# The socket appears once weston listens. Its shell and the module may come a moment
# later; the tests ask for windows only after a client has shown one.
for _ in $(seq 200); do
  [ -S "$runtime/$socket" ] && break
  if ! kill -0 "$weston_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if [ ! -S "$runtime/$socket" ]; then
  echo "with-wayland-compositor.sh: weston did not start:" >&2
  cat "$runtime/weston.log" >&2 2>/dev/null
  exit 1
fi

start_session_bus "$runtime" || exit 1
env -u DISPLAY WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland "$@"
status=$?
if [ "$status" -ne 0 ]; then
  echo "with-wayland-compositor.sh: the command failed ($status); the compositor's log:" >&2
  cat "$runtime/weston.log" >&2 2>/dev/null
fi
exit "$status"
