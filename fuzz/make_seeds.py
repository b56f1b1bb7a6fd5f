#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/.

Each seed is a script in the byte layout that its target reads (see the
comment at the top of each *_fuzz.cpp). The seeds reach the main paths at
once, so that a short run starts deep: rules of every action, packets of
every protocol, options, short packets, every control code.
Usage: fuzz/make_seeds.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import packet_builder  # noqa: E402
from packet_builder import (LINKTYPE_ETHERNET, LINKTYPE_IPV4, LINKTYPE_LINUX_SLL,  # noqa: E402
                            LINKTYPE_LINUX_SLL2, LINKTYPE_RAW, PCAP_MAGIC, PCAP_MAGIC_NANO, addr, ethernet_header, icmp,
                            ipv4_header, pcapng, sll2_header, sll_header, tcp)

ACCEPT, COUNT, SKIPTO, DENY = 2, 3, 6, 0
RF_IN, RF_OUT, RF_RECV_IF, RF_LOG = 0x100, 0x200, 0x400, 0x1000
RF_SRC_RANGE, RF_DST_RANGE, RF_ICMP_TYPES, RF_SRC_MASK, RF_DST_MASK = (
    0x2000, 0x4000, 0x100000, 0x1000000, 0x2000000)
ANY_IF = 0xFF  # read as INVALID_PF_IF_INDEX


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


# --- verdict -----------------------------------------------------------------

def vrule(flags=ACCEPT, number=0, protocol=0, port_counts=0, ports=(), src=b"\0" * 4,
          dst=b"\0" * 4, smask=b"\0" * 4, dmask=b"\0" * 4, match_flags=0, ipopt=(0, 0),
          tcpopt=(0, 0), tcpflags=(0, 0), recv_if=0, send_if=0, skipto=0, limit=0,
          byte_count=0, icmp_types=None):
    area = struct.pack("<10H", *(list(ports) + [0] * (10 - len(ports))))
    if icmp_types is not None:
        words = [0, 0, 0, 0]
        for t in icmp_types:
            words[t // 32] |= 1 << (t % 32)
        area = struct.pack("<4I", *words) + b"\0" * 4
    return (struct.pack("<IHBB", flags, number, protocol, port_counts) + area + src + dst +
            smask + dmask + bytes([match_flags, *ipopt, *tcpopt, *tcpflags, recv_if, send_if]) +
            struct.pack("<HHH", skipto, limit, byte_count))


def ip_header(protocol, total, options=b"", src="10.0.0.1", dst="10.0.0.2"):
    return ipv4_header(protocol, addr(src), addr(dst), total, options)


def vpacket(header, transport, recv_if=1, send_if=ANY_IF):
    # The target reads the header's first byte, then the rest of the header.
    return bytes([recv_if, send_if]) + header + struct.pack("<H", len(transport)) + transport


def udp(sport, dport):
    """Eight zero bytes of payload."""
    return packet_builder.udp(sport, dport, b"\0" * 8)


def verdict_seeds():
    u = udp(1025, 53)
    write("verdict", "empty-table", bytes([0]) + vpacket(ip_header(17, 28), u))

    syn = tcp(40000, 80, 0x02, options=bytes([2, 4, 5, 0xB4]))
    write("verdict", "deny-tcp-port",
          bytes([1]) + vrule(DENY | RF_LOG, 100, 6, 0x10, ports=[80]) +
          vpacket(ip_header(6, 44), syn) + vpacket(ip_header(6, 44), syn[:3]))

    write("verdict", "count-limit",
          bytes([2]) + vrule(COUNT | RF_LOG, 100, 17, limit=100, byte_count=90) +
          vrule(ACCEPT | RF_LOG | RF_IN, 200, 17) +
          vpacket(ip_header(17, 28), u) * 3 + vpacket(ip_header(17, 28), u, 2, 3))

    lsrr = bytes([131, 7, 4]) + addr("10.0.0.9")
    write("verdict", "skipto-ipopts",
          bytes([3]) + vrule(SKIPTO | RF_LOG, 100, skipto=300) +
          vrule(DENY, 200) + vrule(DENY | RF_LOG, 300, ipopt=(0x01, 0x04)) +
          vpacket(ip_header(17, 32, lsrr), u) + vpacket(ip_header(17, 28), u))

    echo = icmp(8, 0)
    write("verdict", "icmp-types",
          bytes([1]) + vrule(DENY | RF_LOG | RF_ICMP_TYPES, 100, 1, icmp_types=[8, 127]) +
          vpacket(ip_header(1, 28), echo) + vpacket(ip_header(1, 21), echo[:1]) +
          vpacket(ip_header(1, 20), b""))

    # The option area ends in a kind without its length byte.
    last_kind = tcp(1, 2, 0x10, options=bytes([1, 1, 1, 3]))
    write("verdict", "tcp-options-flags",
          bytes([2]) + vrule(DENY | RF_LOG, 100, 6, tcpopt=(0x02, 0x04)) +
          vrule(ACCEPT | RF_LOG, 200, 6, match_flags=0x20, tcpflags=(0x02, 0x01)) +
          vpacket(ip_header(6, 44), last_kind) + vpacket(ip_header(6, 40), tcp(1, 2, 0x02)) +
          vpacket(ip_header(6, 33), tcp(1, 2, 0x12)[:13]))

    write("verdict", "port-pairs",
          bytes([1]) + vrule(ACCEPT | RF_LOG | RF_SRC_MASK | RF_DST_RANGE | RF_RECV_IF, 100, 0,
                             0x42, ports=[1024, 0xFC00, 100, 200, 53, 0], recv_if=1,
                             src=addr("10.0.0.0"), smask=addr("255.0.0.0")) +
          vpacket(ip_header(17, 28), udp(1500, 150)) + vpacket(ip_header(6, 40), tcp(1500, 53, 0)))

    # A later fragment: its first bytes are payload, not ports.
    frag = ip_header(17, 28)
    frag = frag[:6] + struct.pack(">H", 0x0010) + frag[8:]
    write("verdict", "fragment-proto",
          bytes([1]) + vrule(DENY | RF_LOG | RF_OUT, 100, 0) +
          vpacket(frag, b"\x00\x35abcd", 1, 2) +
          vpacket(ip_header(47, 24), b"gre!", 1, 2))


# --- index -------------------------------------------------------------------

def index_seeds():
    packet, add_op, delete_op, zero_op = 0, 5, 6, 7
    u = udp(1025, 53)

    def op_packet(header, transport, recv_if=1, send_if=ANY_IF):
        return bytes([packet]) + vpacket(header, transport, recv_if, send_if)

    # Prefixes of every length and port ranges, one rule each.
    rules = b""
    for i, length in enumerate([32, 24, 16, 8, 1, 0, 31, 20, 12, 28]):
        mask = (0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF if length else 0
        rules += vrule(DENY | RF_LOG | RF_DST_RANGE, 100 + 10 * i, 6, 0x20,
                       ports=[1000 + 100 * i, 1099 + 100 * i], dst=addr("10.0.0.2"),
                       dmask=struct.pack(">I", mask))
    rules += vrule(ACCEPT, 500, 17, 0x10, ports=[53])
    write("index", "prefixes-ranges",
          bytes([11]) + rules + op_packet(ip_header(6, 40), tcp(5, 1150, 0x10)) +
          op_packet(ip_header(6, 40, dst="10.0.1.2"), tcp(5, 1950, 0x10)) +
          op_packet(ip_header(17, 28), u) + op_packet(ip_header(1, 28), icmp(8, 0)))

    # Skip-to on a rule, between rules, past the end; an add behind the tail.
    rules = (vrule(SKIPTO | RF_LOG, 100, skipto=205) + vrule(COUNT | RF_LOG, 200) +
             vrule(COUNT, 210, 17) + vrule(SKIPTO, 220, skipto=65535) + vrule(DENY, 230, 6))
    write("index", "skipto-tail",
          bytes([5]) + rules + op_packet(ip_header(17, 28), u) +
          bytes([add_op]) + vrule(ACCEPT | RF_LOG, 60000, 17) +
          op_packet(ip_header(17, 28), u) + op_packet(ip_header(6, 40), tcp(1, 2, 0x10)))

    # A count rule that its limit widens: inverted source, an empty range.
    rules = (vrule(COUNT | RF_IN | RF_DST_RANGE | 0x40000, 100, 0, 0x20, ports=[2000, 1000],
                   src=addr("10.0.0.5"), smask=addr("255.255.255.255"), limit=30) +
             vrule(DENY, 200, 6, 0x10, ports=[22]))
    write("index", "count-limit-widened",
          bytes([2]) + rules + op_packet(ip_header(1, 28, src="10.0.0.9"), icmp(8, 0)) * 2 +
          op_packet(ip_header(6, 40, src="10.0.0.5"), tcp(5, 2000, 0x10)) +
          bytes([zero_op, 1, 100, 0]) +
          op_packet(ip_header(6, 40, src="10.0.0.5"), tcp(5, 1000, 0x10)))

    # Deletes and zeroes between packets, with masks and ICMP types.
    rules = (vrule(DENY | RF_SRC_MASK, 100, 17, 0x02, ports=[1024, 0xFC00]) +
             vrule(DENY | RF_ICMP_TYPES, 200, 1, icmp_types=[0, 8]) +
             vrule(ACCEPT | 0xF00 | RF_LOG, 300, recv_if=2))
    write("index", "churn",
          bytes([3]) + rules + op_packet(ip_header(17, 28), udp(1500, 9)) +
          bytes([delete_op]) + struct.pack("<H", 100) + op_packet(ip_header(17, 28), udp(1500, 9)) +
          op_packet(ip_header(1, 28), icmp(8, 0), 2, 3) + bytes([zero_op, 0]) +
          op_packet(ip_header(6, 40), tcp(1, 2, 0x02), 3, 2))


# --- control -----------------------------------------------------------------

START, STOP, ADD, DELETE, FLUSH, COUNT_CODE, LIST, ZERO, UNASSIGNED, DELETE_ANY = range(10)
LEN = {0: 0, 1: 1, 2: 2, 3: 3, 4: 4, 5: 5, 7: 6, 8: 7, 191: 8, 192: 9, 193: 10, 200: 11,
       383: 12, 384: 13, 385: 14, 576: 15, 4096: 16}
RW, RO, NONE = 0, 1, 2


def ctl(code, in_len=0, out_len=0, data=b"", handle=RW, op=0):
    return (bytes([op, handle, code, 0, LEN[in_len], LEN[out_len]]) +
            data[:min(in_len, 192)].ljust(min(in_len, 192), b"\0"))


def record(number=0, flags=ACCEPT, protocol=0, port_counts=0, ports=()):
    r = bytearray(192)
    struct.pack_into("<I", r, 4, flags)
    struct.pack_into("<HBB", r, 0x30, number, protocol, port_counts)
    struct.pack_into("<10H", r, 0x34, *(list(ports) + [0] * (10 - len(ports))))
    return bytes(r)


def cpacket(header, transport, recv_if=1, send_if=ANY_IF):
    data = header + transport
    return bytes([4, recv_if, send_if]) + struct.pack("<H", len(data)) + data


def num(n):
    return struct.pack("<I", n)


def control_seeds():
    u = udp(1025, 53)
    write("control", "life",
          bytes([0]) + ctl(START) + ctl(ADD, 192, 192, record(0, ACCEPT | RF_LOG, 17)) +
          ctl(ADD, 192, 192, record(50, COUNT)) + ctl(COUNT_CODE, 0, 4) +
          ctl(LIST, 0, 576) + cpacket(ip_header(17, 28), u) + ctl(ZERO, 4, 0, num(0)) +
          ctl(ZERO, 4, 0, num(50)) + ctl(DELETE, 4, 0, num(100)) + ctl(STOP) +
          cpacket(ip_header(17, 28), u) + ctl(FLUSH))

    write("control", "lengths",
          bytes([0]) + ctl(ADD, 191, 192, record(7)) + ctl(ADD, 193, 192, record(7)) +
          ctl(ADD, 192, 3, record(7)) + ctl(DELETE, 4, 0, num(7), RO) +
          ctl(DELETE, 8, 0, num(7)) + ctl(DELETE_ANY, 4, 0, num(7)) + ctl(UNASSIGNED) +
          ctl(COUNT_CODE, 0, 3) + ctl(LIST, 0, 383) + ctl(ZERO, 8, 0, num(7)) +
          ctl(DELETE, 4, 0, num(65536 + 7)))

    write("control", "pool-fail",
          bytes([0]) + bytes([6]) + ctl(ADD, 192, 192, record(300)) +
          ctl(ADD, 192, 192, record(0, port_counts=0x66)) + ctl(ADD, 192, 192, record(0)) +
          ctl(LIST, 0, 4096))

    write("control", "pending-hook",
          bytes([1]) + ctl(START) + ctl(ADD, 192, 192, record(0, DENY | RF_LOG)) +
          cpacket(ip_header(17, 28), u) + ctl(START) + ctl(STOP) + ctl(STOP))

    write("control", "no-log-dir",
          bytes([4]) + ctl(ADD, 192, 192, record(100)) + ctl(ZERO, 4, 0, num(100)) +
          ctl(START, handle=NONE) + cpacket(ip_header(17, 28), u) +
          bytes([5, 0, 0x81]) + ctl(FLUSH))

    write("control", "bad-packets",
          bytes([2]) + ctl(START) + cpacket(b"\x45\0\0\x10", b"") +
          cpacket(ip_header(17, 60), u) + cpacket(bytes([0x44]) + ip_header(17, 28)[1:], u))


# --- syntax ------------------------------------------------------------------

def syntax_seeds():
    write("syntax", "doc-rules",
          b"number=300 action=count log dir=in recv-if=2 proto=udp dst=10.0.0.255 dport=137 "
          b"limit=2K\n"
          b"number=200 action=deny log ipopts=+lsrr\n"
          b"action=skipto:500 via=3 src=!10.0.0.0/8\n"
          b"action=code:5 proto=tcp sport=1024&0xfc00,1000-2000,80 tcpflags=+syn,-ack "
          b"tcpopts=+mss,-sack established\n"
          b"action=accept proto=icmp icmp-types=0,8,127 # echo\n")
    write("syntax", "errors",
          b"action=deny log dport=70000\n"
          b"number=5 action=accept dir=in via=2\n"
          b"proto=tcp dport=80\r\n\t\n# only a comment\n")
    write("syntax", "raw", b"raw=" + (record(100, 0x80000003) .hex().encode()) + b"\n")
    write("syntax", "record-words", b"R" + record(100, ACCEPT | RF_LOG | RF_IN, 17, 0x21,
                                                     [53, 1000, 2000])[:0x48])
    write("syntax", "record-raw", b"R" + record(100, 0xFF, 6, 0xBB) + b"\x01")


# --- capture -----------------------------------------------------------------

LINKTYPE_IEEE802_11 = 105  # a link the reader does not take


def pcap(link, packets, magic=PCAP_MAGIC):
    """One packet a second from 2004-03-07 14:05:09 UTC, a millisecond later each time."""
    return packet_builder.pcap(
        link, [(1078668309 + i, 1000 * i, p) for i, p in enumerate(packets)], magic=magic)


def capture_seeds():
    u = ip_header(17, 36) + udp(1025, 53)
    t = ip_header(6, 44, src="10.0.0.9") + tcp(1, 80, 0x02, bytes([2, 4, 5, 0xB4]))
    dst, src = b"\x02" * 6, b"\x04" * 6
    write("capture", "raw", pcap(LINKTYPE_RAW, [u, t, b"\x60" + u[1:], u[:10]]))
    write("capture", "ethernet-vlan",
          pcap(LINKTYPE_ETHERNET, [ethernet_header(dst, src) + u,
                                   ethernet_header(dst, src, vlan=5) + t,
                                   ethernet_header(dst, src, 0x86DD) + u,
                                   ethernet_header(dst, src)[:12]]))
    write("capture", "cooked", pcap(LINKTYPE_LINUX_SLL, [sll_header(4) + u, sll_header(0) + t]))
    write("capture", "cooked2", pcap(LINKTYPE_LINUX_SLL2, [sll2_header(3, 4) + u]))
    write("capture", "ipv4-nanoseconds", pcap(LINKTYPE_IPV4, [u, t, b""], magic=PCAP_MAGIC_NANO))
    write("capture", "pcapng", pcapng(LINKTYPE_RAW, [(i, p) for i, p in enumerate([u, t])]))
    write("capture", "damaged", pcap(LINKTYPE_RAW, [u, t])[:-7])
    write("capture", "other-link", pcap(LINKTYPE_IEEE802_11, [u]))


if __name__ == "__main__":
    verdict_seeds()
    index_seeds()
    control_seeds()
    syntax_seeds()
    capture_seeds()
