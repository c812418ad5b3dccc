#!/bin/sh
# chromium-app.sh <backend> <profile-dir>
#
# What a user could pick instead of the launcher: start the backend, read the port it
# announces, and open the backend's address in a browser window in app mode. When the
# window closes, stop the backend and wait for it.
set -u
backend=$1
profile=$2

fifo=$(mktemp -u /tmp/tarnwick-bench-port.XXXXXX)
mkfifo "$fifo"
"$backend" > "$fifo" &
backend_pid=$!
exec 3< "$fifo"
rm -f "$fifo"
port=
while IFS= read -r line <&3; do
  case $line in
    TNWK_PORT=*) port=${line#TNWK_PORT=}; break ;;
  esac
done
# The rest of the backend's output is read and dropped, so that it never blocks on a
# full pipe or dies of a closed one.
cat <&3 > /dev/null &
exec 3<&-
[ -n "$port" ] || port=8765

sandbox=
[ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
chromium --app="http://localhost:$port" --user-data-dir="$profile" --window-size=1440,900 \
  --no-first-run --disable-background-networking --disable-component-update --disable-sync $sandbox \
  > /dev/null 2>&1
kill -KILL "$backend_pid" 2> /dev/null
wait "$backend_pid" 2> /dev/null
exit 0
