#!/bin/bash
# The fuzz targets: a clang build of the asan configuration with libFuzzer.
#
#   scripts/fuzz.sh build                 configure and build every target
#   scripts/fuzz.sh run TARGET SECONDS    fuzz one target from its seeds
#   scripts/fuzz.sh regress [TARGET...]   run the seeds and regression inputs
#   scripts/fuzz.sh targets               name the targets
#
# The build goes to $KORVEL_BUILD_ROOT/fuzz (default build/fuzz). A run
# grows a working corpus there, starting from fuzz/corpus/TARGET, and leaves
# any crashing input in the build's artifacts/TARGET/; copy it to
# fuzz/regressions/TARGET/ once the fault is fixed. The last line of a run
# gives its figures.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${KORVEL_BUILD_ROOT:-$here/build}/fuzz"
targets=(verdict index control syntax capture)

export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

# Flags of one target. The control target loads and unloads the driver, with
# its writer thread, for every input; LeakSanitizer would then sweep the
# heap after each one, which costs nine tenths of the time. The stand-in's
# own check at unload finds what the driver leaks. The index target puts its
# list back for every packet it judges, and checks the pool after the flush.
flags() {
  case "$1" in
    control | index) echo "-detect_leaks=0" ;;
  esac
}

build() {
  CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -DKORVEL_SANITIZE=asan -DKORVEL_FUZZ=ON \
    >/dev/null
  cmake --build "$dir" -j "${KORVEL_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
}

# run TARGET SECONDS
run() {
  local target="$1" seconds="$2"
  local work="$dir/corpus/$target" artifacts="$dir/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  local log="$dir/run-$target.log"
  local status=0
  # shellcheck disable=SC2046
  "$dir/fuzz/fuzz_$target" $(flags "$target") -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$here/fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  local done_line execs
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    tail -40 "$log" >&2
    echo "fuzz $target: FAILED after ${execs:-?} executions; input in $artifacts" >&2
    return 1
  fi
  echo "fuzz $target: ${seconds}s, ${execs:-?} executions," \
       "$(sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p' <<<"$done_line") exec/s," \
       "corpus $(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$done_line")," \
       "0 crashes"
}

# Every committed input of each target, each run once.
regress() {
  local target files
  for target in "$@"; do
    mapfile -t files < <(find "$here/fuzz/corpus/$target" "$here/fuzz/regressions/$target" \
                          -type f 2>/dev/null | sort)
    if [ ${#files[@]} -eq 0 ]; then
      echo "fuzz $target: no committed inputs" >&2
      return 1
    fi
    # shellcheck disable=SC2046
    "$dir/fuzz/fuzz_$target" $(flags "$target") "${files[@]}" >"$dir/regress-$target.log" 2>&1 || {
      tail -40 "$dir/regress-$target.log" >&2
      echo "fuzz $target: a committed input fails" >&2
      return 1
    }
    echo "fuzz $target: ${#files[@]} committed inputs pass"
  done
}

case "${1:-}" in
  build) build ;;
  run) [ $# -eq 3 ] || { echo "usage: $0 run TARGET SECONDS" >&2; exit 2; }
       run "$2" "$3" ;;
  regress) shift; if [ $# -eq 0 ]; then regress "${targets[@]}"; else regress "$@"; fi ;;
  targets) echo "${targets[@]}" ;;
  *) sed -n '2,13p' "$0" >&2; exit 2 ;;
esac
