#!/usr/bin/env bash
# Runs clang-tidy with the checks in .clang-tidy over the project's own C and C++
# sources (not the generated ones), as a build compiles them, and fails on any finding.
#
#   scripts/clang-tidy.sh [build directory]   (default: build)
#   JOBS=<n>   files checked at once (default 2)
#
# The build directory gives the compile commands; `build` is configured with the
# default preset when it has none yet. Clang-tidy 19 parses the sources: older releases on
# Debian 12 cannot read our C++23 against g++ 12's standard library (std::expected).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
JOBS=${JOBS:-2}

./scripts/install-deps.sh --tidy
if [ ! -f "$build/compile_commands.json" ]; then
  if [ "$build" != build ]; then
    echo "clang-tidy: $build has no compile_commands.json; configure it first" >&2
    exit 1
  fi
  cmake --preset default > /dev/null
fi

# The sources that the build compiles, from the project's own folders only.
mapfile -t sources < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
commands, root = sys.argv[1:]
own = tuple(os.path.join(root, d) + os.sep for d in ("src", "shell", "tools", "tests", "bench", "fuzz"))
files = {os.path.normpath(os.path.join(c["directory"], c["file"])) for c in json.load(open(commands))}
print("\n".join(sorted(f for f in files if f.startswith(own))))
PY
)
if [ ${#sources[@]} -eq 0 ]; then
  echo "clang-tidy: no sources of the project in $build/compile_commands.json" >&2
  exit 1
fi

started=$(date +%s)
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$JOBS" clang-tidy-19 -p "$build" --quiet \
    --header-filter="^$root/(src|shell|tools|tests|bench|fuzz)/" || status=$?
echo "clang-tidy: ${#sources[@]} files in $(($(date +%s) - started)) s"
exit $status
