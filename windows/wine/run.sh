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
    timeout 30 wine "$@" </dev/null >"$work/client.out" 2>"$work/client.err"
  fi
  status=$?
  if [ -f "$work/client.err" ]; then
    tr -d '\r' <"$work/client.err" >"$work/client.lf"
    mv "$work/client.lf" "$work/client.err"
    cat "$work/client.err" >>"$work/wine.log"
  fi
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
# The stand-in takes the real IP Filter Driver's service name, which korvel
# depends on and korvelctl start asks about.
for name in korvel_gaps:korvel_gaps IpFilterDriver:korvel_ipfilter; do
  w sc create "${name%%:*}" type= kernel start= demand group= korvel \
    binPath= "C:\\windows\\system32\\drivers\\${name#*:}.sys" || die "sc create ${name%%:*}: $out"
done
for name in korvel_gaps IpFilterDriver; do
  w sc start "$name"
  [ "$(service_state "$name")" = RUNNING ] || die "$name does not start: $out (drivers.log)"
done

# --- korvel through its INF and install.cmd ---------------------------------
kit="$work/kit"
rm -rf "$kit"
mkdir -p "$kit"
cp "$here"/windows/install/korvel.inf "$here"/windows/install/*.cmd "$work/image/korvel.sys" \
  "$work/image/korvelctl.exe" "$kit/"
rm -f "$drivers/korvel.sys"
kit_inf="$(winepath -w "$kit/korvel.inf" 2>/dev/null)"
w rundll32 setupapi,InstallHinfSection DefaultInstall 132 "$kit_inf"
system32="$WINEPREFIX/drive_c/windows/system32"
for file in drivers/korvel.sys korvelctl.exe korvel-boot.cmd; do
  cmp -s "$kit/$(basename "$file")" "$system32/$file" || fail "the INF did not copy $file"
done
expect_run 0 'type=1 start=3 error_control=1 group= ' probe.exe service korvel
grep -q 'binary=C:.windows.system32.drivers.korvel.sys' <<<"$out" || fail "the INF's service binary: $out"
# Wine's setupapi writes no DependOnService for an AddService section's
# Dependencies line, and its service manager neither takes dependencies
# through ChangeServiceConfig nor starts them (tests/windows_inf.sh holds
# the INF's sections to what this cannot show). Its services.exe hosts
# drivers of one group in one process: the tier puts korvel in the test
# drivers' group before the service first starts.
grep -q 'depends=IpFilterDriver ' <<<"$out" &&
  echo "wine tier: note: this Wine's setupapi keeps the INF's Dependencies" >&2
expect_run 0 'group=korvel ' probe.exe service korvel korvel IpFilterDriver
expect_run 0 'installed and started' cmd /c "$(winepath -w "$kit/install.cmd")"
[ "$(service_state korvel)" = RUNNING ] || die "install.cmd did not start korvel: $out (drivers.log)"
# Installing over the service keeps what the INF does not name.
expect_run 0 'group=korvel ' probe.exe service korvel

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

# What korvelctl says without the device is what `korvel ctl` says, after
# its own name: the same lines, streams and exit status, from the same
# files by the same relative names. Each case: the words after the name.
host_korvel="${KORVEL_HOST_PROGRAM:-$(dirname "$work")/none/host/korvel}"
parity="$work/parity"
rm -rf "$parity"
mkdir -p "$parity/folder"
printf 'number=100 action=deny proto=tcp dport=23 log\n\n# two more\naction=count proto=udp\naction=accept\n' >"$parity/three.txt"
printf 'action=accept proto=tcp\n' >"$parity/one.txt"
printf 'action=deny dport=70000\nacton=deny\nnumber=5 action=count\x01 proto=tcp\n' >"$parity/bad.txt"
parity_cases=(
  '' 'frobnicate' 'strat' 'lsit' 'load' 'delete' 'delete x' 'zero 0x1G' 'count extra' 'zero 1 2'
  'add' 'add action=sometimes' 'add acton=deny' 'add # nothing' 'check three.txt' 'check one.txt'
  'check bad.txt' 'check missing.txt' 'check folder' 'load bad.txt' 'list --json --table'
  'list --frob'
)
if [ ! -x "$host_korvel" ]; then
  fail "no host korvel at $host_korvel to hold korvelctl to (KORVEL_HOST_PROGRAM, or build none first)"
else
  for case in "${parity_cases[@]}"; do
    # shellcheck disable=SC2086
    (cd "$parity" && KORVEL_ROOT="$parity/no-root" "$host_korvel" ctl $case >host.out 2>host.err)
    host_status=$?
    # shellcheck disable=SC2086
    (cd "$parity" && timeout 30 wine "$work/image/korvelctl.exe" $case </dev/null >tool.out 2>tool.err)
    tool_status=$?
    sed 's/korvel ctl/korvelctl/g' "$parity/host.out" >"$parity/want.out"
    sed 's/korvel ctl/korvelctl/g' "$parity/host.err" >"$parity/want.err"
    tr -d '\r' <"$parity/tool.out" >"$parity/got.out"
    # Only the tool's own lines: Wine may add its own to the stream.
    tr -d '\r' <"$parity/tool.err" | grep -a '^korvelctl: ' >"$parity/got.err" || true
    if [ "$host_status" != "$tool_status" ] || ! cmp -s "$parity/want.out" "$parity/got.out" ||
       ! cmp -s "$parity/want.err" "$parity/got.err"; then
      fail "korvelctl $case: exit $tool_status, korvel ctl $host_status; $(diff "$parity/want.out" "$parity/got.out"; diff "$parity/want.err" "$parity/got.err")"
    fi
  done
fi
expect_run 0 '^usage: korvelctl' korvelctl.exe --help
expect_run 0 '^usage: korvelctl' korvelctl.exe list --help
version=$(sed -n 's/^project(korvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
expect_run 0 "^korvelctl $version\$" korvelctl.exe --version

expect_run 0 '^0$' korvelctl.exe count
expect_run 0 '^3 rules added$' korvelctl.exe load 'C:\rules.txt'
expect_run 0 '^number=100 action=deny log proto=tcp dport=23 # packets=0 bytes=0 \(deny rules count nothing\)$' korvelctl.exe list
grep -q '^number=200 ' <<<"$out" && grep -q '^number=300 action=accept proto=tcp ' <<<"$out" ||
  fail "load did not store the rules with their numbers: $out"
expect_run 0 '^90$' korvelctl.exe add number=90 action=count proto=tcp dport=23
expect_run 0 '^400$' korvelctl.exe add action=count proto=icmp
expect_run 0 '^5$' korvelctl.exe count
expect_run 0 'number=100.*' korvelctl.exe list
[ "$(grep -c number= <<<"$out")" = 5 ] || fail "list does not print five rules: $out"
expect_run 0 '"schema": 1' korvelctl.exe list --json
python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); assert [r["number"] for r in d["rules"]] == [90,100,200,300,400]' <<<"$out" ||
  fail "list --json is not the five rules: $out"
expect_run 0 '' korvelctl.exe delete 400
expect_run 0 '^4$' korvelctl.exe count
expect_run 1 '' korvelctl.exe delete 400
grep -q '^korvelctl: delete: no rule is numbered 400$' "$work/client.err" || fail "delete of no rule: $(cat "$work/client.err")"
expect_run 0 '' korvelctl.exe zero 100
expect_run 0 '' korvelctl.exe zero
# A refused rule (port counts past the ten entries, which only raw= can
# write) stops a load, which says how many went in.
refused_raw=$(python3 -c 'b = bytearray(192); b[0x30:0x32] = (1100).to_bytes(2, "little"); b[0x33] = 0xBB; print(b.hex())')
printf 'number=1000 action=count\nraw=%s\nnumber=1200 action=count\n' "$refused_raw" >"$WINEPREFIX/drive_c/refused.txt"
expect_run 1 '' korvelctl.exe load 'C:\refused.txt'
grep -q '^korvelctl: C:.refused.txt: line 2: the driver refused the rule: add: error [0-9]* .*; 1 of 3 rules added$' "$work/client.err" ||
  fail "a refused load does not say how many rules went in: $(cat "$work/client.err")"
expect_run 0 '' korvelctl.exe delete 1000
# Numbering that wraps past 65535 is told of, and the listing it leaves.
expect_run 0 '^65500$' korvelctl.exe add number=65500 action=count proto=udp
expect_run 0 '^64$' korvelctl.exe add action=count proto=udp
grep -q '^korvelctl: warning: automatic numbering wrapped past 65535: the rule is number 64, behind rule 65500, ' "$work/client.err" ||
  fail "add does not warn of the wrap: $(cat "$work/client.err")"
expect_run 0 '' korvelctl.exe list
grep -q '^korvelctl: warning: rule 64 follows rule 65500: the list is not in ascending order' "$work/client.err" ||
  fail "list does not warn that it is out of order: $(cat "$work/client.err")"
expect_run 0 '' korvelctl.exe delete 65500
expect_run 0 '' korvelctl.exe delete 64

# --- Verdicts at the hook ---------------------------------------------------
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value unhooked)" = 1 ] || fail "a packet before the start code reached a hook: $out"
expect_run 0 '' korvelctl.exe start
[ -s "$work/client.err" ] && fail "start with IpFilterDriver running warns: $(cat "$work/client.err")"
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
expect_run 1 '' korvelctl.exe count
grep -q '^korvelctl: the korvel service is not started: `sc query korvel` shows its state' "$work/client.err" ||
  fail "no device, and no hint that the service is not started: $(cat "$work/client.err")"
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value unhooked)" = 1 ] || fail "a packet after unload reached a hook: $out"
w sc start korvel
[ "$(service_state korvel)" = RUNNING ] || fail "korvel does not load again: $out"
expect_run 0 '^0$' korvelctl.exe count

# --- Start and stop without the IP Filter Driver ----------------------------
# On Windows korvel's dependency keeps it from being stopped while korvel
# runs; Wine's service manager holds no dependency (above).
w sc stop IpFilterDriver
sleep 1
[ "$(service_state IpFilterDriver)" = STOPPED ] || fail "the stand-in does not stop: $out"
expect_run 0 '' korvelctl.exe start
grep -q '^korvelctl: warning: the IP Filter Driver service (IpFilterDriver) is not running' "$work/client.err" ||
  fail "start does not warn that IpFilterDriver is stopped: $(cat "$work/client.err")"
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

# --- Rules at boot, then removal ---------------------------------------------
# korvel-boot.cmd, as a startup script runs it, from the path the INF gave it.
mkdir -p "$WINEPREFIX/drive_c/windows/korvel"
printf 'number=100 action=deny proto=tcp dport=23\n' >"$WINEPREFIX/drive_c/windows/korvel/rules.txt"
# Windows starts IpFilterDriver for korvel's sake; Wine does not.
w sc start IpFilterDriver
w cmd /c korvel-boot.cmd || fail "korvel-boot.cmd: exit $?: $out $(cat "$work/client.err")"
[ "$(service_state korvel)" = RUNNING ] || fail "korvel-boot.cmd did not start korvel: $out"
expect_run 0 '^number=100 action=deny proto=tcp dport=23 ' korvelctl.exe list
w probe.exe send in tcp 10.0.0.1 10.0.0.2 1024 23
[ "$(value dropped)" = 1 ] || fail "the boot script's rules are not in force: $out"
w cmd /c korvel-boot.cmd || fail "korvel-boot.cmd run twice: exit $?: $out"
expect_run 0 '^1$' korvelctl.exe count
# uninstall.cmd the way a stock Windows 2000 runs it, with net.exe.
export KORVEL_SERVICE_TOOL=net
expect_run 0 'korvel is removed' cmd /c "$(winepath -w "$kit/uninstall.cmd")"
unset KORVEL_SERVICE_TOOL
w sc query korvel
grep -q 'RUNNING\|STOPPED' <<<"$out" && fail "uninstall.cmd left the service: $out"
for file in drivers/korvel.sys korvelctl.exe korvel-boot.cmd; do
  [ -e "$system32/$file" ] && fail "uninstall.cmd left $file"
done

echo "=== wine tier: $failures failure(s) in $((SECONDS - started)) s" >&2
[ $failures -eq 0 ]
