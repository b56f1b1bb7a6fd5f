#!/bin/bash
# korvel.sys builds from this tree as a native i386 image that NT can load,
# and passes the import check; a driver source that reaches past the
# 2000/XP kernel makes the check fail.
# Usage: tests/windows_imports.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root="$(cd "${1:?usage: windows_imports.sh SOURCE_ROOT WORK_DIR}" && pwd)"
work="${2:?usage: windows_imports.sh SOURCE_ROOT WORK_DIR}"
prefix="${KORVEL_MINGW_PREFIX:-i686-w64-mingw32-}"
build="$root/windows/build.sh"
check="$root/windows/check-imports.sh"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"

# --- The image of the tree ------------------------------------------------
if ! "$build" "$work/tree" "$root" >"$work/tree.log" 2>&1; then
  cat "$work/tree.log" >&2
  echo "FAIL: korvel.sys does not build from the tree" >&2
  exit 1
fi
image="$work/tree/korvel.sys"

header="$("${prefix}objdump" -p "$image")"
field() { awk -v f="$1" '$1 == f { print $2; exit }' <<<"$header"; }
[ "$(field Magic)" = "010b" ] || fail "not a PE32 image"
[ "$(field Subsystem)" = "00000001" ] || fail "subsystem is $(field Subsystem), not native"
relocs=$(awk '$1 == "Entry" && $2 == "5" { print $4; exit }' <<<"$header")
[ -n "$relocs" ] && [ $((0x$relocs)) -gt 0 ] || fail "no base relocations: NT cannot load it elsewhere"
entry=$(printf '%08x' $((0x$(field ImageBase) + 0x$(field AddressOfEntryPoint))))
driver_entry=$("${prefix}nm" "$image" | awk '$3 == "_DriverEntry@8" { print $1 }')
[ "$entry" = "$driver_entry" ] || fail "entry point $entry is not _DriverEntry@8 (${driver_entry:-missing})"
python3 "$root/windows/pe-checksum.py" --verify "$image" || fail "header checksum is wrong"
"$check" "$image" >/dev/null || fail "the tree's image fails the import check"

# --- The check against lists that disagree with the image ----------------
# Each: a sed edit of the list, and the complaint the check must make.
list_cases=(
  's/^KeGetCurrentIrql .*/KeGetCurrentIrql ntoskrnl.exe/|hal.dll!KeGetCurrentIrql: listed as ntoskrnl.exe'
  's/^ExFreePool .*/ExFreePool absent/|ntoskrnl.exe!ExFreePool: not exported by Windows 2000/XP'
  '/^ZwClose /d|ntoskrnl.exe!ZwClose: not in kernel-imports.txt'
)
for case in "${list_cases[@]}"; do
  edit="${case%%|*}"
  want="${case#*|}"
  sed "$edit" "$root/windows/kernel-imports.txt" >"$work/kernel-imports.txt"
  if out="$("$check" "$image" "$work/kernel-imports.txt" 2>&1)"; then
    fail "list edit '$edit': the check passed"
  elif ! grep -qF "$want" <<<"$out"; then
    fail "list edit '$edit': expected '$want', got: $out"
  fi
done

# --- Driver sources with a stray call --------------------------------------
# Each case builds a copy of what the image is built from: the folders and
# headers of the kernel build list, the list itself, and the top
# CMakeLists.txt, whose project line carries the version the image states.
list=driver/kernel-build.txt
read -r -a tree <<<"$(sed -n 's/^\(sources\|headers\)  *//p' "$root/$list" | tr '\n' ' ')"
[ ${#tree[@]} -gt 0 ] || { echo "FAIL: $root/$list names nothing to build" >&2; exit 1; }
tree+=("$list" CMakeLists.txt)

# Each: a name, code appended to a copy of driver/filter_hook.cpp, extra link
# inputs, and what must happen: the build refuses it, or the check names it.
stray_cases=(
  'malloc-plain|extern "C" void* __cdecl malloc(size_t); void* korvel_stray(void) { return malloc(16); }||build: undefined reference to `malloc'"'"
  'malloc-msvcrt|extern "C" void* __cdecl malloc(size_t); void* korvel_stray(void) { return malloc(16); }|-lmsvcrt|check: msvcrt.dll!malloc: not from ntoskrnl.exe or hal.dll'
  'vista-call|extern "C" __declspec(dllimport) ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY); ULONG korvel_stray(void) { return KeQueryActiveProcessorCount(NULL); }||check: ntoskrnl.exe!KeQueryActiveProcessorCount: not in kernel-imports.txt'
)
for case in "${stray_cases[@]}"; do
  IFS='|' read -r name code libs want <<<"$case"
  src="$work/$name/src"
  mkdir -p "$src"
  (cd "$root" && cp -r --parents "${tree[@]}" "$src/")
  printf '\n%s\n' "$code" >>"$src/driver/filter_hook.cpp"

  if KORVEL_WIN_EXTRA_LIBS="$libs" "$build" "$work/$name/out" "$src" >"$work/$name/build.log" 2>&1; then
    built=1
  else
    built=0
  fi
  case "$want" in
  build:*)
    if [ $built -eq 1 ]; then
      fail "$name: the build accepted it"
    elif ! grep -qF "${want#build: }" "$work/$name/build.log"; then
      fail "$name: the build failed otherwise: $(cat "$work/$name/build.log")"
    fi
    ;;
  check:*)
    if [ $built -eq 0 ]; then
      fail "$name: did not build: $(cat "$work/$name/build.log")"
    elif out="$("$check" "$work/$name/out/korvel.sys" 2>&1)"; then
      fail "$name: the check passed"
    elif ! grep -qF "${want#check: }" <<<"$out"; then
      fail "$name: expected '${want#check: }', got: $out"
    fi
    ;;
  esac
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "korvel.sys: native i386 image, entry _DriverEntry@8, checksum set, imports as listed; strays refused"
