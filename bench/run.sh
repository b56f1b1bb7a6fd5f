#!/bin/bash
# Builds and runs the verdict's benchmarks in the default configuration and
# prints the tables that docs/performance.md records: filter_bench (the
# verdict's fixed costs and the miss tables up to 1000 rules), then
# shape_bench (six table shapes at 10 to 10,000 rules against the linear
# walk and libpcap, and walkers under a paced writer), with a probe of which
# processors share a core before and after the shapes.
# Usage: bench/run.sh [output-prefix] [extra benchmark flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEL_BUILD_ROOT:-$here/build}"
out="${1:-$build/bench}"
shift || true
cmake -S "$here" -B "$build/none" -DKORVEL_SANITIZE=none >/dev/null
cmake --build "$build/none" -j 8 --target filter_bench shape_bench
flags=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true
       --benchmark_out_format=json "$@")
"$build/none/bench/filter_bench" "${flags[@]}" --benchmark_out="$out-filter.json"
# Interleaved, so that the machine row and the walkers' rows meet the
# host's changing speed alike.
"$build/none/bench/shape_bench" --pairs >"$out-pairs-before.txt"
"$build/none/bench/shape_bench" "${flags[@]}" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out-shapes.json"
"$build/none/bench/shape_bench" --pairs >"$out-pairs-after.txt"
python3 "$here/bench/summarize.py" "$out-filter.json"
python3 "$here/bench/summarize.py" "$out-shapes.json"
echo
echo "processors sharing a core, before the shapes: $(tail -n 1 "$out-pairs-before.txt")"
echo "and after: $(tail -n 1 "$out-pairs-after.txt")"
