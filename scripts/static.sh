#!/bin/bash
# Static analysis of the driver and the host: clang-tidy with the checks of
# .clang-tidy, then cppcheck's warning, portability and performance classes.
# Exits non-zero on any finding; docs/static-analysis.md says what is run
# and how a finding that is not a fault is suppressed.
# Usage: scripts/static.sh   (reuses or configures build/none for its
# compile commands)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${KORVEL_BUILD_ROOT:-$here/build}/none"
jobs="${KORVEL_JOBS:-$(nproc)}"
folders=(include log rules filter driver host)

# The compile commands are what clang-tidy needs: configuring writes them,
# and nothing has to be built. The driver's sources have two entries each
# (the host form and the target's x86 form), and clang-tidy reads both.
cmake -S "$here" -B "$dir" -DKORVEL_SANITIZE=none >/dev/null
sources="$(python3 - "$dir/compile_commands.json" "$here" "${folders[@]}" <<'EOF'
import json, os, sys
database, root, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
files = set()
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in folders:
        files.add(path)
print("\n".join(sorted(files)))
EOF
)"
if [ -z "$sources" ]; then
  echo "static: no sources in $dir/compile_commands.json" >&2
  exit 1
fi

status=0
echo "=== static: clang-tidy ($(wc -l <<<"$sources") files)" >&2
cd "$here"
# One file a job; its report is printed whole, without the count of the
# system headers' warnings that clang-tidy leaves out anyway.
tidy_file() {
  local report rc=0
  report="$(clang-tidy-14 -p "$dir" --quiet "$1" 2>&1)" || rc=$?
  if [ -n "$report" ]; then
    grep -v '^[0-9]* warnings\? generated\.$' <<<"$report" || true
  fi
  return "$rc"
}
export -f tidy_file
export dir
if ! xargs -P "$jobs" -n 1 bash -c 'tidy_file "$1"' tidy_file <<<"$sources"; then
  status=1
fi

echo "=== static: cppcheck" >&2
# Run on the folders rather than the compile commands, so that it also
# weighs the configurations that the host build leaves out (_WIN32).
if ! cppcheck --quiet --error-exitcode=1 --inline-suppr -j "$jobs" \
     --enable=warning,portability,performance --std=c++20 -I "$here" \
     --suppress=missingIncludeSystem "${folders[@]}"; then
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "=== static: findings above" >&2
fi
exit "$status"
