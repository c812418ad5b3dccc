#!/usr/bin/env bash
# with-x-server.sh COMMAND [ARGS...]
#
# Runs COMMAND under an X server and a desktop session of its own (a runtime directory
# and a session bus, see session-bus.sh; TNWK_TEST_SESSION_BUS=none leaves the bus out).
# Xvfb picks a free display number itself (-displayfd), so tests started side by side
# never share a server; with xvfb-run -a two of them can choose the same number at the
# same moment.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/session-bus.sh"
dir=$(mktemp -d)
server=
finish() {
  end_session_bus
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap finish EXIT
mkfifo "$dir/display"
# Without -noreset the server starts afresh whenever its last client leaves, and a client
# that connects in that moment (a window manager started just after a short-lived X11
# tool) is turned away.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
if ! read -r number <"$dir/display" || [ -z "$number" ]; then
  echo "with-x-server.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
start_session_bus "$dir/runtime" || exit 1
DISPLAY=":$number" "$@"
exit $?
