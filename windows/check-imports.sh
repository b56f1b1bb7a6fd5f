#!/bin/bash
# Checks what a korvel.sys image imports: only from ntoskrnl.exe and hal.dll,
# and only calls that windows/kernel-imports.txt lists under that module.
# Usage: windows/check-imports.sh IMAGE [LIST]
# Prints every offending import and exits 1 if there is any.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
image="${1:?usage: windows/check-imports.sh IMAGE [LIST]}"
list="${2:-$here/kernel-imports.txt}"
objdump="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}objdump"

# One "module name" line per import; "module #ordinal" for one by ordinal.
imports="$("$objdump" -p "$image" | awk '
  /^\tDLL Name: / { module = tolower($3); next }
  module != "" && /^$/ { module = ""; next }
  module != "" && /^\t[0-9a-f]+\t/ {
    if (NF >= 3 && $3 != "<none>") print module, $3
    else print module, "#" $2
  }')"

if [ -z "$imports" ]; then
  # A driver imports at least its pool and its device calls; an empty list
  # means objdump's layout was not understood, not that all is well.
  echo "$image: no imports found" >&2
  exit 1
fi

bad=$(awk '
  NR == FNR {
    if ($0 ~ /^[ \t]*(#|$)/) next
    source[$1] = tolower($2)
    next
  }
  {
    module = $1; name = $2
    if (module != "ntoskrnl.exe" && module != "hal.dll")
      print module "!" name ": not from ntoskrnl.exe or hal.dll"
    else if (!(name in source))
      print module "!" name ": not in kernel-imports.txt"
    else if (source[name] == "absent")
      print module "!" name ": not exported by Windows 2000/XP"
    else if (source[name] != module)
      print module "!" name ": listed as " source[name]
  }' "$list" - <<<"$imports")

if [ -n "$bad" ]; then
  echo "$image imports what a 2000/XP driver may not:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "$image: $(wc -l <<<"$imports") imports, all from ntoskrnl.exe and hal.dll and listed"
