"""packet_builder.py: IPv4 packets, link-layer headers, capture files and the host's
IP-stack frames, made byte by byte for the Python tools (the soak, the fuzz
seeds, the bundled example capture).

Addresses are four bytes (or four ints) in header order. Fields in network
order, except the capture files' and the frame's, which are little-endian.
Every field a call does not name is zero, but for the time to live of 64.
"""
import struct

PCAP_MAGIC = 0xA1B2C3D4  # microsecond times
PCAP_MAGIC_NANO = 0xA1B23C4D
LINKTYPE_ETHERNET, LINKTYPE_RAW, LINKTYPE_LINUX_SLL, LINKTYPE_IPV4, LINKTYPE_LINUX_SLL2 = (
    1, 101, 113, 228, 276)
ARPHRD_ETHER = 1
ETH_P_IP = 0x0800


def addr(dotted):
    return bytes(int(p) for p in dotted.split("."))


def checksum(data):
    """The internet checksum of data."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def padded(options):
    return options + b"\0" * (-len(options) % 4)


def ipv4_header(protocol, src, dst, total, options=b"", ttl=64, with_checksum=False):
    """Options are padded to words and counted in the header length."""
    options = padded(options)
    header = (bytes([0x40 | (5 + len(options) // 4), 0]) +
              struct.pack("!HHHBBH", total, 0, 0, ttl, protocol, 0) + bytes(src) + bytes(dst) +
              options)
    if with_checksum:
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header


def ipv4_packet(protocol, src, dst, transport, options=b"", with_checksum=True):
    """A whole packet, its total length that of header and transport."""
    total = 20 + len(padded(options)) + len(transport)
    return ipv4_header(protocol, src, dst, total, options, with_checksum=with_checksum) + transport


def udp(sport, dport, payload=b""):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload


def tcp(sport, dport, flags, options=b"", seq=1, window=8192, payload=b""):
    """Options are padded to words and counted in the data offset."""
    options = padded(options)
    doff = 5 + len(options) // 4
    return (struct.pack("!HHIIBBHHH", sport, dport, seq, 0, doff << 4, flags, window, 0, 0) +
            options + payload)


def icmp(type_, code=0, ident=1, seq=1, payload=b""):
    return struct.pack("!BBHHH", type_, code, 0, ident, seq) + payload


# --- Link-layer headers --------------------------------------------------------

def ethernet_header(dst, src, ethertype=ETH_P_IP, vlan=None):
    """dst and src: six bytes each; vlan: an 802.1Q tag's VLAN number."""
    tag = struct.pack(">HH", 0x8100, vlan) if vlan is not None else b""
    return bytes(dst) + bytes(src) + tag + struct.pack(">H", ethertype)


def sll_header(packet_type, address=b"\0" * 6, protocol=ETH_P_IP):
    """Linux cooked v1."""
    return struct.pack(">HHH8sH", packet_type, ARPHRD_ETHER, len(address), address, protocol)


def sll2_header(ifindex, packet_type, address=b"\0" * 6, protocol=ETH_P_IP):
    """Linux cooked v2."""
    return struct.pack(">HHIHBB8s", protocol, 0, ifindex, ARPHRD_ETHER, packet_type,
                       len(address), address)


# --- Capture files -------------------------------------------------------------

def pcap_header(link, snaplen=65535, magic=PCAP_MAGIC):
    return struct.pack("<IHHiIII", magic, 2, 4, 0, 0, snaplen, link)


def pcap_record(seconds, fraction, data):
    """fraction: microseconds, or nanoseconds under PCAP_MAGIC_NANO."""
    return struct.pack("<IIII", seconds, fraction, len(data), len(data)) + data


def pcap(link, records, snaplen=65535, magic=PCAP_MAGIC):
    """records: (seconds, fraction, data) each."""
    return pcap_header(link, snaplen, magic) + b"".join(pcap_record(*r) for r in records)


def pcapng(link, records, snaplen=65535):
    """One section, one interface with microsecond times, and an enhanced
    packet block for each of records: (time in microseconds, data)."""
    def block(kind, body):
        body = padded(body)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", link, 0, snaplen))
    for micros, data in records:
        out += block(6, struct.pack("<IIIII", 0, micros >> 32, micros & 0xFFFFFFFF, len(data),
                                    len(data)) + data)
    return out


# --- The host's IP-stack socket --------------------------------------------------

def ipstack_header(recv_if, send_if, length, time=0):
    """A frame's header: recv_if, send_if, length (u32 each), time (u64)."""
    return struct.pack("<IIIQ", recv_if, send_if, length, time)


def ipstack_frame(recv_if, send_if, packet, time=0):
    return ipstack_header(recv_if, send_if, len(packet), time) + packet
