#!/bin/bash
# Builds korvel.sys: the driver's own sources (the folders and headers that
# driver/kernel-build.txt names) as a 32-bit Windows NT kernel image, with the
# mingw-w64 cross compiler and the toolchain's installed DDK headers.
#
# Usage: windows/build.sh OUT_DIR [SOURCE_ROOT]
#   OUT_DIR      receives obj/*.o, korvel.sys (with a version resource of
#                the project's version) and korvel.map
#   SOURCE_ROOT  the tree to build (default: this one)
# Environment:
#   KORVEL_MINGW_PREFIX    cross tool prefix (default i686-w64-mingw32-)
#   KORVEL_WIN_EXTRA_LIBS  more link inputs, only for trying the import check
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: windows/build.sh OUT_DIR [SOURCE_ROOT]}"
root="$(cd "${2:-$here}" && pwd)"
prefix="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}"
cxx="${prefix}g++"

if ! command -v "$cxx" >/dev/null; then
  echo "windows/build.sh: $cxx not found (Debian: g++-mingw-w64-i686)" >&2
  exit 2
fi

# The DDK headers live in ddk/ under one of the compiler's own include
# directories; they include each other by bare name.
ddk=""
while read -r dir; do
  if [ -f "$dir/ddk/ntddk.h" ]; then ddk="$dir/ddk"; break; fi
done < <("$cxx" -xc++ -E -v - </dev/null 2>&1 |
         sed -n '/#include <...> search starts here:/,/End of search list./p' | sed -n 's/^ //p')
if [ -z "$ddk" ]; then
  echo "windows/build.sh: no ddk/ntddk.h among $cxx's include directories (Debian: mingw-w64-i686-dev)" >&2
  exit 2
fi

# The tree's list of driver folders and kernel flags, shared with the host
# build. kernel_build KEY: the words of KEY's line.
list="$root/driver/kernel-build.txt"
[ -f "$list" ] || { echo "windows/build.sh: $list not found" >&2; exit 1; }
kernel_build() { sed -n "s/^$1  *//p" "$list"; }
read -r -a source_dirs <<<"$(kernel_build sources)"
read -r -a kernel_flags <<<"$(kernel_build flags)"
if [ ${#source_dirs[@]} -eq 0 ] || [ ${#kernel_flags[@]} -eq 0 ]; then
  echo "windows/build.sh: $list names no sources or no flags" >&2
  exit 1
fi

# Beyond those, kernel code for the 2000/XP generation: i586 makes 64-bit
# interlocked operations inline cmpxchg8b; freestanding, with no unwind
# tables or floating point (the kernel keeps no FPU state for drivers).
cxxflags=(-std=c++20 -O2 -march=i586 -mtune=generic -mgeneral-regs-only
          -ffreestanding "${kernel_flags[@]}" -fno-asynchronous-unwind-tables
          -Wall -Wextra -Werror
          -D_WIN32_WINNT=0x0501 -DNTDDI_VERSION=0x05010000
          -I"$root" -isystem "$ddk")

# A native image entered at DriverEntry (stdcall, 8 bytes of arguments),
# relocatable, importing only what it names from ntoskrnl.exe and hal.dll;
# libgcc supplies what the compiler emits itself (64-bit division). No
# auto-import: its pseudo-relocations need a runtime that a driver lacks.
ldflags=(-nostdlib -Wl,--subsystem,native:5.0 -Wl,--major-os-version,5 -Wl,--minor-os-version,0
         -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000 -Wl,--enable-reloc-section
         -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
         -Wl,--no-insert-timestamp -Wl,-Map,"$out/korvel.map")
# shellcheck disable=SC2206
libs=(${KORVEL_WIN_EXTRA_LIBS:-} -lntoskrnl -lhal -lgcc)

mkdir -p "$out/obj"
rm -f "$out"/obj/*.o "$out"/obj/*.rc "$out/korvel.sys"

shopt -s nullglob
sources=()
for dir in "${source_dirs[@]}"; do
  found=("$root/$dir"/*.cpp)
  if [ ${#found[@]} -eq 0 ]; then
    echo "windows/build.sh: no driver sources in $root/$dir" >&2
    exit 1
  fi
  sources+=("${found[@]}")
done
shopt -u nullglob

pids=()
objects=()
for src in "${sources[@]}"; do
  rel="${src#"$root"/}"
  obj="$out/obj/${rel//\//_}"
  obj="${obj%.cpp}.o"
  objects+=("$obj")
  "$cxx" "${cxxflags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
[ $failed -eq 0 ] || { echo "windows/build.sh: compiling failed" >&2; exit 1; }

# The version resource: the project's version, for Explorer and for
# administrators comparing an installed driver with a release.
version=$("$here/windows/version-resource.sh" driver korvel.sys "korvel IP packet filter driver" \
            "$out/obj/version.o" "$root")
objects+=("$out/obj/version.o")

"$cxx" "${ldflags[@]}" -o "$out/korvel.sys" "${objects[@]}" "${libs[@]}"
# NT refuses to load a driver whose header checksum is wrong; ld leaves it 0.
python3 "$here/windows/pe-checksum.py" "$out/korvel.sys"
python3 "$here/windows/check-version.py" "$out/korvel.sys" "$version" >/dev/null
echo "$out/korvel.sys"
