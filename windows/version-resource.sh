#!/bin/bash
# Compiles a VERSIONINFO resource for one of the kit's images with the
# toolchain's windres, carrying the project's version: the one in the top
# CMakeLists.txt's project() line, which `korvel --version` also prints.
# Usage: windows/version-resource.sh driver|program FILE_NAME DESCRIPTION OUT.o [SOURCE_ROOT]
# Prints the version.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: windows/version-resource.sh driver|program FILE_NAME DESCRIPTION OUT.o [SOURCE_ROOT]}"
name="${2:?}"
description="${3:?}"
out="${4:?}"
root="$(cd "${5:-$here}" && pwd)"
windres="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}windres"

version=$(sed -n 's/^project(korvel VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "windows/version-resource.sh: no 'project(korvel VERSION X.Y.Z' line in $root/CMakeLists.txt" >&2
  exit 1
fi
IFS=. read -r major minor patch <<<"$version"

# File types: a system driver (VFT_DRV 3, VFT2_DRV_SYSTEM 7) or an
# application (VFT_APP 1); VOS_NT_WINDOWS32 for both.
case "$kind" in
  driver) type=3 subtype=7 ;;
  program) type=1 subtype=0 ;;
  *) echo "windows/version-resource.sh: $kind is neither driver nor program" >&2; exit 2 ;;
esac

rc="${out%.o}.rc"
cat >"$rc" <<RC
1 VERSIONINFO
FILEVERSION $major,$minor,$patch,0
PRODUCTVERSION $major,$minor,$patch,0
FILEFLAGSMASK 0x3f
FILEFLAGS 0
FILEOS 0x40004
FILETYPE $type
FILESUBTYPE $subtype
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "korvel"
      VALUE "FileDescription", "$description"
      VALUE "FileVersion", "$version"
      VALUE "InternalName", "$name"
      VALUE "OriginalFilename", "$name"
      VALUE "ProductName", "korvel"
      VALUE "ProductVersion", "$version"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
"$windres" --input-format=rc --output-format=coff -i "$rc" -o "$out"
echo "$version"
