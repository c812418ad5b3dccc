# shellcheck shell=bash
# session-bus.sh: sourced by the display wrappers (with-x-server.sh,
# with-wayland-compositor.sh), which give each window test a desktop session of its own.
#
# A desktop session has a session bus, and on it the services that every program of the
# session shares: the accessibility bus (at-spi-bus-launcher, its own dbus-daemon and
# at-spi2-registryd), started the first time a toolkit asks for it, and the names that
# make an application the one instance of its session. Those belong to the session, not
# to the program under test, so the session is the test's: its own runtime directory and
# its own bus, and when the test ends the bus and everything it started end with it.
# Without one, GLib would start a bus for the X display itself (dbus-launch, where
# dbus-x11 is installed) and leave it and the accessibility bus running after the test;
# and tests side by side would share it, so that one launcher would find another's
# instance running.
#
# TNWK_TEST_SESSION_BUS=none gives the command no bus instead, as on a machine without
# a desktop session: DBUS_SESSION_BUS_ADDRESS names a socket that nothing listens on, so
# GLib finds no bus and starts none, whether dbus-x11 is installed or not.
# TNWK_TEST_SESSION_BUS=<file> starts the bus with that configuration file instead of
# the session's own.

session_bus_pid=

# start_session_bus RUNTIME_DIR: makes RUNTIME_DIR the session's runtime directory
# (XDG_RUNTIME_DIR) and, unless TNWK_TEST_SESSION_BUS=none, starts a session bus whose
# socket is in it; exports both for the command.
start_session_bus() {
  local runtime=$1
  mkdir -p "$runtime" && chmod 0700 "$runtime" || return 1
  export XDG_RUNTIME_DIR=$runtime
  # The user's folders are the session's too: what the launcher keeps between runs (web
  # data, the window's size, the zoom) stays with the test instead of piling up in the
  # home folder of whoever runs the tests, where one test's resized window would change
  # the size that the next one expects. A test that needs folders of its own sets them.
  local kind
  for kind in DATA STATE CACHE CONFIG; do
    mkdir -p "$runtime/home/$kind" || return 1
    export "XDG_${kind}_HOME=$runtime/home/$kind"
  done
  if [ "${TNWK_TEST_SESSION_BUS:-}" = none ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-session-bus"
    return 0
  fi
  local fifo=$runtime/.session-bus-address
  mkfifo "$fifo" || return 1
  # No fork: $! is the daemon itself, so the end of the test can find everything it
  # started among its descendants. The services it starts write to its output, which
  # goes to the log with its own.
  local configuration=(--session)
  if [ -n "${TNWK_TEST_SESSION_BUS:-}" ]; then configuration=(--config-file="$TNWK_TEST_SESSION_BUS"); fi
  dbus-daemon "${configuration[@]}" --nofork --nopidfile --address="unix:path=$runtime/bus" --print-address=4 \
    4>"$fifo" >"$runtime/.session-bus.log" 2>&1 &
  session_bus_pid=$!
  local address
  if ! read -r address <"$fifo" || [ -z "$address" ]; then
    echo "session-bus.sh: the session bus did not start:" >&2
    cat "$runtime/.session-bus.log" >&2
    rm -f "$fifo"
    return 1
  fi
  rm -f "$fifo"
  export DBUS_SESSION_BUS_ADDRESS=$address
}

# The process ids of $1's descendants, deepest last.
session_descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    session_descendants "$child"
  done
}

# end_session_bus: ends the bus and every process it started (the accessibility bus and
# whatever else the test's programs asked the session for), then waits for the bus.
end_session_bus() {
  [ -n "$session_bus_pid" ] || return 0
  local started
  started=$(session_descendants "$session_bus_pid")
  # shellcheck disable=SC2086
  [ -z "$started" ] || kill -TERM $started 2>/dev/null
  kill -TERM "$session_bus_pid" 2>/dev/null
  wait "$session_bus_pid" 2>/dev/null
  # What did not end on its own within a second is stopped.
  local pid
  for _ in $(seq 20); do
    local left=
    for pid in $started; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ -z "$left" ] && break
    sleep 0.05
  done
  # shellcheck disable=SC2086
  [ -z "$started" ] || kill -KILL $started 2>/dev/null
  session_bus_pid=
  return 0
}
