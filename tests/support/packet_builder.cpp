// packet_builder.cpp: the bytes of test packets, frames and captures.
#include "tests/support/packet_builder.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace packet_builder {

namespace {

void put_u16(uint8_t* at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put_u32(uint8_t* at, uint32_t value)
{
    put_u16(at, static_cast<uint16_t>(value >> 16));
    put_u16(at + 2, static_cast<uint16_t>(value));
}

void pad_to_words(Bytes* bytes)
{
    while (bytes->size() % 4)
        bytes->push_back(0);
}

}  // namespace

uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                              static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
}

uint32_t address(const char* dotted)
{
    in_addr a{};
    if (inet_pton(AF_INET, dotted, &a) != 1)
        return 0;
    return a.s_addr;
}

Bytes ipv4_header(const Ipv4& ip, size_t transport_length)
{
    // Sized once and copied into: GCC 12 under ThreadSanitizer takes an
    // insert behind a 20-byte vector for an overrun (-Warray-bounds).
    Bytes h(20 + ip.options.size(), 0);
    std::copy(ip.options.begin(), ip.options.end(), h.begin() + 20);
    pad_to_words(&h);
    int words = ip.header_words >= 0 ? ip.header_words : static_cast<int>(h.size() / 4);
    h[0] = static_cast<uint8_t>(0x40 | words);
    size_t total = ip.total_length >= 0 ? static_cast<size_t>(ip.total_length)
                                        : h.size() + transport_length;
    set_total_length(h.data(), static_cast<uint16_t>(total));
    h[8] = ip.ttl;
    h[9] = ip.protocol;
    std::memcpy(&h[12], &ip.src, 4);
    std::memcpy(&h[16], &ip.dst, 4);
    return h;
}

void set_total_length(uint8_t* header, uint16_t total)
{
    put_u16(header + 2, total);
}

Bytes tcp_header(const Tcp& tcp)
{
    Bytes t(20 + tcp.options.size(), 0);
    std::copy(tcp.options.begin(), tcp.options.end(), t.begin() + 20);
    pad_to_words(&t);
    put_u16(&t[0], tcp.sport);
    put_u16(&t[2], tcp.dport);
    put_u32(&t[4], tcp.seq);
    int offset = tcp.data_offset >= 0 ? tcp.data_offset : static_cast<int>(t.size() / 4);
    t[12] = static_cast<uint8_t>(offset << 4);
    t[13] = tcp.flags;
    put_u16(&t[14], tcp.window);
    return t;
}

Bytes udp_header(uint16_t sport, uint16_t dport, uint16_t length)
{
    Bytes u(8, 0);
    put_u16(&u[0], sport);
    put_u16(&u[2], dport);
    put_u16(&u[4], length);
    return u;
}

Bytes icmp_header(uint8_t type, uint8_t code)
{
    return Bytes{type, code, 0, 0, 0, 0, 0, 0};
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Link-layer frames ---------------------------------------------------------

namespace {

const uint8_t HOST_MAC[6] = {0x00, 0x0c, 0x29, 0x4b, 0x7e, 0x01};
const uint8_t PEER_MAC[6] = {0x00, 0x50, 0x56, 0xc0, 0x00, 0x01};

}  // namespace

Bytes ethernet_frame(uint16_t ethertype, const Bytes& payload, bool vlan)
{
    Bytes f(HOST_MAC, HOST_MAC + 6);
    f.insert(f.end(), PEER_MAC, PEER_MAC + 6);
    if (vlan)
        f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    f.insert(f.end(), {static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype)});
    return join(std::move(f), payload);
}

Bytes sll_frame(uint16_t packet_type, uint16_t protocol, const Bytes& payload)
{
    Bytes f(16, 0);
    put_u16(&f[0], packet_type);
    put_u16(&f[2], 1);  // ARPHRD_ETHER
    put_u16(&f[4], 6);
    std::memcpy(&f[6], HOST_MAC, 6);
    put_u16(&f[14], protocol);
    return join(std::move(f), payload);
}

Bytes sll2_frame(uint16_t protocol, uint32_t interface_index, uint8_t packet_type,
                 const Bytes& payload)
{
    Bytes f(20, 0);
    put_u16(&f[0], protocol);
    put_u32(&f[4], interface_index);
    put_u16(&f[8], 1);  // ARPHRD_ETHER
    f[10] = packet_type;
    f[11] = 6;
    std::memcpy(&f[12], HOST_MAC, 6);
    return join(std::move(f), payload);
}

// --- Capture files -------------------------------------------------------------

void write_pcap(const std::filesystem::path& path, int link_type,
                const std::vector<CapturePacket>& packets)
{
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(link_type, 262144,
                                                        PCAP_TSTAMP_PRECISION_NANO);
    if (dead == nullptr)
        throw std::runtime_error("pcap_open_dead: link type " + std::to_string(link_type));
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) {
        std::string why = pcap_geterr(dead);
        pcap_close(dead);
        throw std::runtime_error(path.string() + ": " + why);
    }
    for (const CapturePacket& p : packets) {
        pcap_pkthdr header{};
        header.ts.tv_sec = p.seconds;
        header.ts.tv_usec = p.nanoseconds;
        header.caplen = static_cast<bpf_u_int32>(p.bytes.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, p.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

void write_pcapng(const std::filesystem::path& path, uint16_t link_type,
                  const std::vector<CapturePacket>& packets)
{
    Bytes out;
    auto u32 = [&](uint32_t v) {
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
    };
    auto u16 = [&](uint16_t v) {
        out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2);
    };
    // The blocks' words, a line for each part of a block.
    // clang-format off
    u32(0x0A0D0D0A); u32(28); u32(0x1A2B3C4D); u16(1); u16(0);
    u32(0xFFFFFFFF); u32(0xFFFFFFFF); u32(28);
    u32(1); u32(20); u16(link_type); u16(0); u32(262144); u32(20);
    for (const CapturePacket& p : packets) {
        uint32_t padded = static_cast<uint32_t>((p.bytes.size() + 3) & ~size_t{3});
        uint32_t length = 32 + padded;
        uint64_t micros = static_cast<uint64_t>(p.seconds) * 1000000u + p.nanoseconds / 1000u;
        u32(6); u32(length); u32(0);
        u32(static_cast<uint32_t>(micros >> 32)); u32(static_cast<uint32_t>(micros));
        u32(static_cast<uint32_t>(p.bytes.size())); u32(static_cast<uint32_t>(p.bytes.size()));
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        out.insert(out.end(), padded - p.bytes.size(), 0);
        u32(length);
    }
    // clang-format on
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file)
        throw std::runtime_error(path.string() + ": cannot write");
}

}  // namespace packet_builder
