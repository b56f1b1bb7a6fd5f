#!/bin/bash
# The whole test suite: unit tests in the default configuration, static
# analysis with clang-tidy and cppcheck, the unit tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, the concurrent tests
# under ThreadSanitizer, then the fuzz targets (60 s each, and their
# committed inputs) and a 30-second soak. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" test
jobs="${KORVEL_JOBS:-$(nproc)}"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# run CONFIG [ctest args...]
run() {
  local config="$1"
  shift
  echo "=== $config: building" >&2
  "$here/scripts/build.sh" "$config"
  echo "=== $config: testing" >&2
  ctest --test-dir "${KORVEL_BUILD_ROOT:-$here/build}/$config" -j "$jobs" --output-on-failure \
        --timeout 600 "$@"
}

run none
# It reads the compile commands of build/none, written just before.
echo "=== static analysis" >&2
"$here/scripts/static.sh"
run asan
run tsan -L concurrent

# The real image and korvelctl.exe in Wine's kernel-driver host.
echo "=== wine tier" >&2
"$here/windows/wine/run.sh" "${KORVEL_BUILD_ROOT:-$here/build}/wine"

# Fuzz targets briefly, their committed inputs, and the short soak.
echo "=== reliability" >&2
"$here/scripts/reliability.sh"
echo "=== all tests passed" >&2
