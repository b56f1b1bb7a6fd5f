#!/bin/bash
# The live benchmark: packets per second delivered over veth between two
# network namespaces, 36-byte UDP from a sendmmsg sender on one core,
# through: no queue; a bare accept loop on one queue; korvel serve --queue
# with 10, 1,000 and 10,000 miss rules on 1 and 4 queues; and nftables
# holding the same rules natively, as a linear chain and as a set. Also the
# ping RTT with and without the queue, korvel's CPU per packet and the
# sender's loss. Needs root; removes its namespaces on exit.
# Usage: bench/live_bench.sh [SECONDS per run, default 3]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${KORVEL_BUILD_ROOT:-$here/build}/none"
seconds="${1:-3}"
[ "$(id -u)" -eq 0 ] || { echo "live_bench: needs root" >&2; exit 1; }
cmake -S "$here" -B "$build" -DKORVEL_SANITIZE=none >/dev/null
cmake --build "$build" -j 8 --target korvel udp_flood queue_accept >/dev/null
korvel="$build/host/korvel"
flood="$build/bench/udp_flood"
accept="$build/bench/queue_accept"

tx="korvel-bench-tx-$$"
rx="korvel-bench-rx-$$"
work="$(mktemp -d /tmp/korvel-bench-XXXXXX)"
chmod 700 "$work"
server=""
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  ip netns del "$tx" 2>/dev/null || true
  ip netns del "$rx" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$tx"
ip netns add "$rx"
ip link add kvb0 netns "$tx" type veth peer name kvb1 netns "$rx"
for s in $(seq 10 25); do ip -n "$tx" addr add "10.66.0.$s/24" dev kvb0; done
ip -n "$rx" addr add 10.66.0.2/24 dev kvb1
ip -n "$tx" link set kvb0 up
ip -n "$rx" link set kvb1 up
ip -n "$rx" link set lo up

# N rules that no benchmark packet matches: UDP from addresses in 10.200/16.
miss_rules() {
  python3 - "$1" <<'EOF'
import sys
for i in range(int(sys.argv[1])):
    print(f"number={i + 1} action=deny proto=udp src=10.200.{i // 250}.{i % 250 + 1} dport=9")
EOF
}
nft_chain() {
  python3 - "$1" "$2" <<'EOF'
import sys
n, form = int(sys.argv[1]), sys.argv[2]
print("table ip bench {")
if form == "set":
    print("  set miss { type ipv4_addr; elements = {")
    print(",\n".join(f"    10.200.{i // 250}.{i % 250 + 1}" for i in range(n)))
    print("  } }")
print("  chain input { type filter hook input priority 0; policy accept;")
if form == "set":
    print("    ip saddr @miss udp dport 9 drop")
else:
    for i in range(n):
        print(f"    ip saddr 10.200.{i // 250}.{i % 250 + 1} udp dport 9 drop")
print("  }\n}")
EOF
}

# One run: sink in rx, sender in tx with SOURCES addresses, at full speed
# or at RATE packets per second; prints "sent received".
measure() {
  local sources="$1"
  # The sink waits out what is still queued when the sender ends; rates
  # are over the sender's time.
  ip netns exec "$rx" "$flood" sink 5000 "$((seconds + 2))" >"$work/sink" &
  local sink=$!
  sleep 0.2
  ip netns exec "$tx" "$flood" send 10.66.0.2 5000 "$seconds" "$sources" ${2:-} >"$work/sent"
  wait "$sink"
  echo "$(cut -d' ' -f2 "$work/sent") $(cut -d' ' -f2 "$work/sink")"
}

# The same with four senders at once, each from four of the sixteen
# addresses, so that the sending side's kernel work spreads over cores.
measure4() {
  ip netns exec "$rx" "$flood" sink 5000 "$((seconds + 2))" >"$work/sink" &
  local sink=$! pids=() i
  sleep 0.2
  for i in 0 1 2 3; do
    ip netns exec "$tx" "$flood" send 10.66.0.2 5000 "$seconds" \
      "$((10 + 4 * i))-$((13 + 4 * i))" >"$work/sent$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  wait "$sink"
  echo "$(cat "$work"/sent? | awk '{n += $2} END {print n}') $(cut -d' ' -f2 "$work/sink")"
}

report() {  # label, "sent received", [extra]
  local label="$1" sent="${2% *}" got="${2#* }"
  python3 - "$label" "$sent" "$got" "$seconds" "${3:-}" <<'EOF'
import sys
label, sent, got, seconds, extra = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
loss = 100.0 * (sent - got) / sent if sent else 0.0
print(f"| {label} | {sent / seconds / 1000:.0f}k | {got / seconds / 1000:.0f}k | {loss:.1f}% | {extra} |")
EOF
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# CPU per delivered packet between two cpu_ticks readings.
per_packet() {
  python3 -c "print(f'{($2 - $1) / 100 / max(${3#* }, 1) * 1e9:.0f} ns CPU/packet')"
}
stop_server() {
  kill -TERM "$server"
  wait "$server" || true
  server=""
}

queue_rule() {  # queues: "0" or "0:3"; the pings are queued too
  ip netns exec "$rx" iptables -F INPUT
  if [ "$1" = 0 ]; then
    ip netns exec "$rx" iptables -A INPUT -i kvb1 -j NFQUEUE --queue-num 0
  else
    ip netns exec "$rx" iptables -A INPUT -i kvb1 -j NFQUEUE --queue-balance "$1"
  fi
}

ping_rtt() {
  ip netns exec "$tx" ping -q -c 200 -i 0.002 -I 10.66.0.10 10.66.0.2 |
    awk -F/ '/^rtt/ {print $5 " ms"}'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo
echo "| path | sent | delivered | loss | notes |"
echo "|---|---|---|---|---|"
report "no queue, no rules" "$(measure 16)"
report "no queue, no rules, 4 senders" "$(measure4)"

rtt_plain="$(ping_rtt)"

queue_rule 0
ip netns exec "$rx" "$accept" 0 >"$work/accept" &
server=$!
sleep 0.3
before="$(cpu_ticks "$server")"
result="$(measure 16)"
after="$(cpu_ticks "$server")"
report "bare accept loop, 1 queue" "$result" "$(per_packet "$before" "$after" "$result")"
ceiling="${result#* }"
stop_server
ip netns exec "$rx" "$accept" 0 >"$work/accept" &
server=$!
sleep 0.3
result="$(measure4)"
stop_server
report "bare accept loop, 1 queue, 4 senders" "$result" "$(grep accepted "$work/accept")"

# korvel on RANGE with the rules of $work/rules.txt.
start_korvel() {
  rm -rf "$work/root"
  ip netns exec "$rx" "$korvel" serve --root "$work/root" --queue "$1" \
    >"$work/serve.out" 2>"$work/serve.err" &
  server=$!
  "$korvel" ctl --root "$work/root" --wait 10 load "$work/rules.txt" >/dev/null
  "$korvel" ctl --root "$work/root" start
}
# How many packets the stopped korvel judged: failing open, a full queue
# lets packets pass unjudged.
judged() {
  echo "judged $(awk '/judged/ {n += $6} END {print n + 0}' "$work/serve.err")"
}

for queues in 1 4; do
  if [ "$queues" = 1 ]; then queue_rule 0; range=0; else queue_rule 0:3; range=0-3; fi
  for n in 10 1000 10000; do
    miss_rules "$n" >"$work/rules.txt"
    start_korvel "$range"
    before="$(cpu_ticks "$server")"
    result="$(measure 16)"
    after="$(cpu_ticks "$server")"
    notes="$(per_packet "$before" "$after" "$result")"
    if [ "$queues" = 1 ] && [ "$n" = 10 ]; then
      notes="$notes; ping RTT $(ping_rtt) (without the queue $rtt_plain)"
    fi
    stop_server
    report "korvel, $n miss rules, $queues queue(s)" "$result" "$notes; $(judged)"
    # Four senders outrun one queue, so the queue, not the sender, sets
    # what is judged: the figure to hold against the bare loop's.
    start_korvel "$range"
    result="$(measure4)"
    stop_server
    report "korvel, $n miss rules, $queues queue(s), 4 senders" "$result" "$(judged)"
    if [ "$n" = 10000 ] && [ "$queues" = 1 ]; then
      # Half the bare loop's ceiling, paced: nothing should be lost.
      rate="$(python3 -c "print(int($ceiling / $seconds / 2))")"
      start_korvel "$range"
      result="$(measure 16 "$rate")"
      stop_server
      report "korvel, $n miss rules, 1 queue, paced at $rate pps" "$result" "$(judged)"
    fi
  done
done
ip netns exec "$rx" iptables -F INPUT

for n in 10 1000 10000; do
  nft_chain "$n" linear >"$work/nft"
  ip netns exec "$rx" nft -f "$work/nft"
  report "nftables, $n miss rules, linear chain" "$(measure 16)"
  ip netns exec "$rx" nft delete table ip bench
done
nft_chain 10000 set >"$work/nft"
ip netns exec "$rx" nft -f "$work/nft"
report "nftables, one rule on a set of 10,000" "$(measure 16)"
ip netns exec "$rx" nft delete table ip bench
