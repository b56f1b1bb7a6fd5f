#!/bin/bash
# Builds the log service's demo and runs it: it starts the service with
# \SystemRoot in the build tree, logs from PASSIVE_LEVEL and DISPATCH_LEVEL,
# stops the service and prints the day's log file.
# Usage: scripts/run-example.sh [system-root]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" none korvel-log-demo
exec "${KORVEL_BUILD_ROOT:-$here/build}/none/host/log_demo/korvel-log-demo" "$@"
