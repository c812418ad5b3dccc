#!/usr/bin/env bash
# Reliability and security proof: clang-tidy over the sources, the unit and end-to-end
# suites under AddressSanitizer + UndefinedBehaviorSanitizer, the tests that load no GTK
# under ThreadSanitizer, each libFuzzer target for a bounded time over its seed corpus,
# and the soak. Runs every step even after a failure, prints a summary, and exits
# non-zero on any finding.
#
#   FUZZ_SECONDS=<n>    time per fuzz target (default 45)
#   TNWK_SOAK_RUNS=<n>  launches of the launch soak and rounds of the supervisor soak
#                       (default 200)
#   JOBS=<n>            build and test parallelism (default 2)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

FUZZ_SECONDS=${FUZZ_SECONDS:-45}
JOBS=${JOBS:-2}
export TNWK_SOAK_RUNS=${TNWK_SOAK_RUNS:-200}

# The fuzz targets need clang with libFuzzer.
./scripts/install-deps.sh --fuzz || exit 1

summary=()
failed=0
started_all=$(date +%s)

# step <name> <command...>: runs the command, records its outcome and duration.
step() {
  local name=$1
  shift
  local started=$(date +%s)
  echo
  echo "==== ${name}"
  "$@"
  local status=$?
  local took=$(($(date +%s) - started))
  if [ $status -eq 0 ]; then
    summary+=("PASS  ${name} (${took} s)")
  else
    summary+=("FAIL  ${name} (${took} s, exit ${status})")
    failed=1
  fi
  return 0
}

supp=$root/scripts/sanitizers
ubsan="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
# Leak detection stays on for every process that does not load GTK; GTK's and the web
# engine's own caches look like leaks, so it is off for those.
asan_leaks="detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=0"
asan_no_leaks="detect_leaks=0"
lsan="suppressions=$supp/lsan.supp"
# The suites are chosen by the tests' labels (tests/CMakeLists.txt says what each means).

asan_build() { cmake --preset asan && cmake --build --preset asan -j"$JOBS"; }
asan_unit() {
  ASAN_OPTIONS=$asan_leaks LSAN_OPTIONS=$lsan UBSAN_OPTIONS=$ubsan \
    ctest --test-dir build-asan -LE '^gtk$' -j"$JOBS" --output-on-failure --no-tests=error
}
# The shell's own window tests run with leak detection on: the few third-party caches
# that look like leaks there are suppressed by library (lsan-gtk.supp), so a leak of
# the shell's (a GObject, a closure) still fails them.
asan_shell_windows() {
  ASAN_OPTIONS=$asan_leaks LSAN_OPTIONS="suppressions=$supp/lsan-gtk.supp" UBSAN_OPTIONS=$ubsan \
    ctest --test-dir build-asan -L '^gtk-leak-checked$' -j"$JOBS" --output-on-failure --no-tests=error
}
asan_gtk() {
  ASAN_OPTIONS=$asan_no_leaks UBSAN_OPTIONS=$ubsan \
    ctest --test-dir build-asan -L '^gtk$' -LE '^gtk-leak-checked$' -j"$JOBS" --output-on-failure --no-tests=error
}
# Each soak runs in a desktop session of its own (an X server and a session bus, ended
# with it), like every window test: what the session starts is not the launcher's.
soak_launch() {
  ASAN_OPTIONS=$asan_no_leaks UBSAN_OPTIONS=$ubsan \
    tests/support/with-x-server.sh build-asan/tests/soak/launch_soak
}
soak_supervisor() {
  ASAN_OPTIONS=$asan_no_leaks UBSAN_OPTIONS=$ubsan \
    tests/support/with-x-server.sh build-asan/tests/soak/supervisor_soak
}

# ThreadSanitizer: GTK and the web engine are not built with it, so only the tests
# that never load a display run here: the supervisor's process and hand-shake code
# with real child processes, report delivery with its own thread and a real HTTPS
# server, the panic hook (also on two threads at once), and the shell's portable core:
# the programs whose tests carry the `tsan` label, built by the `tsan_all` target.
tsan_build() { cmake --preset tsan && cmake --build --preset tsan -j"$JOBS" --target tsan_all; }
tsan_run() {
  # ThreadSanitizer's memory layout does not fit every address-space randomisation
  # setting; without randomisation it always does.
  local wrap=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then wrap=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp" \
    "${wrap[@]}" ctest --test-dir build-tsan -L '^tsan$' -j"$JOBS" --output-on-failure --no-tests=error
}

fuzz_targets=(fuzz_handshake fuzz_json_string fuzz_sanitize_context fuzz_report fuzz_asset_path fuzz_page_command)
fuzz_build() { cmake --preset fuzz && cmake --build --preset fuzz -j"$JOBS" --target fuzz_all; }
fuzz_run() {
  local target=$1
  local work
  work=$(mktemp -d /tmp/tarnwick-fuzz-XXXXXX)
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  cp -r "fuzz/corpus/$target" "$work/corpus"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS=$ubsan \
    "build-fuzz/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" 2>&1 | tail -n 40
  local status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $target failed; the input that shows it is kept in $work"
    ls "$work" | grep -E '^(crash|leak|timeout|oom)-' || true
  else
    rm -rf "$work"
  fi
  return "$status"
}

step "asan+ubsan: build" asan_build
# The asan build compiles every part of the project, the tests and tools included.
step "clang-tidy: the project's sources" env JOBS="$JOBS" ./scripts/clang-tidy.sh build-asan
step "asan+ubsan: unit tests (leak detection on)" asan_unit
step "asan+ubsan: the shell's window tests (leak detection on)" asan_shell_windows
step "asan+ubsan: window and end-to-end tests" asan_gtk
step "asan+ubsan: soak, ${TNWK_SOAK_RUNS} launches and closes" soak_launch
step "asan+ubsan: soak, ${TNWK_SOAK_RUNS} supervisor rounds in one process" soak_supervisor
step "tsan: build" tsan_build
step "tsan: supervisor, delivery, panic and shell-core tests" tsan_run
step "fuzz: build" fuzz_build
for target in "${fuzz_targets[@]}"; do
  step "fuzz: $target for ${FUZZ_SECONDS} s" fuzz_run "$target"
done

echo
echo "==== reliability summary ($(($(date +%s) - started_all)) s in all)"
printf '%s\n' "${summary[@]}"
passed=0
failures=0
for line in "${summary[@]}"; do
  case $line in PASS*) passed=$((passed + 1)) ;; *) failures=$((failures + 1)) ;; esac
done
echo "reliability: ${passed} passed, ${failures} failed"
exit $failed
