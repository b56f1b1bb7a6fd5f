#!/bin/bash
# Builds korvelctl.exe, the Windows control tool, with the mingw-w64 cross
# compiler: windows/korvelctl.cpp with the host's rule syntax, linked
# statically so that a bare 2000/XP system runs it, and checked to import
# from KERNEL32.dll and msvcrt.dll only.
# Usage: windows/build-korvelctl.sh OUT_DIR [SOURCE_ROOT]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: windows/build-korvelctl.sh OUT_DIR [SOURCE_ROOT]}"
root="$(cd "${2:-$here}" && pwd)"
prefix="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}"

if ! command -v "${prefix}g++" >/dev/null; then
  echo "windows/build-korvelctl.sh: ${prefix}g++ not found (Debian: g++-mingw-w64-i686)" >&2
  exit 2
fi
mkdir -p "$out"
exe="$out/korvelctl.exe"
rm -f "$exe"

"${prefix}g++" -std=c++20 -O2 -march=i586 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0500 \
  -I"$root" "$root/windows/korvelctl.cpp" "$root/host/rule_syntax.cpp" \
  -static -s -Wl,--subsystem,console:5.0 -Wl,--major-os-version,5 -Wl,--minor-os-version,0 \
  -o "$exe"

modules=$("${prefix}objdump" -p "$exe" | awk '/^\tDLL Name: / { print tolower($3) }' | sort -u)
stray=$(grep -vxE 'kernel32\.dll|msvcrt\.dll' <<<"$modules" || true)
if [ -z "$modules" ] || [ -n "$stray" ]; then
  echo "windows/build-korvelctl.sh: $exe imports from: ${modules:-nothing}" >&2
  exit 1
fi
echo "$exe"
