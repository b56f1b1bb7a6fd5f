#!/bin/bash
# Configures and builds one configuration: none (default), asan or tsan.
# Usage: scripts/build.sh [none|asan|tsan] [target...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
config="${1:-none}"
shift || true
dir="${KORVEL_BUILD_ROOT:-$here/build}/$config"
jobs="${KORVEL_JOBS:-$(nproc)}"
cmake -S "$here" -B "$dir" -DKORVEL_SANITIZE="$config" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
