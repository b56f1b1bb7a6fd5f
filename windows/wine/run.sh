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

# value KEY: KEY's number in the last output's KEY=VALUE words.
value() { grep -o "\b$1=[0-9]*" <<<"$out" | head -1 | cut -d= -f2; }

# --- The patches, the device's DACL, the codes ---------------------------
w probe.exe gaps
[ "$(value images)" = 2 ] && [ "$(value patched)" = 20 ] && [ "$(value check_failures)" = 0 ] ||
  fail "the gap driver did not patch what it expects: $out"
# Wine keeps no security descriptor for a driver's device: the DACL that
# korvel sets is accepted and not kept, so this is reported, not failed.
w probe.exe security || echo "wine tier: note: Wine does not keep the device's DACL: $out" >&2
w probe.exe codes || fail "the control codes: $out"
expect_run 0 'ok=0 error=5' probe.exe pf-user

# --- korvelctl.exe's commands -----------------------------------------------
printf 'number=100 action=deny proto=tcp dport=23 log\nnumber=200 action=count proto=udp log\naction=accept proto=tcp\n' \
  >"$WINEPREFIX/drive_c/rules.txt"
printf 'action=deny dport=70000\n' >"$WINEPREFIX/drive_c/bad.txt"
expect_run 0 '^3 rules$' korvelctl.exe check 'C:\rules.txt'
expect_run 2 '' korvelctl.exe check 'C:\bad.txt'
expect_run 2 '' korvelctl.exe check 'C:\missing.txt'
expect_run 2 '' korvelctl.exe
expect_run 2 '' korvelctl.exe frobnicate
expect_run 2 '' korvelctl.exe delete x
expect_run 2 '' korvelctl.exe add action=sometimes
expect_run 2 '' korvelctl.exe count extra
expect_run 0 '^0$' korvelctl.exe count
expect_run 0 '^number=100 action=deny log proto=tcp dport=23$' korvelctl.exe load 'C:\rules.txt'
grep -q '^number=200 ' <<<"$out" && grep -q '^number=300 action=accept proto=tcp$' <<<"$out" ||
  fail "load does not print the stored rules with their numbers: $out"
expect_run 0 'number=90' korvelctl.exe add number=90 action=count proto=tcp dport=23
expect_run 0 'number=400' korvelctl.exe add action=count proto=icmp
expect_run 0 '^5$' korvelctl.exe count
expect_run 0 'number=100.*' korvelctl.exe list
[ "$(grep -c number= <<<"$out")" = 5 ] || fail "list does not print five rules: $out"
expect_run 0 '' korvelctl.exe delete 400
expect_run 0 '^4$' korvelctl.exe count
expect_run 0 '' korvelctl.exe zero 100
expect_run 0 '' korvelctl.exe zero

# --- Verdicts at the hook ---------------------------------------------------
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value unhooked)" = 1 ] || fail "a packet before the start code reached a hook: $out"
expect_run 0 '' korvelctl.exe start
w probe.exe state
[ "$(value hook)" = 1 ] && [ "$(value installs)" = 1 ] || fail "start did not install the hook: $out"
expect_run 0 '' korvelctl.exe start
w probe.exe state
[ "$(value busy)" = 1 ] && [ "$(value hook)" = 1 ] || fail "a second start was not refused as busy: $out"
# packet | calls forwarded dropped
verdicts=(
  'in tcp 10.0.0.1 10.0.0.2 1024 23|1 0 1'
  'out tcp 10.0.0.2 10.0.0.1 23 1024|1 1 0'
  'in udp 10.0.0.1 10.0.0.2 53 53|1 1 0'
  'in icmp 10.0.0.1 10.0.0.2 8 0|1 1 0'
  'in tcp 10.0.0.1 10.0.0.2 1024 23 cut=3|1 1 0'
  'in tcp 10.0.0.1 10.0.0.2 1024 23 cut=4|1 0 1'
  'in udp 10.0.0.1 10.0.0.2 53 53 cut=0|1 1 0'
)
for case in "${verdicts[@]}"; do
  packet="${case%%|*}"
  read -r calls forwarded dropped <<<"${case#*|}"
  # shellcheck disable=SC2086
  w probe.exe send $packet
  [ "$(value calls)" = "$calls" ] && [ "$(value forwarded)" = "$forwarded" ] &&
    [ "$(value dropped)" = "$dropped" ] && grep -q 'irql=2-2' <<<"$out" ||
    fail "packet '$packet': $out, wanted calls=$calls forwarded=$forwarded dropped=$dropped at DISPATCH_LEVEL"
done
w korvelctl.exe list
grep -Eq 'number=90 .*packets=2 bytes=80$' <<<"$out" && grep -Eq 'number=200 .*packets=2 ' <<<"$out" ||
  fail "the counters after the verdicts: $out"

# --- A storm from kernel threads while rules churn --------------------------
expect_run 0 '' korvelctl.exe zero
threads=6 rounds=3000
w probe.exe storm $threads $rounds in tcp 10.0.0.1 10.0.0.2 1024 23 || fail "the storm did not start: $out"
for i in 1 2 3 4 5 6; do
  w korvelctl.exe add number=50 action=count proto=udp || fail "churn add: $out"
  w korvelctl.exe add number=150 action=count proto=tcp sport=7 || fail "churn add: $out"
  w korvelctl.exe delete 50 || fail "churn delete: $out"
  w korvelctl.exe delete 150 || fail "churn delete: $out"
  w korvelctl.exe list >/dev/null || fail "churn list: $out"
done
w probe.exe storm-end
total=$((threads * rounds))
[ "$(value calls)" = $total ] && [ "$(value dropped)" = $total ] ||
  fail "the storm: $out, wanted $total calls, all dropped"
w korvelctl.exe list
grep -Eq "number=90 .*packets=$total bytes=$((total * 40))$" <<<"$out" ||
  fail "rule 90's counters after the storm are not exact: $out"

# --- Stop, unload with the hook installed, reload ---------------------------
expect_run 0 '' korvelctl.exe stop
w probe.exe state
[ "$(value hook)" = 0 ] || fail "stop left the hook installed: $out"
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value unhooked)" = 1 ] || fail "a packet after stop reached a hook: $out"
expect_run 0 '' korvelctl.exe start
w sc stop korvel
sleep 1
[ "$(service_state korvel)" = STOPPED ] || fail "korvel does not stop: $out"
w probe.exe state
[ "$(value hook)" = 0 ] || fail "unload left the hook installed: $out"
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value unhooked)" = 1 ] || fail "a packet after unload reached a hook: $out"
w sc start korvel
[ "$(service_state korvel)" = RUNNING ] || fail "korvel does not load again: $out"
expect_run 0 '^0$' korvelctl.exe count

# --- Start and stop without the IP Filter Driver ----------------------------
w sc stop korvel_ipfilter
sleep 1
[ "$(service_state korvel_ipfilter)" = STOPPED ] || fail "the stand-in does not stop: $out"
expect_run 0 '' korvelctl.exe start
expect_run 0 '' korvelctl.exe stop
w sc stop korvel
sleep 1

w probe.exe gaps
[ "$(value images)" = 3 ] && [ "$(value check_failures)" = 0 ] && [ "$(value violations)" = 0 ] ||
  fail "the gap driver's report: $out"
[ "$(value system_root_opens)" -gt 0 ] 2>/dev/null || fail "no log file was opened under \\SystemRoot: $out"
[ "$(value highest_irql)" = 2 ] || fail "no thread reached DISPATCH_LEVEL: $out"
if grep -aq 'Unhandled\|page fault' "$work/drivers.log" "$work/wine.log"; then
  fail "a fault in the driver host: $(grep -a 'Unhandled\|page fault' "$work/drivers.log" "$work/wine.log" | head -3)"
fi

# --- The day file -------------------------------------------------------------
day="$logs/korvel$(TZ="${TZ:-UTC}" date +%Y%m%d).log"
if [ ! -f "$day" ]; then
  fail "no day file: $(ls "$logs")"
else
  cp "$day" "$work/day.log"
  python3 "$here/windows/wine/check_day.py" "$work/day.log" $total || fail "the day file (day.log)"
fi

echo "=== wine tier: $failures failure(s) in $((SECONDS - started)) s" >&2
[ $failures -eq 0 ]
