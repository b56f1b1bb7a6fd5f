#!/bin/bash
# Builds korvel and runs the main job on the bundled example: a machine
# boots with the driver, loads examples/rules.txt, starts filtering, replays
# examples/sample.pcap, stops, and prints the rules with their counters, the
# verdicts and where the log went. The machine's root is ./korvel-root.
# Usage: scripts/run-example.sh [korvel run options, e.g. --rules FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" none korvel
exec "${KORVEL_BUILD_ROOT:-$here/build}/none/host/korvel" run "$@"
