#!/bin/bash
# The soak: `korvel serve` under injectors, control clients, open and close
# churn and broken frames for a fixed time, then its checks (see
# tests/soak/soak.py). Builds the korvel program first.
# Usage: scripts/soak.sh [SECONDS] [soak.py options...]   (default 600 s)
#   KORVEL_SOAK_CONFIG=asan runs it on the sanitizer build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
shift || true
config="${KORVEL_SOAK_CONFIG:-none}"
"$here/scripts/build.sh" "$config" korvel >/dev/null
exec python3 "$here/tests/soak/soak.py" \
  --korvel "${KORVEL_BUILD_ROOT:-$here/build}/$config/host/korvel" --seconds "$seconds" "$@"
