#!/bin/bash
# Builds what the Wine tier runs beside korvel.sys: the two test drivers
# (gaps.sys, which fills what Wine's kernel leaves out, and ipfilter.sys, the
# stand-in IP Filter Driver) and the user-mode probe.exe that drives them.
# Usage: windows/wine/build.sh OUT_DIR [SOURCE_ROOT]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:?usage: windows/wine/build.sh OUT_DIR [SOURCE_ROOT]}"
root="$(cd "${2:-$here}" && pwd)"
prefix="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}"
cxx="${prefix}g++"
command -v "$cxx" >/dev/null || { echo "windows/wine/build.sh: $cxx not found" >&2; exit 2; }
ddk=""
while read -r dir; do
  if [ -f "$dir/ddk/ntddk.h" ]; then ddk="$dir/ddk"; break; fi
done < <("$cxx" -xc++ -E -v - </dev/null 2>&1 |
         sed -n '/#include <...> search starts here:/,/End of search list./p' | sed -n 's/^ //p')
[ -n "$ddk" ] || { echo "windows/wine/build.sh: no ddk/ntddk.h for $cxx" >&2; exit 2; }
mkdir -p "$out"

# The test drivers: kernel code as korvel.sys is, importing only from
# ntoskrnl.exe and hal.dll, since Wine loads an image that imports from a
# user-mode module as an ordinary library rather than as a driver.
driver_flags=(-std=c++20 -O2 -march=i586 -mgeneral-regs-only -ffreestanding -fno-exceptions
              -fno-rtti -nostdinc++ -fno-asynchronous-unwind-tables -fno-threadsafe-statics
              -Wall -Wextra -Werror -D_WIN32_WINNT=0x0501 -DNTDDI_VERSION=0x05010000
              -I"$root" -isystem "$ddk"
              -nostdlib -Wl,--subsystem,native:5.0 -Wl,--entry,_DriverEntry@8
              -Wl,--image-base,0x10000 -Wl,--enable-reloc-section -Wl,--disable-auto-import
              -Wl,--disable-runtime-pseudo-reloc)
for name in gaps ipfilter; do
  "$cxx" "${driver_flags[@]}" -o "$out/korvel_$name.sys" "$root/windows/wine/$name.cpp" \
    -lntoskrnl -lhal -lgcc &
done
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0501 -I"$root" \
  "$root/windows/wine/probe.cpp" -static -s -o "$out/probe.exe" &
failed=0
for job in $(jobs -p); do wait "$job" || failed=1; done
[ $failed -eq 0 ] || { echo "windows/wine/build.sh: building failed" >&2; exit 1; }
for image in "$out"/korvel_gaps.sys "$out"/korvel_ipfilter.sys; do
  python3 "$here/windows/pe-checksum.py" "$image"
done
