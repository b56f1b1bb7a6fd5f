// rule_json.cpp: a record decoded field by field, as the verdict sees it.
//
// Unlike the rule text, JSON never falls back to raw: it shows the fields
// the driver reads, even of records that no line of text could produce.
// Option and flag bits without a name appear as their bit values.
#include "host/rule_json.h"

#include <cstdio>
#include <cstring>

namespace {

using json = nlohmann::ordered_json;

struct BitName {
    const char* name;
    uint8_t bit;
};

const BitName ipopt_names[] = {
    {"lsrr", IPOPT_BIT_LSRR},
    {"ssrr", IPOPT_BIT_SSRR},
    {"rr", IPOPT_BIT_RR},
    {"ts", IPOPT_BIT_TS},
    {nullptr, 0},
};
const BitName tcpopt_names[] = {
    {"mss", TCPOPT_BIT_MSS},   {"window", TCPOPT_BIT_WINDOW},
    {"sack", TCPOPT_BIT_SACK}, {"timestamp", TCPOPT_BIT_TIMESTAMP},
    {"cc", TCPOPT_BIT_CC},     {nullptr, 0},
};
const BitName tcpflag_names[] = {
    {"fin", TCPFLAG_FIN}, {"syn", TCPFLAG_SYN}, {"rst", TCPFLAG_RST}, {"psh", TCPFLAG_PSH},
    {"ack", TCPFLAG_ACK}, {"urg", TCPFLAG_URG}, {nullptr, 0},
};

json bit_list(uint8_t bits, const BitName* names)
{
    json list = json::array();
    for (unsigned bit = 1; bit <= 0x80; bit <<= 1) {
        if (!(bits & bit))
            continue;
        const BitName* n = names;
        while (n->name && n->bit != bit)
            ++n;
        if (n->name)
            list.push_back(n->name);
        else
            list.push_back(bit);
    }
    return list;
}

json bit_sets(uint8_t required, uint8_t forbidden, const BitName* names)
{
    return json{{"required", bit_list(required, names)}, {"forbidden", bit_list(forbidden, names)}};
}

std::string dotted(uint32_t field)
{
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

uint32_t word_of(uint32_t field)
{
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Shown as a plain masked test. The driver reads a stored address of 0 as
// any, whatever the mask, so that shows as mask 0; and the rule text stores
// 0.0.0.0/k as the lowest bit the mask leaves clear, which shows as the
// 0.0.0.0 it tests.
json address(uint32_t addr, uint32_t mask, bool negate)
{
    uint32_t m = word_of(mask);
    if (addr == 0)
        mask = 0;
    else if (m != 0xFFFFFFFFu && word_of(addr) == (~m & (m + 1)))
        addr = 0;
    return json{{"addr", dotted(addr)}, {"mask", dotted(mask)}, {"negate", negate}};
}

// Entry i of the port area. A side may reach past the ten entries into the
// bytes behind them, as the verdict's port test does.
uint16_t port_entry(const RuleRecord& r, size_t i)
{
    uint16_t entry = 0;
    const size_t at = __builtin_offsetof(RuleRecord, ports) + 2 * i;
    if (at + 2 <= sizeof(r))
        std::memcpy(&entry, reinterpret_cast<const uint8_t*>(&r) + at, 2);
    return entry;
}

json port_side(const RuleRecord& r, size_t first, size_t count, bool mask, bool range)
{
    json side{{"singles", json::array()}, {"range", nullptr}, {"mask", nullptr}};
    if (count == 0)
        return side;
    size_t at = first;
    int left = static_cast<int>(count);
    if (mask) {
        side["mask"] = json::array({port_entry(r, at), port_entry(r, at + 1)});
        at += 2;
        left -= 2;
    }
    if (range) {
        side["range"] = json::array({port_entry(r, at), port_entry(r, at + 1)});
        at += 2;
        left -= 2;
    }
    for (; left > 0; --left)
        side["singles"].push_back(port_entry(r, at++));
    return side;
}

json action_of(const RuleRecord& r)
{
    switch (r.flags & RF_ACTION_MASK) {
    case ACTION_DENY: return "deny";
    case ACTION_ACCEPT: return "accept";
    case ACTION_COUNT: return "count";
    case ACTION_SKIPTO: return "skipto";
    default: return r.flags & RF_ACTION_MASK;
    }
}

json proto_of(uint8_t protocol)
{
    switch (protocol) {
    case 0: return nullptr;
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return protocol;
    }
}

}  // namespace

json rule_json_object(const RuleRecord& r)
{
    const bool via = (r.flags & RF_VIA) == RF_VIA;
    json dir = nullptr;
    if (!via) {
        switch (r.flags & (RF_IN | RF_OUT)) {
        case RF_IN: dir = "in"; break;
        case RF_OUT: dir = "out"; break;
        case RF_IN | RF_OUT: dir = "both"; break;
        default: break;
        }
    }
    json icmp_types = nullptr;
    if (r.flags & RF_ICMP_TYPES) {
        icmp_types = json::array();
        for (unsigned t = 0; t < 128; ++t)
            if (r.icmp_types[t / 32] & (1u << (t % 32)))
                icmp_types.push_back(t);
    }
    const size_t source_count = r.port_counts & 0x0F;
    const size_t dest_count = r.port_counts >> 4;

    json rule;
    rule["number"] = r.number;
    rule["action"] = action_of(r);
    rule["flags"] = r.flags;
    rule["dir"] = dir;
    rule["recv_if"] = !via && (r.flags & RF_RECV_IF) ? json(r.recv_if) : json(nullptr);
    rule["send_if"] = !via && (r.flags & RF_SEND_IF) ? json(r.send_if) : json(nullptr);
    rule["via"] = via ? json(r.recv_if) : json(nullptr);
    rule["proto"] = proto_of(r.protocol);
    rule["src"] = address(r.src_addr, r.src_mask, r.flags & RF_SRC_INVERT);
    rule["dst"] = address(r.dst_addr, r.dst_mask, r.flags & RF_DST_INVERT);
    rule["sport"] = port_side(r, 0, source_count, r.flags & RF_SRC_MASK, r.flags & RF_SRC_RANGE);
    rule["dport"] = port_side(r, source_count, dest_count, r.flags & RF_DST_MASK,
                              r.flags & RF_DST_RANGE);
    rule["icmp_types"] = icmp_types;
    rule["ipopts"] = bit_sets(r.ipopt_required, r.ipopt_forbidden, ipopt_names);
    rule["tcpopts"] = bit_sets(r.tcpopt_required, r.tcpopt_forbidden, tcpopt_names);
    rule["tcpflags"] = bit_sets(r.tcpflags_required, r.tcpflags_forbidden, tcpflag_names);
    rule["established"] = (r.match_flags & MF_ESTABLISHED) != 0;
    rule["log"] = (r.flags & RF_LOG) != 0;
    rule["limit"] = r.byte_limit;
    rule["skipto"] = r.skipto;
    rule["packets"] = r.packet_count;
    rule["bytes"] = r.byte_count;
    return rule;
}

json rule_json_document(const RuleRecord* records, size_t count)
{
    json rules = json::array();
    for (size_t i = 0; i < count; ++i)
        rules.push_back(rule_json_object(records[i]));
    return json{{"schema", RULE_JSON_SCHEMA}, {"rules", rules}};
}
