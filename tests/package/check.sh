#!/usr/bin/env bash
# tests/package/check.sh [build-dir]
#
# Checks the Debian package that `make package` left in build-dir (default build-pkg):
#   1. lintian reports no error and no warning;
#   2. desktop-file-validate accepts the desktop entry, appstreamcli validate (pedantic)
#      the AppStream metadata, and the two agree with each other and the package;
#   3. the package installs into this machine with apt-get; the menu entry's command
#      starts /usr/bin/tarnwick under Xvfb, the window reaches the demo backend's page
#      and closes on a real close request, the launcher exits 0 and no backend is left;
#   4. purging the package removes every file it installed and every directory it
#      created.
# Needs root (or sudo) for apt-get. A package left installed by an interrupted run is
# purged first, and the package is purged on every way out, so the test can run again.
set -euo pipefail

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
root=$(cd "$(dirname "$0")/../.." && pwd)
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

PACKAGE=tarnwick
LAUNCHER=/usr/bin/tarnwick
RESOURCE_DIR=/usr/lib/tarnwick
# Generous limits that only guard against a hang.
HANDOVER_TIMEOUT_S=90
EXIT_TIMEOUT_S=30

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Waits until the command succeeds, polling every 200 ms, for at most $1 seconds.
wait_for() {
  local limit=$(($1 * 5))
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Processes whose executable lies in the package's resource directory, i.e. backends
# started from the installed package (other builds' backends live elsewhere).
installed_backends() {
  local exe pids=()
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case $exe in "$RESOURCE_DIR"/*) pids+=("${proc#/proc/}") ;; esac
  done
  echo "${pids[*]}"
}

# The display half, run under an X server of its own: $2 is the scratch directory, $3 the close tool.
if [ "${1:-}" = "--in-display" ]; then
  work=$2
  close_tool=$3
  record=$work/record
  : >"$record"

  # The command a menu runs is the entry's Exec line; PATH holds only system
  # directories, so the command resolves to the installed launcher.
  entry=$(dpkg -L "$PACKAGE" | grep '^/usr/share/applications/.*\.desktop$')
  read -ra menu_command <<<"$(sed -n 's/^Exec=//p' "$entry")"
  resolved=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "${menu_command[0]}") ||
    fail "menu command '${menu_command[0]}' not found"
  [ "$resolved" = "$LAUNCHER" ] || fail "menu command resolves to $resolved, not $LAUNCHER"

  # The launcher passes its environment to the backend: the demo backend records
  # its pid and every request it serves in $record.
  env PATH=/usr/sbin:/usr/bin:/sbin:/bin TNWK_FAKE_RECORD="$record" "${menu_command[@]}" 2>"$work/stderr" &
  launcher=$!
  # On a failure, show what the launcher wrote and stop it (an orderly shutdown that
  # stops its backend too) before the X server goes away under it.
  stop_launcher() {
    local status=$?
    if [ "$status" -ne 0 ]; then
      echo "launcher's standard error:" >&2
      sed 's/^/  /' "$work/stderr" >&2
    fi
    if launcher_alive; then
      kill -TERM "$launcher" 2>/dev/null || true
      wait_for 10 eval '! launcher_alive' || kill -KILL "$launcher" 2>/dev/null || true
    fi
  }
  trap stop_launcher EXIT
  # Alive until it has exited: an exited child stays a zombie until it is waited for.
  launcher_alive() {
    local stat
    stat=$(cat "/proc/$launcher/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat:0:1}" != Z ]
  }

  handed_over() { grep -q '^request GET / ' "$record" || ! launcher_alive; }
  wait_for "$HANDOVER_TIMEOUT_S" handed_over || fail "the window did not reach the backend's page"
  launcher_alive || fail "the launcher exited before the hand-over"
  [ "$(readlink "/proc/$launcher/exe")" = "$LAUNCHER" ] || fail "the running launcher is not $LAUNCHER"
  backend=$(sed -n 's/^pid //p' "$record" | head -n 1)
  [ -n "$backend" ] || fail "the backend recorded no pid"
  echo "launcher pid $launcher reached the backend (pid $backend)"

  # The package has no inspector: the context menu's last entry is Reload, not
  # Inspect Element, and picking it loads the backend's page again.
  inspect_status=0
  "$work/tarnwick-x11-inspect-element" || inspect_status=$?
  [ "$inspect_status" -ne 0 ] || fail "the installed launcher opened the web inspector"
  [ "$inspect_status" -eq 1 ] || fail "could not open the window's context menu"
  reloaded() { [ "$(grep -c '^request GET / ' "$record")" -ge 2 ]; }
  wait_for 10 reloaded || fail "the context menu's last entry did not reload the page"
  echo "the installed launcher has no web inspector"

  "$close_tool" Tarnwick 10000 || fail "could not send the window a close request"
  wait_for "$EXIT_TIMEOUT_S" eval '! launcher_alive' || fail "the launcher did not exit after the close request"
  status=0
  wait "$launcher" || status=$?
  [ "$status" -eq 0 ] || fail "the launcher exited with status $status"
  [ ! -e "/proc/$backend" ] || fail "backend pid $backend is still there after the launcher exited"
  left=$(installed_backends)
  [ -z "$left" ] || fail "backend processes left: $left"
  if grep '^\[tnwk\] ' "$work/stderr"; then fail "the launcher reported the failures above"; fi
  echo "the launcher exited 0 and left no backend"
  exit 0
fi

build=$(cd "${1:-$root/build-pkg}" && pwd)
shopt -s nullglob
debs=("$build"/"$PACKAGE"_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one $PACKAGE package in $build, found ${#debs[@]}: run 'make package'"
deb=${debs[0]}

work=$(mktemp -d)
installed=0
purge() {
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$PACKAGE" >/dev/null
}
cleanup() {
  if [ "$installed" -eq 1 ]; then purge || echo "package test: could not purge $PACKAGE" >&2; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "lintian $(basename "$deb")"
lintian --fail-on error,warning --info "$deb" || fail "lintian reported errors or warnings"

step "desktop-file-validate"
dpkg-deb -x "$deb" "$work/contents"
entries=("$work"/contents/usr/share/applications/*.desktop)
[ ${#entries[@]} -eq 1 ] && [ -f "${entries[0]}" ] || fail "expected one desktop entry in the package"
report=$(desktop-file-validate "${entries[0]}" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
icon=$(sed -n 's/^Icon=//p' "${entries[0]}")
for side in 16 24 32 48 64 128 256 512; do
  png=$work/contents/usr/share/icons/hicolor/${side}x${side}/apps/$icon.png
  [ -f "$png" ] || fail "no ${side}x${side} icon '$icon' in the hicolor theme"
  file -b "$png" | grep -q "PNG image data, $side x $side," || fail "$png is not a ${side}x${side} PNG"
done

step "appstreamcli validate"
metainfos=("$work"/contents/usr/share/metainfo/*)
[ ${#metainfos[@]} -eq 1 ] && [ -f "${metainfos[0]}" ] || fail "expected one AppStream file in /usr/share/metainfo"
metainfo=${metainfos[0]}
# Pedantic, and nothing at all may be reported: no error, warning, info or hint.
report=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
if grep -E '^[EWIP]: ' <<<"$report"; then fail "appstreamcli validate reported the issues above"; fi
# The whole tree: the metadata together with the desktop entry it names.
report=$(appstreamcli validate-tree --no-net --pedantic "$work/contents" 2>&1) ||
  fail "appstreamcli validate-tree: $report"
if grep -E '^[EWIP]: ' <<<"$report"; then fail "appstreamcli validate-tree reported the issues above"; fi
# Software centres and docks find the entry, the icon and the program through the
# metadata, so they must name the same things as the desktop entry and the package.
python3 - "$metainfo" "${entries[0]}" "$(dpkg-deb -f "$deb" Version)" <<'CHECK' || fail "the AppStream metadata and the desktop entry disagree"
import configparser, os, sys, xml.etree.ElementTree as ET

metainfo, entry_path, version = sys.argv[1:]
component = ET.parse(metainfo).getroot()
entry = configparser.ConfigParser(interpolation=None)
entry.optionxform = str
entry.read(entry_path, encoding="utf-8")
desktop = entry["Desktop Entry"]
entry_name = os.path.basename(entry_path)
app_id = component.findtext("id")

def text(path):
    return component.findtext(path)

checks = [
    ("metadata file name", os.path.basename(metainfo), app_id + ".metainfo.xml"),
    ("desktop entry file name", entry_name, app_id + ".desktop"),
    ("launchable", text("launchable[@type='desktop-id']"), entry_name),
    ("name", text("name"), desktop["Name"]),
    ("summary", text("summary"), desktop["Comment"]),
    ("icon", text("icon[@type='stock']"), desktop["Icon"]),
    ("categories", [c.text for c in component.findall("categories/category")],
     [c for c in desktop["Categories"].split(";") if c]),
    ("binary", text("provides/binary"), desktop["Exec"].split()[0]),
    ("newest release", component.find("releases/release").get("version"), version),
]
failed = False
for what, found, expected in checks:
    if found != expected:
        print(f"{what}: the metadata says {found!r}, expected {expected!r}", file=sys.stderr)
        failed = True
sys.exit(1 if failed else 0)
CHECK

# The close tool is built from the test sources: the package build leaves tests out.
close_tool=$work/tarnwick-x11-close
# shellcheck disable=SC2046
g++ -std=c++23 -O1 -Wall -Wextra -Wpedantic -Werror "$root/tests/support/x11_close.cpp" -o "$close_tool" \
  $(pkg-config --cflags --libs x11)
# shellcheck disable=SC2046
g++ -std=c++23 -O1 -Wall -Wextra -Wpedantic -Werror "$root/tests/support/x11_inspect_element.cpp" \
  -o "$work/tarnwick-x11-inspect-element" $(pkg-config --cflags --libs x11 xtst)

step "apt-get install $(basename "$deb")"
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "ok installed\|config-files\|half"; then
  echo "purging $PACKAGE left behind by an earlier run"
  purge
fi
# What the package will install, and which of those paths exist before it does.
mapfile -t payload < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$')
preexisting=()
for path in "${payload[@]}"; do
  if [ -e "$path" ]; then preexisting+=("$path"); fi
done
installed=1
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 || fail "apt-get install: $(cat "$work/apt.log")"
mapfile -t listed < <(dpkg -L "$PACKAGE" | grep -v '^/\.$')
[ -x "$LAUNCHER" ] || fail "$LAUNCHER is not installed"
[ -x "$RESOURCE_DIR/binaries/tarnwick/tarnwick" ] || fail "no backend in $RESOURCE_DIR/binaries/tarnwick/"

step "run the installed launcher under Xvfb"
# In a desktop session of its own (an X server and a session bus), as the window tests.
"$root/tests/support/with-x-server.sh" "$self" --in-display "$work" "$close_tool"

step "apt-get purge $PACKAGE"
purge || fail "apt-get purge failed"
installed=0
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -qv "not-installed"; then
  fail "dpkg still knows $PACKAGE: $(dpkg-query -W -f='${Status}' "$PACKAGE")"
fi
left=()
for path in "${listed[@]}"; do
  [ -e "$path" ] || continue
  was_there=0
  for old in "${preexisting[@]}"; do [ "$old" = "$path" ] && was_there=1 && break; done
  # A directory that was there before (/usr/share/icons, say) stays; anything the
  # package brought must be gone.
  if [ -d "$path" ] && [ "$was_there" -eq 1 ]; then continue; fi
  left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
echo "package test: PASSED (${#listed[@]} paths installed, all removed)"
