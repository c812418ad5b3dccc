#!/usr/bin/env bash
# with-x-server.sh COMMAND [ARGS...]
#
# Runs COMMAND under an X server of its own. Xvfb picks a free display number itself
# (-displayfd), so tests started side by side never share a server; with xvfb-run -a
# two of them can choose the same number at the same moment.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
if ! read -r number <"$dir/display" || [ -z "$number" ]; then
  echo "with-x-server.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$number" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
