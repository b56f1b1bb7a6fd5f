#!/bin/bash
# Reliability in CI: every committed fuzz input as a regression case, each
# fuzz target for 60 seconds from its seeds (two at a time), and the short
# soak. The malformed-packet table and the fault-injection sweep are ctest
# cases (tests/reliability_*_test.cpp) and run with the rest of the suite.
# Exits non-zero on any failure. About 6 minutes on 2 cores.
# Usage: scripts/reliability.sh [FUZZ_SECONDS [SOAK_SECONDS]]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
fuzz_seconds="${1:-60}"
soak_seconds="${2:-30}"
"$here/scripts/deps.sh" test

echo "=== fuzz: building" >&2
"$here/scripts/fuzz.sh" build >/dev/null
echo "=== fuzz: committed inputs" >&2
"$here/scripts/fuzz.sh" regress

echo "=== fuzz: ${fuzz_seconds} s per target" >&2
read -r -a targets <<<"$("$here/scripts/fuzz.sh" targets)"
failed=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  for t in "${targets[@]:i:2}"; do
    "$here/scripts/fuzz.sh" run "$t" "$fuzz_seconds" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
done
[ "$failed" -eq 0 ] || { echo "=== fuzz: a target failed" >&2; exit 1; }

echo "=== soak: ${soak_seconds} s" >&2
"$here/scripts/soak.sh" "$soak_seconds" --injectors 2 --connections 2 --controllers 2 \
  --churners 1 --breakers 1
echo "=== reliability passed" >&2
