#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the launcher need,
# plus the groups and further packages named as arguments. Safe to run again; uses sudo
# when not run as root.
#
#   install-deps.sh [--bench] [--fuzz] [--tidy] [--icons] [package...]
#
#   --bench   Chromium, the benchmark's comparison contender (make bench)
#   --fuzz    clang 19 with libFuzzer (scripts/ci-reliability.sh)
#   --tidy    clang-tidy 19 (scripts/clang-tidy.sh)
#   --icons   ImageMagick, which only icons/generate.sh uses to redraw the artwork
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  # The window's two toolkits: GTK 3 with WebKit2GTK 4.1 (the default build on Debian 12)
  # and GTK 4 with WebKitGTK 6.0 (-DTARNWICK_TOOLKIT=gtk4), which the tests build as well.
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtk-4-dev libwebkitgtk-6.0-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libbrotli-dev libicu-dev
  locales
  libgtest-dev
  xvfb xauth x11-utils libx11-dev libxtst-dev xdotool
  # What every desktop session has: the session bus, the X11 tools that start one for
  # a display, and the accessibility bus. The window tests run with them installed, in
  # a session of their own (tests/support/session-bus.sh).
  dbus-daemon dbus-x11 at-spi2-core
  openbox libatspi2.0-dev
  weston libweston-10-dev
  python3 nodejs
  libgdk-pixbuf-2.0-dev desktop-file-utils appstream
  dpkg-dev lintian file
)

for arg in "$@"; do
  case $arg in
    --bench) packages+=(chromium) ;;
    # Clang 19 is the first of Debian 12's that compiles our C++23 (std::expected)
    # against g++ 12's standard library; clang-tidy parses the sources the same way.
    --fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    --tidy) packages+=(clang-tidy-19) ;;
    --icons) packages+=(imagemagick) ;;
    -*)
      echo "install-deps.sh: unknown option $arg" >&2
      exit 2
      ;;
    *) packages+=("$arg") ;;
  esac
done

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The redaction tests also run under a Turkish locale, where a lower-casing that follows
# the locale turns "I" into a dotless "ı"; that locale must exist on a fresh machine.
if ! locale -a 2>/dev/null | grep -qix 'tr_tr\.utf-\?8'; then
  "${sudo[@]}" localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
fi
