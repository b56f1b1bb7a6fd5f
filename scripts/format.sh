#!/bin/bash
# Formats the tracked C++ sources with the repository's .clang-format.
# Usage: scripts/format.sh [--check] [path...]
#   --check  changes nothing; lists what the format would change and fails if any.
# Paths limit the run to files under them. The fuzz corpus is data, not source.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
clang_format="${CLANG_FORMAT:-clang-format}"
mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
  shift
fi
git ls-files -z -- "${@:-.}" | grep -z -E '\.(cpp|h)$' | grep -z -v '^fuzz/corpus/' |
  xargs -0 -r -n 16 -P 8 "$clang_format" --style=file "${mode[@]}"
