#!/bin/bash
# The live job: korvel as the firewall of a network namespace, judging real
# traffic through netfilter's queue.
#
# Two namespaces, a "client" (10.88.0.1) and a "server" (10.88.0.2), are
# joined by a veth pair. In the server, an iptables-nft rule queues every
# packet that arrives from the veth to queue 0, where `korvel serve --queue 0`
# judges it. The demo loads rules suited to these addresses, starts
# filtering, sends pings, TCP connects to an open, a closed and a denied
# port, and UDP, then prints what got through, the rules with their
# counters, the day file's lines and the queue's figures. Everything it
# made is removed on exit, also after a failure.
# Usage: scripts/live-demo.sh   (as root)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "live-demo: needs root (it makes network namespaces and a netfilter queue rule)" >&2
  exit 1
fi
if [ ! -e /proc/net/netfilter/nfnetlink_queue ] && ! modprobe nfnetlink_queue 2>/dev/null; then
  echo "live-demo: the kernel has no nfnetlink_queue module" >&2
  exit 1
fi
"$here/scripts/deps.sh" live
"$here/scripts/build.sh" none korvel >/dev/null
korvel="${KORVEL_BUILD_ROOT:-$here/build}/none/host/korvel"

client="korvel-demo-client-$$"
server="korvel-demo-server-$$"
work="$(mktemp -d /tmp/korvel-demo-XXXXXX)"
serve_pid=""
cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  # The veth pair and the queue rule go with their namespaces.
  ip netns del "$client" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

in_client() { ip netns exec "$client" "$@"; }
in_server() { ip netns exec "$server" "$@"; }

ip netns add "$client"
ip netns add "$server"
ip link add kvdemo0 netns "$client" type veth peer name kvdemo1 netns "$server"
ip -n "$client" addr add 10.88.0.1/24 dev kvdemo0
ip -n "$server" addr add 10.88.0.2/24 dev kvdemo1
for ns in "$client" "$server"; do ip -n "$ns" link set lo up; done
ip -n "$client" link set kvdemo0 up
ip -n "$server" link set kvdemo1 up
if_index="$(ip -n "$server" -o link show kvdemo1 | cut -d: -f1)"

# --queue-bypass: were korvel not running, traffic would pass unjudged.
in_server iptables -A INPUT -i kvdemo1 -j NFQUEUE --queue-num 0 --queue-bypass
echo "== the queue rule in the server's namespace:"
in_server iptables -S INPUT | sed 's/^/  /'

cat >"$work/rules.txt" <<EOF
# Every packet from the client, counted.
number=100 action=count
# Pings are counted and logged.
number=200 action=count log proto=icmp
# TCP to port 9090 is refused and logged; port 8080 is let in.
number=300 action=deny log proto=tcp dport=9090
number=310 action=accept proto=tcp dport=8080
# UDP to port 5353 is dropped, logged; other UDP passes.
number=400 action=deny log proto=udp dport=5353
EOF
echo "== rules (the server's veth is interface $if_index):"
sed 's/^/  /' "$work/rules.txt"

chmod 700 "$work"
# Started directly, not through a function, so that $! is serve itself.
ip netns exec "$server" "$korvel" serve --root "$work/root" --queue 0 \
  >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 200); do
  grep -q judging "$work/serve.out" 2>/dev/null && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.err" >&2; exit 1; }
  sleep 0.05
done
"$korvel" ctl --root "$work/root" --wait 5 load "$work/rules.txt"
"$korvel" ctl --root "$work/root" start

# Listeners in the server: TCP 8080 and 9090, UDP 5000 and 5353.
listen() {
  in_server python3 - "$@" <<'EOF' &
import socket, sys, time
kind, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", port))
if kind == "tcp":
    s.listen(8)
s.settimeout(seconds)
got = 0
try:
    while True:
        if kind == "tcp":
            c, _ = s.accept(); c.close()
        else:
            s.recv(64)
        got += 1
except OSError:
    pass
print(f"  server {kind} {port}: {got} received")
EOF
  listeners+=($!)
}
listeners=()
listen tcp 8080 3
listen tcp 9090 3
listen udp 5000 3
listen udp 5353 3
sleep 0.3

echo "== traffic from the client:"
if in_client ping -c 3 -i 0.2 -W 1 10.88.0.2 >/dev/null; then
  echo "  ping 10.88.0.2: answered"
else
  echo "  ping 10.88.0.2: no answer"
fi
in_client python3 - <<'EOF'
import socket
for port in (8080, 8081, 9090):
    s = socket.socket()
    s.settimeout(1.0)
    try:
        s.connect(("10.88.0.2", port)); what = "connected"
    except ConnectionRefusedError:
        what = "refused (reached the host, nothing listens)"
    except OSError:
        what = "no answer (dropped)"
    print(f"  tcp 10.88.0.2:{port}: {what}")
    s.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for port in (5000, 5353):
    for _ in range(3):
        u.sendto(b"korvel", ("10.88.0.2", port))
    print(f"  udp 10.88.0.2:{port}: 3 sent")
EOF
wait "${listeners[@]}" 2>/dev/null || true

echo "== rules with their counters:"
"$korvel" ctl --root "$work/root" list | sed 's/^/  /'
"$korvel" ctl --root "$work/root" stop
kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
echo "== the day file:"
cat "$work"/root/SystemRoot/security/logs/*.log | sed 's/^/  /'
echo "== the queue's figures, and serve's exit status $status:"
grep 'queue 0:' "$work/serve.err" | tail -1 | sed 's/^korvel serve: /  /'
exit "$status"
