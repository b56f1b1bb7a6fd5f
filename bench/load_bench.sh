#!/bin/bash
# The cost of building the rule list through the real host: a `korvel serve`
# machine, and `korvel ctl load` adding each shape's table one rule at a
# time over the control device (the index kept exact after every add), then
# the zero, delete and flush commands on the full table. Every ctl run is a
# process of its own; `ctl count` on the loaded table shows what a run
# costs without the command's own work.
# Usage: bench/load_bench.sh [rules] [shape...]   (default 10000, all shapes)
# KORVEL_BIN=path runs another build's korvel (an older tree's, to compare
# in the same run) on this tree's tables.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEL_BUILD_ROOT:-$here/build}/none"
count="${1:-10000}"
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(random_miss server_ports source_blocks dest_nets five_tuple mixed)

cmake -S "$here" -B "$build" -DKORVEL_SANITIZE=none >/dev/null
cmake --build "$build" -j 8 --target korvel shape_bench >/dev/null

work="$(mktemp -d /tmp/korvel-load-bench-XXXXXX)"
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

korvel="${KORVEL_BIN:-$build/host/korvel}"
machine="$work/machine"
"$korvel" serve --root "$machine" >"$work/serve.out" 2>&1 &
serve_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/serve.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/serve.out" || { cat "$work/serve.out"; exit 1; }

ctl() { "$korvel" ctl --root "$machine" "$@" >/dev/null; }
# Seconds that one ctl command takes, to the millisecond.
timed() {
  local start end
  start=$(date +%s.%N)
  ctl "$@"
  end=$(date +%s.%N)
  echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-14s %6s %8s %8s %8s %8s %8s %8s\n" shape rules load_s count_s zero_s zero1_s delete_s flush_s
for shape in "${shapes[@]}"; do
  file="$work/$shape.txt"
  "$build/bench/shape_bench" --write-rules="$shape:$count:$file"
  rules=$(wc -l <"$file")
  ctl flush
  load=$(timed load "$file")
  [ "$("$korvel" ctl --root "$machine" count)" = "$rules" ] || { echo "load lost rules"; exit 1; }
  count_cost=$(timed count)
  zero_all=$(timed zero)
  # A rule from the middle of the table: the commands walk to it.
  middle=$(sed -n "$((rules / 2))p" "$file" | sed -n 's/.*number=\([0-9]*\).*/\1/p')
  zero_one=$(timed zero "$middle")
  delete=$(timed delete "$middle")
  flush=$(timed flush)
  printf "%-14s %6s %8s %8s %8s %8s %8s %8s\n" "$shape" "$rules" "$load" "$count_cost" "$zero_all" \
    "$zero_one" "$delete" "$flush"
done
