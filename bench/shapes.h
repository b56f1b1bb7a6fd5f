// shapes.h: rule tables in the shapes that real rule sets have, and the
// traffic that meets them.
//
// Each table comes with a seeded stream of packets that mostly misses it,
// with about one packet in a hundred aimed at some rule of the table, and,
// where a raw-IP libpcap program can say the same thing, the expression
// whose matches are exactly the packets the table drops.
#pragma once

#include "include/korvel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace shapes {

// The packet mix of one iteration.
constexpr int TRAFFIC = 1024;

struct Packet {
    std::vector<uint8_t> bytes;  // IP header, then the rest, as on the wire
    unsigned header_length;
    unsigned recv_if;
    unsigned send_if;
};

enum Shape {
    RANDOM_MISS,    // a host firewall's deny rules, random hosts, nets, services
    SERVER_PORTS,   // one server address, one TCP port a rule
    SOURCE_BLOCKS,  // a block list of source /32s
    DEST_NETS,      // destination /24 networks, one TCP port each
    FIVE_TUPLE,     // the classification literature's 5-tuple tables
    MIXED,          // accounting, skip-to sections, established, ICMP, default deny
    SHAPE_COUNT
};

const char* shape_name(int shape);
// -1 for a name that is no shape.
int shape_by_name(const std::string& name);

struct Table {
    std::vector<RuleRecord> rules;  // in list order, numbered
    std::vector<Packet> traffic;    // TRAFFIC packets
    // The packets the table drops, as a libpcap expression for DLT_RAW;
    // empty when the table uses what a raw-IP program cannot see, and then
    // pcap_why_not says what.
    std::string pcap;
    std::string pcap_why_not;
};

// The same shape and count always give the same table and traffic.
Table make_table(int shape, int count);

}  // namespace shapes
