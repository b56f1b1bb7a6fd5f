#!/bin/bash
# Builds korvelctl.exe, the Windows control tool, with the mingw-w64 cross
# compiler: windows/korvelctl.cpp with the host's rule syntax, listing and
# JSON, and a version resource of the project's version; linked statically
# so that a bare 2000/XP system runs it, and checked to import from
# KERNEL32.dll, msvcrt.dll and ADVAPI32.dll (the service manager) only.
# Usage: windows/build-korvelctl.sh OUT_DIR [SOURCE_ROOT]
# Environment: KORVEL_JSON_INCLUDE, a directory holding nlohmann/json.hpp
# (default: the host's /usr/include).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: windows/build-korvelctl.sh OUT_DIR [SOURCE_ROOT]}"
root="$(cd "${2:-$here}" && pwd)"
prefix="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}"

if ! command -v "${prefix}g++" >/dev/null; then
  echo "windows/build-korvelctl.sh: ${prefix}g++ not found (Debian: g++-mingw-w64-i686)" >&2
  exit 2
fi
json="${KORVEL_JSON_INCLUDE:-/usr/include}"
if [ ! -f "$json/nlohmann/json.hpp" ]; then
  echo "windows/build-korvelctl.sh: no nlohmann/json.hpp under $json (Debian: nlohmann-json3-dev)" >&2
  exit 2
fi
mkdir -p "$out/korvelctl-include"
exe="$out/korvelctl.exe"
rm -f "$exe"
# The header library alone, not the host's whole include directory, goes
# before the cross compiler's own headers.
ln -sfn "$json/nlohmann" "$out/korvelctl-include/nlohmann"

version=$("$here/windows/version-resource.sh" program korvelctl.exe "korvel control tool" \
            "$out/korvelctl-version.o" "$root")

"${prefix}g++" -std=c++20 -O2 -march=i586 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0500 \
  -DKORVEL_VERSION="\"$version\"" -I"$root" -isystem "$out/korvelctl-include" \
  "$root/windows/korvelctl.cpp" "$root/host/rule_syntax.cpp" "$root/host/rule_json.cpp" \
  "$root/host/rule_table.cpp" "$out/korvelctl-version.o" \
  -static -s -Wl,--subsystem,console:5.0 -Wl,--major-os-version,5 -Wl,--minor-os-version,0 \
  -ladvapi32 -o "$exe"

modules=$("${prefix}objdump" -p "$exe" | awk '/^\tDLL Name: / { print tolower($3) }' | sort -u)
stray=$(grep -vxE 'kernel32\.dll|msvcrt\.dll|advapi32\.dll' <<<"$modules" || true)
if [ -z "$modules" ] || [ -n "$stray" ]; then
  echo "windows/build-korvelctl.sh: $exe imports from: ${modules:-nothing}" >&2
  exit 1
fi
python3 "$here/windows/check-version.py" "$exe" "$version" >/dev/null
echo "$exe"
