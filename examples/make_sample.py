#!/usr/bin/python3
"""Writes examples/sample.pcap, the capture that `korvel run` replays.

A minute and a quarter of a small Windows XP machine's traffic, seen
as Linux captures it: cooked v2 headers (link type 276) that carry the
interface index and the direction of every packet. The machine has two
interfaces:

  1  192.168.1.10, towards the internet through 192.168.1.1 (also its DNS
     resolver);
  2  10.0.0.10, on the lab net 10.0.0.0/24 with 10.0.0.5 and 10.0.0.7.

It browses the web over HTTP and HTTPS, resolves names, pings, runs a
traceroute probe, takes an SSH login from the lab and its NetBIOS chatter,
and is port-scanned from outside, including a source-routed probe. Every
value comes from this script or its seeded generator, and time starts at
2004-03-07 14:05:09 UTC, so the file is the same byte for byte on every run.

Run with Debian's python3-scapy:  examples/make_sample.py [OUTPUT]
"""
import calendar
import os
import random
import sys

from scapy.layers.dns import DNS, DNSQR, DNSRR
from scapy.layers.inet import ICMP, IP, TCP, UDP, IPOption_LSRR, IPOption_RR
from scapy.layers.netbios import NBNSHeader, NBNSQueryRequest, NBNSRegistrationRequest
from scapy.packet import Raw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from packet_builder import LINKTYPE_LINUX_SLL2, pcap, sll2_header  # noqa: E402

PACKET_HOST, PACKET_BROADCAST, PACKET_OUTGOING = 0, 1, 4

START_US = calendar.timegm((2004, 3, 7, 14, 5, 9)) * 1_000_000

HOST_WAN, HOST_LAB = "192.168.1.10", "10.0.0.10"
GATEWAY = "192.168.1.1"
LAB_A, LAB_B = "10.0.0.5", "10.0.0.7"
WEB, SECURE = "198.51.100.80", "203.0.113.25"
SCANNER = "203.0.113.66"

MACS = {
    HOST_WAN: "00:0c:29:4b:7e:01",
    HOST_LAB: "00:0c:29:4b:7e:02",
    GATEWAY: "00:50:56:c0:00:01",
    LAB_A: "00:11:43:2a:9c:05",
    LAB_B: "00:0d:56:71:e3:07",
}

rng = random.Random(20040307)
frames = []  # (microseconds since START, interface index, packet type, mac, IP bytes)
ip_ids = {}


def next_ip_id(src):
    if src not in ip_ids:
        ip_ids[src] = rng.randrange(0x1000, 0xF000)
    ip_ids[src] = (ip_ids[src] + 1) & 0xFFFF
    return ip_ids[src]


def ttl_of(src):
    # Windows sends with 128, the lab's Linux boxes with 64; the rest
    # arrives some hops away.
    if src in (HOST_WAN, HOST_LAB):
        return 128
    if src in (LAB_A, LAB_B, GATEWAY):
        return 64
    return 64 - 12


def emit(t_us, ip):
    """Puts one IP packet on the wire at t_us, on the interface and in the
    direction that its addresses give."""
    if ip.id == 1:
        ip.id = next_ip_id(ip.src)
    if ip.ttl == 64:
        ip.ttl = ttl_of(ip.src)
    data = bytes(ip)
    local = ip.src in (HOST_WAN, HOST_LAB)
    peer = ip.dst if local else ip.src
    ifindex = 2 if peer.startswith("10.0.0.") else 1
    if local:
        kind, mac = PACKET_OUTGOING, MACS[HOST_LAB if ifindex == 2 else HOST_WAN]
    else:
        broadcast = ip.dst.endswith(".255")
        kind = PACKET_BROADCAST if broadcast else PACKET_HOST
        mac = MACS.get(ip.src, MACS[GATEWAY])
    frames.append((t_us, ifindex, kind, mac, data))


def write_pcap(path):
    frames.sort(key=lambda f: f[0])
    records = []
    for t_us, ifindex, kind, mac, data in frames:
        address = bytes(int(b, 16) for b in mac.split(":"))
        t = START_US + t_us
        records.append((t // 1_000_000, t % 1_000_000, sll2_header(ifindex, kind, address) + data))
    with open(path, "wb") as out:
        out.write(pcap(LINKTYPE_LINUX_SLL2, records, snaplen=262144))


def text(n):
    words = ["korvel", "filter", "packet", "rule", "count", "log", "accept", "deny", "skip"]
    s = " ".join(rng.choice(words) for _ in range(n // 4 + 1))
    return s[:n].encode()


def noise(n):
    return bytes(rng.randrange(256) for _ in range(n))


# --- TCP -------------------------------------------------------------------


class Side:
    def __init__(self, addr, port, options, mss, window):
        self.addr, self.port, self.window = addr, port, window
        self.seq = rng.randrange(1 << 32)
        self.ts = rng.randrange(1 << 24)
        self.options, self.mss = options, mss
        self.peer_ts = 0


def windows_syn_options(mss):
    return [("MSS", mss), ("NOP", None), ("WScale", 0), ("NOP", None), ("NOP", None),
            ("Timestamp", (0, 0)), ("NOP", None), ("NOP", None), ("SAckOK", b"")]


def linux_syn_options(mss):
    return [("MSS", mss), ("SAckOK", b""), ("Timestamp", (0, 0)), ("NOP", None), ("WScale", 7)]


def ts_option(side):
    return [("NOP", None), ("NOP", None), ("Timestamp", (side.ts, side.peer_ts))]


class Connection:
    """One TCP connection, both ends with timestamps; segments are emitted
    as the capture on this machine sees them."""

    def __init__(self, t_us, client, server, rtt_us):
        self.t, self.c, self.s, self.rtt = t_us, client, server, rtt_us

    def send(self, frm, to, flags, payload=b"", options=None, lost=False, ack=None):
        frm.ts += 1 + self.rtt // 10_000
        if options is None:
            options = ts_option(frm)
        ip = IP(src=frm.addr, dst=to.addr, flags="DF") / TCP(
            sport=frm.port, dport=to.port, seq=frm.seq,
            ack=(to.seq if ack is None else ack) if "A" in flags else 0,
            flags=flags, window=frm.window, options=options)
        if payload:
            ip = ip / Raw(payload)
        if not lost:
            emit(self.t, ip)
        to.peer_ts = frm.ts
        frm.seq = (frm.seq + len(payload) + (1 if ("S" in flags or "F" in flags) else 0)) % (1 << 32)

    def step(self, fraction=1.0):
        self.t += int(self.rtt * fraction) + rng.randrange(50, 400)

    def open(self):
        syn = [(k, (self.c.ts, 0)) if k == "Timestamp" else (k, v) for k, v in self.c.options]
        self.send(self.c, self.s, "S", options=syn)
        self.step()
        synack = [(k, (self.s.ts, self.c.ts)) if k == "Timestamp" else (k, v) for k, v in self.s.options]
        self.send(self.s, self.c, "SA", options=synack)
        self.step(0.02)
        self.send(self.c, self.s, "A")

    def request(self, payload):
        self.step(0.05)
        self.send(self.c, self.s, "PA", payload)

    def respond(self, payload, lose=None):
        """The server's answer in MSS-sized segments; segment number lose is
        dropped on the way and comes back after a SACK."""
        self.step()
        size = self.s.mss - 12
        chunks = [payload[i:i + size] for i in range(0, len(payload), size)]
        held = None
        for n, chunk in enumerate(chunks):
            flags = "PA" if n == len(chunks) - 1 else "A"
            if n == lose:
                held = (self.s.seq, chunk)
                self.send(self.s, self.c, flags, chunk, lost=True)
                continue
            self.send(self.s, self.c, flags, chunk)
            self.step(0.01)
            if held:
                start, data = held
                sack_left = self.s.seq - len(chunk)
                self.t += 120
                self.send(self.c, self.s, "A", options=[
                    ("NOP", None), ("NOP", None), ("Timestamp", (self.c.ts + 1, self.c.peer_ts)),
                    ("NOP", None), ("NOP", None), ("SAck", (sack_left % (1 << 32), self.s.seq))],
                    ack=start)
                self.step()
                resend_seq, self.s.seq = self.s.seq, start
                self.send(self.s, self.c, "A", data)
                self.s.seq = resend_seq
                held = None
            if n % 2 == 1 or n == len(chunks) - 1:
                self.t += 150
                self.send(self.c, self.s, "A")

    def close(self):
        self.step(0.1)
        self.send(self.c, self.s, "FA")
        self.step()
        self.send(self.s, self.c, "FA")
        self.step(0.02)
        self.send(self.c, self.s, "A")


def connection(t_us, client, cport, server, sport, rtt_us, client_os, server_os):
    opts = {"windows": windows_syn_options, "linux": linux_syn_options}
    windows = {"windows": 64240, "linux": 5840}
    c = Side(client, cport, opts[client_os](1460), 1460, windows[client_os])
    s = Side(server, sport, opts[server_os](1460), 1460, windows[server_os])
    return Connection(t_us, c, s, rtt_us)


# --- The session -------------------------------------------------------------

def dns(t_us, name, qid, sport, answer, rtt_us=9_000):
    q = IP(src=HOST_WAN, dst=GATEWAY) / UDP(sport=sport, dport=53) / DNS(
        id=qid, rd=1, qd=DNSQR(qname=name))
    emit(t_us, q)
    if answer:
        a = DNS(id=qid, qr=1, rd=1, ra=1, qd=DNSQR(qname=name),
                an=DNSRR(rrname=name, ttl=3600, rdata=answer))
    else:
        a = DNS(id=qid, qr=1, rd=1, ra=1, rcode=3, qd=DNSQR(qname=name))
    emit(t_us + rtt_us, IP(src=GATEWAY, dst=HOST_WAN) / UDP(sport=53, dport=sport) / a)


def netbios(t_us, src, name, register, tries=3):
    for n in range(tries):
        trn = rng.randrange(0x8000, 0x9000)
        if register:
            nb = NBNSHeader(NAME_TRN_ID=trn, OPCODE=5, NM_FLAGS="B+RD", QDCOUNT=1, ARCOUNT=1) / \
                NBNSRegistrationRequest(QUESTION_NAME=name, NB_ADDRESS=src)
        else:
            nb = NBNSHeader(NAME_TRN_ID=trn, NM_FLAGS="B+RD", QDCOUNT=1) / \
                NBNSQueryRequest(QUESTION_NAME=name, SUFFIX="file server service")
        emit(t_us + n * 750_000, IP(src=src, dst="10.0.0.255") / UDP(sport=137, dport=137) / nb)


def ping(t_us, src, dst, count, payload, rtt_us, ident, options=(), reply_options=()):
    for n in range(count):
        req = IP(src=src, dst=dst, options=list(options)) / ICMP(type=8, id=ident, seq=n + 1) / payload
        emit(t_us + n * 1_000_000, req)
        rep = IP(src=dst, dst=src, options=list(reply_options)) / ICMP(type=0, id=ident, seq=n + 1) / payload
        emit(t_us + n * 1_000_000 + rtt_us, rep)


def icmp_error(t_us, src, dst, type_, code, original):
    quoted = bytes(original)[:28]
    emit(t_us, IP(src=src, dst=dst) / ICMP(type=type_, code=code) / Raw(quoted))


def build():
    s = 1_000_000
    windows_payload = b"abcdefghijklmnopqrstuvwabcdefghi"

    # The lab machines and this one announce themselves on the lab net.
    netbios(0, HOST_LAB, "KORVEL-HOST", register=True)
    netbios(int(0.4 * s), LAB_A, "LAB-A", register=True)
    netbios(int(2.6 * s), LAB_B, "WORKGROUP", register=False)

    # Browsing: look the names up, then fetch a page over HTTP, with one
    # segment lost and recovered through SACK.
    dns(int(4.2 * s), "www.example.com", 0x1a2b, 1029, WEB)
    dns(int(4.3 * s), "nosuch.example.com", 0x1a2c, 1030, None)
    web = connection(int(4.5 * s), HOST_WAN, 1031, WEB, 80, 42_000, "windows", "linux")
    web.open()
    web.request(b"GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n"
                b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
                b"Accept: */*\r\nConnection: close\r\n\r\n")
    web.respond(b"HTTP/1.1 200 OK\r\nServer: Apache/2.0.48\r\nContent-Type: text/html\r\n"
                b"Content-Length: 5400\r\n\r\n" + text(5400), lose=1)
    web.close()

    # HTTPS to a second server: opaque records.
    dns(int(9.0 * s), "secure.example.net", 0x1a2d, 1032, SECURE)
    tls = connection(int(9.1 * s), HOST_WAN, 1033, SECURE, 443, 61_000, "windows", "linux")
    tls.open()
    tls.request(b"\x16\x03\x01\x00\x5a" + noise(90))
    tls.respond(b"\x16\x03\x01\x0b\x20" + noise(2845))
    tls.request(b"\x17\x03\x01\x01\x10" + noise(272))
    tls.respond(b"\x17\x03\x01\x07\xd0" + noise(2000))
    tls.close()

    # Pings: the gateway from here, this machine from the lab.
    ping(int(14.0 * s), HOST_WAN, GATEWAY, 4, windows_payload, 700, 0x0200)
    ping(int(19.0 * s), LAB_A, HOST_LAB, 3, noise(56), 300, 0x3e11)

    # A lab machine pings with record route; the answer carries the option
    # back with this machine's address recorded.
    rr = [IPOption_RR(pointer=4, routers=["0.0.0.0"] * 9)]
    rr_back = [IPOption_RR(pointer=8, routers=[HOST_LAB] + ["0.0.0.0"] * 8)]
    ping(int(23.0 * s), LAB_A, HOST_LAB, 1, noise(56), 350, 0x3e12, options=rr, reply_options=rr_back)

    # Traceroute's first probe dies at the gateway; a probe into the lab
    # finds a closed port; a connection attempt finds no route.
    probe = IP(src=HOST_WAN, dst=WEB, ttl=1) / UDP(sport=1040, dport=33434) / Raw(b"\x00" * 12)
    emit(int(25.0 * s), probe)
    icmp_error(int(25.0 * s) + 800, GATEWAY, HOST_WAN, 11, 0, probe)
    probe = IP(src=HOST_LAB, dst=LAB_B) / UDP(sport=1041, dport=33435) / Raw(b"\x00" * 12)
    emit(int(25.5 * s), probe)
    icmp_error(int(25.5 * s) + 400, LAB_B, HOST_LAB, 3, 3, probe)
    lost = IP(src=HOST_WAN, dst="198.51.100.99", flags="DF") / TCP(
        sport=1042, dport=80, flags="S", seq=rng.randrange(1 << 32), window=64240,
        options=windows_syn_options(1460))
    emit(int(26.0 * s), lost)
    icmp_error(int(26.0 * s) + 2_000, GATEWAY, HOST_WAN, 3, 1, lost)

    # An SSH login from the lab.
    ssh = connection(int(30.0 * s), LAB_A, 40112, HOST_LAB, 22, 400, "linux", "windows")
    ssh.open()
    ssh.respond(b"SSH-2.0-OpenSSH_3.8.1p1\r\n")
    ssh.request(b"SSH-2.0-OpenSSH_3.6.1p2 Debian\r\n")
    ssh.request(noise(600))
    ssh.respond(noise(600))
    for _ in range(3):
        ssh.request(noise(48))
        ssh.respond(noise(48))
    ssh.close()

    # A port scan from outside: closed ports answer with a reset, the open
    # NetBIOS session port with SYN-ACK, which the scanner resets.
    t = int(40.0 * s)
    for port in (21, 23, 25, 80, 135, 139, 445, 1433, 3389):
        sport = rng.randrange(40000, 60000)
        seq = rng.randrange(1 << 32)
        syn = IP(src=SCANNER, dst=HOST_WAN) / TCP(sport=sport, dport=port, flags="S", seq=seq,
                                                  window=1024, options=[("MSS", 1460)])
        emit(t, syn)
        if port == 139:
            iss = rng.randrange(1 << 32)
            emit(t + 150, IP(src=HOST_WAN, dst=SCANNER, flags="DF") / TCP(
                sport=port, dport=sport, flags="SA", seq=iss, ack=seq + 1, window=64240,
                options=[("MSS", 1460)]))
            emit(t + 31_000, IP(src=SCANNER, dst=HOST_WAN) / TCP(
                sport=sport, dport=port, flags="R", seq=seq + 1, window=0))
        else:
            emit(t + 150, IP(src=HOST_WAN, dst=SCANNER) / TCP(
                sport=port, dport=sport, flags="RA", seq=0, ack=seq + 1, window=0))
        t += rng.randrange(20_000, 90_000)

    # The scanner tries a loose source route through a third party.
    lsrr = [IPOption_LSRR(routers=["198.51.100.1"])]
    emit(int(42.0 * s), IP(src=SCANNER, dst=HOST_WAN, options=lsrr) / ICMP(type=8, id=7, seq=1) /
         noise(24))

    # More name service chatter: a lookup storm of the lab's file server.
    for n in range(6):
        netbios(int((45.0 + 4 * n) * s), LAB_B if n % 2 else LAB_A, "FILESRV", register=False, tries=2)

    # Late lookups and a last short page.
    dns(int(70.0 * s), "www.example.com", 0x1a2e, 1050, WEB)
    dns(int(70.2 * s), "mail.example.org", 0x1a2f, 1051, "198.51.100.25")
    dns(int(70.4 * s), "update.example.com", 0x1a30, 1052, "198.51.100.81")
    late = connection(int(71.0 * s), HOST_WAN, 1053, WEB, 80, 41_000, "windows", "linux")
    late.open()
    late.request(b"GET /favicon.ico HTTP/1.1\r\nHost: www.example.com\r\n\r\n")
    late.respond(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    late.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample.pcap")
    build()
    write_pcap(path)
    print(f"{path}: {len(frames)} packets")


if __name__ == "__main__":
    main()
