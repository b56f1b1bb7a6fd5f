#!/bin/bash
# The Wine tier: the real korvel.sys and korvelctl.exe in Wine's
# kernel-driver host, beside two test drivers of our own (korvel_gaps.sys,
# which fills what Wine's kernel leaves out, and korvel_ipfilter.sys, the
# stand-in IP Filter Driver), driven by probe.exe and korvelctl.exe.
#
# Usage: windows/wine/run.sh WORK_DIR [SOURCE_ROOT]
#   WORK_DIR     receives the images, a private Wine prefix (removed at the
#                end) and the logs: drivers.log holds the drivers' DbgPrint
#   SOURCE_ROOT  the tree whose korvel.sys is tried (default: this one)
# Prints one closing line; exits non-zero on any failed check. Wine missing
# is a failure, never a skip.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mkdir -p "${1:?usage: windows/wine/run.sh WORK_DIR [SOURCE_ROOT]}" && cd "$1" && pwd)"
root="$(cd "${2:-$here}" && pwd)"
started=$SECONDS
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  echo "=== wine tier: FAILED ($* ; $((SECONDS - started)) s)" >&2
  exit 1
}

for tool in wine wineserver wineboot; do
  command -v "$tool" >/dev/null || die "$tool not found: the Wine tier needs Wine (scripts/deps.sh test)"
done

# --- The images ------------------------------------------------------------
rm -rf "$work/image" "$work/prefix" "$work"/*.log "$work"/*.out
mkdir -p "$work/image"
"$here/windows/build.sh" "$work/image" "$root" >"$work/build.log" 2>&1 || die "korvel.sys does not build (build.log)"
"$here/windows/build-korvelctl.sh" "$work/image" "$root" >>"$work/build.log" 2>&1 || die "korvelctl.exe does not build"
"$here/windows/wine/build.sh" "$work/image" "$root" >>"$work/build.log" 2>&1 || die "the test drivers do not build"

# --- A private prefix, one wineserver ---------------------------------------
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all,+debugstr
export WINEDLLOVERRIDES="mscoree,mshtml=,winedbg.exe=d"
persistent=""
teardown() {
  if [ -d "$WINEPREFIX" ]; then
    timeout 20 wineserver -k >/dev/null 2>&1
    timeout 20 wineserver -w >/dev/null 2>&1
  fi
  [ -n "$persistent" ] && kill "$persistent" 2>/dev/null
  rm -rf "$WINEPREFIX"
}
trap teardown EXIT

timeout 120 wineboot -i >"$work/boot.log" 2>&1 || die "wineboot -i failed or timed out (boot.log)"
timeout 60 wineserver -w || die "the prefix's first wineserver did not end"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
persistent=$!

drivers="$WINEPREFIX/drive_c/windows/system32/drivers"
cp "$work/image/korvel.sys" "$work/image/korvel_gaps.sys" "$work/image/korvel_ipfilter.sys" "$drivers/"
cp "$work/image/korvelctl.exe" "$work/image/probe.exe" "$WINEPREFIX/drive_c/windows/"
# A fresh prefix has no security log directory.
mkdir -p "$WINEPREFIX/drive_c/windows/security/logs"
logs="$WINEPREFIX/drive_c/windows/security/logs"

# w PROGRAM ARGS...: one Wine client, bounded; its output in $out (CR LF
# made LF) and its exit status returned. The first client starts the
# services, whose drivers write to its stderr: that goes to drivers.log.
out=""
first_client=1
w() {
  local status
  if [ $first_client -eq 1 ]; then
    first_client=0
    timeout 30 wine "$@" </dev/null >"$work/client.out" 2>"$work/drivers.log"
  else
    timeout 30 wine "$@" </dev/null >"$work/client.out" 2>>"$work/wine.log"
  fi
  status=$?
  out="$(tr -d '\r' <"$work/client.out")"
  echo "\$ $* -> $status" >>"$work/commands.log"
  printf '%s\n' "$out" >>"$work/commands.log"
  return $status
}

# expect_run WANT_STATUS WANT_OUTPUT_REGEX PROGRAM ARGS...
expect_run() {
  local want="$1" pattern="$2"
  shift 2
  w "$@"
  local status=$?
  [ "$status" = "$want" ] || fail "$*: exit $status, wanted $want: $out"
  grep -Eq -- "$pattern" <<<"$out" || fail "$*: output does not match /$pattern/: $out"
}

service_state() {
  w sc query "$1"
  awk '$1 == "STATE" { print $4 }' <<<"$out"
}

# The drivers share one load-order group, so that one winedevice.exe holds
# them all and each can call the others' devices; the gap driver goes first.
for name in korvel_gaps korvel_ipfilter korvel; do
  w sc create "$name" type= kernel start= demand group= korvel \
    binPath= "C:\\windows\\system32\\drivers\\$name.sys" || die "sc create $name: $out"
done
for name in korvel_gaps korvel_ipfilter korvel; do
  w sc start "$name"
  [ "$(service_state "$name")" = RUNNING ] || die "$name does not start: $out (drivers.log)"
done

w probe.exe gaps
echo "$out"
w probe.exe state
echo "$out"
w korvelctl.exe count
echo "$out"

echo "=== wine tier: $failures failure(s) in $((SECONDS - started)) s" >&2
[ $failures -eq 0 ]
