// packet_builder.h: IPv4 packets, link-layer frames and capture files, made
// byte by byte for the tests and the benchmarks.
//
// Every field that a call does not name is zero, but for an IPv4 header's
// time to live of 64, so that what a case sets is all that it holds.
// Multi-byte fields are in network order, except an address word: that
// holds the address's four bytes in the order they stand in the header, as
// a rule record stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace packet_builder {

using Bytes = std::vector<uint8_t>;

uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d);
// Dotted quad; 0 when it is not one.
uint32_t address(const char* dotted);

// The options are padded with zeros to whole words. The header length
// counts them and the total length covers the header and the transport
// bytes, unless given.
struct Ipv4 {
    uint8_t protocol = 0;
    uint32_t src = 0;
    uint32_t dst = 0;
    Bytes options = {};
    int total_length = -1;
    int header_words = -1;
    uint8_t ttl = 64;
};

Bytes ipv4_header(const Ipv4& ip, size_t transport_length = 0);
// For a loop that varies one header in place.
void set_total_length(uint8_t* header, uint16_t total);

// The options are padded with zeros to whole words; the data offset counts
// them unless given.
struct Tcp {
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint8_t flags = 0;
    Bytes options = {};
    int data_offset = -1;
    uint32_t seq = 0;
    uint16_t window = 0;
};

Bytes tcp_header(const Tcp& tcp);
Bytes udp_header(uint16_t sport, uint16_t dport, uint16_t length = 0);
// The eight bytes of an ICMP header.
Bytes icmp_header(uint8_t type, uint8_t code = 0);

Bytes join(Bytes a, const Bytes& b);

// --- Link-layer frames ---------------------------------------------------------

// Between two fixed MAC addresses, with an 802.1Q tag for VLAN 5 if asked.
Bytes ethernet_frame(uint16_t ethertype, const Bytes& payload, bool vlan = false);
// Linux cooked v1 and v2, from a fixed MAC address.
Bytes sll_frame(uint16_t packet_type, uint16_t protocol, const Bytes& payload);
Bytes sll2_frame(uint16_t protocol, uint32_t interface_index, uint8_t packet_type,
                 const Bytes& payload);

// --- Capture files -------------------------------------------------------------

struct CapturePacket {
    Bytes bytes;
    int64_t seconds = 1078668309;  // 2004-03-07 14:05:09 UTC
    uint32_t nanoseconds = 0;
};

// pcap with nanosecond times, written by libpcap. Both throw
// std::runtime_error when the file cannot be written.
void write_pcap(const std::filesystem::path& path, int link_type,
                const std::vector<CapturePacket>& packets);
// pcapng (libpcap writes pcap only): one section, one interface with
// microsecond times, enhanced packet blocks.
void write_pcapng(const std::filesystem::path& path, uint16_t link_type,
                  const std::vector<CapturePacket>& packets);

}  // namespace packet_builder
