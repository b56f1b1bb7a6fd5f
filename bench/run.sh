#!/bin/bash
# Builds and runs the verdict's benchmarks in the default configuration and
# prints the ratios that docs/performance.md records.
# Usage: bench/run.sh [output.json] [extra benchmark flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-${KORVEL_BUILD_ROOT:-$here/build}/filter_bench.json}"
shift || true
"$here/scripts/build.sh" none filter_bench
"${KORVEL_BUILD_ROOT:-$here/build}/none/bench/filter_bench" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
python3 "$here/bench/summarize.py" "$out"
