// shapes.cpp: the benchmark's rule tables and their traffic.
//
// Addresses are built as host-order integers and stored as the header
// holds them. No rule of a shape has an address of 0 under a mask that is
// not 0, since the verdict reads an address of 0 as "any".
#include "bench/shapes.h"

#include "platform/kernel/kernel.h"
#include "tests/support/packet_builder.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <unordered_set>

namespace shapes {

namespace {

using Rng = std::mt19937;

unsigned below(Rng& rng, unsigned n)
{
    return (unsigned)(rng() % n);
}

uint32_t word(uint32_t host_order)
{
    return __builtin_bswap32(host_order);
}

uint32_t host_order(uint32_t word_value)
{
    return __builtin_bswap32(word_value);
}

uint32_t prefix_mask(int length)
{
    return length == 0 ? 0 : ~0u << (32 - length);
}

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

std::string dotted(uint32_t h)
{
    return std::to_string(h >> 24) + "." + std::to_string(h >> 16 & 255) + "." +
           std::to_string(h >> 8 & 255) + "." + std::to_string(h & 255);
}

const uint16_t SERVICES[] = {22,  23,  25,  53,  80,   110,  123,  137, 143,
                             161, 443, 445, 993, 3306, 3389, 5060, 8080};
constexpr unsigned SERVICE_COUNT = sizeof(SERVICES) / sizeof(SERVICES[0]);

// --- Rules -------------------------------------------------------------------

RuleRecord rule(uint16_t number, uint32_t action)
{
    RuleRecord r;
    std::memset(&r, 0, sizeof r);
    r.number = number;
    r.flags = action;
    return r;
}

void set_src(RuleRecord& r, uint32_t address, int length)
{
    r.src_mask = word(prefix_mask(length));
    r.src_addr = word(address & prefix_mask(length));
}

void set_dst(RuleRecord& r, uint32_t address, int length)
{
    r.dst_mask = word(prefix_mask(length));
    r.dst_addr = word(address & prefix_mask(length));
}

int prefix_length(uint32_t mask_word)
{
    return __builtin_popcount(mask_word);
}

// Port lists: the source list first, then the destination list; a range
// takes two entries.
void add_src_ports(RuleRecord& r, std::initializer_list<uint16_t> ports, bool range)
{
    unsigned s = r.port_counts & 15, d = r.port_counts >> 4;
    for (uint16_t p : ports)
        r.ports[s++] = p;
    if (range)
        r.flags |= RF_SRC_RANGE;
    r.port_counts = (uint8_t)(d << 4 | s);
}

void add_dst_ports(RuleRecord& r, std::initializer_list<uint16_t> ports, bool range)
{
    unsigned s = r.port_counts & 15, d = r.port_counts >> 4;
    for (uint16_t p : ports)
        r.ports[s + d++] = p;
    if (range)
        r.flags |= RF_DST_RANGE;
    r.port_counts = (uint8_t)(d << 4 | s);
}

// --- Packets -----------------------------------------------------------------

struct Flow {
    uint8_t protocol = 6;
    uint32_t src = 0, dst = 0;  // host order
    uint16_t sport = 0, dport = 0;
    uint8_t tcp_flags = 0x02;  // a SYN
    uint8_t icmp_type = 8;
    bool incoming = true;
    unsigned interface = 1;
};

Packet packet_of(const Flow& f, Rng& rng)
{
    using namespace packet_builder;
    Bytes t;
    if (f.protocol == 6) {
        bool syn = (f.tcp_flags & 0x12) == 0x02;
        Bytes options;
        if (syn)
            options = {2, 4, 5, 180, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
        t = tcp_header(
            {.sport = f.sport, .dport = f.dport, .flags = f.tcp_flags, .options = options});
    } else if (f.protocol == 17) {
        t = udp_header(f.sport, f.dport);
    } else if (f.protocol == 1) {
        t = icmp_header(f.icmp_type);
    } else {
        t.resize(8, 0x5A);
    }
    t.resize(t.size() + below(rng, 64), 0xA5);

    Packet p;
    p.header_length = 20;
    p.bytes = join(
        ipv4_header({.protocol = f.protocol, .src = word(f.src), .dst = word(f.dst)}, t.size()), t);
    p.recv_if = f.incoming ? f.interface : 3;
    p.send_if = f.incoming ? INVALID_PF_IF_INDEX : f.interface;
    return p;
}

uint16_t ephemeral(Rng& rng)
{
    return (uint16_t)(1024 + below(rng, 64512));
}

uint8_t mix_protocol(Rng& rng)
{
    unsigned kind = below(rng, 100);
    return kind < 50 ? 6 : kind < 80 ? 17 : kind < 90 ? 1 : (below(rng, 2) ? 47 : 50);
}

uint16_t pick_port(const RuleRecord& r, unsigned first, unsigned count, bool range, Rng& rng)
{
    if (count == 0)
        return ephemeral(rng);
    if (range) {
        unsigned lo = r.ports[first], hi = r.ports[first + 1];
        return (uint16_t)(lo + below(rng, hi - lo + 1));
    }
    return r.ports[first + below(rng, count)];
}

uint32_t inside(uint32_t addr_word, uint32_t mask_word, Rng& rng)
{
    uint32_t mask = host_order(mask_word);
    uint32_t base = host_order(addr_word) & mask;
    uint32_t host = (uint32_t)rng() & ~mask;
    uint32_t a = base | host;
    return a == 0 ? 1 : a;
}

// A packet that every test of r passes (none of the shapes inverts an
// address or pairs a port with a mask). An earlier rule may still take it.
Packet aimed_at(const RuleRecord& r, Rng& rng)
{
    Flow f;
    f.protocol = r.protocol ? r.protocol : (below(rng, 2) ? 6 : 17);
    f.src = r.src_addr ? inside(r.src_addr, r.src_mask, rng) : ip(192, 0, 2, 1 + below(rng, 250));
    f.dst = r.dst_addr ? inside(r.dst_addr, r.dst_mask, rng)
                       : ip(198, 51, 100, 1 + below(rng, 250));
    unsigned s = r.port_counts & 15, d = r.port_counts >> 4;
    f.sport = pick_port(r, 0, s, (r.flags & RF_SRC_RANGE) != 0, rng);
    f.dport = pick_port(r, s, d, (r.flags & RF_DST_RANGE) != 0, rng);
    if (r.match_flags & MF_ESTABLISHED)
        f.tcp_flags = 0x10;
    if (r.flags & RF_ICMP_TYPES) {
        for (unsigned t = 0; t < 128; t++)
            if (r.icmp_types[t / 32] >> (t % 32) & 1) {
                f.icmp_type = (uint8_t)t;
                break;
            }
    }
    uint32_t direction = r.flags & (RF_IN | RF_OUT);
    f.incoming = direction == RF_OUT ? false : direction == RF_IN ? true : below(rng, 2) != 0;
    f.interface = (r.flags & RF_RECV_IF) ? r.recv_if : 1 + below(rng, 2);
    return packet_of(f, rng);
}

// Background traffic from make_background, with one packet in a hundred
// aimed at a rule drawn from aim_from (all of the table when empty).
template <typename Background>
std::vector<Packet> traffic(const std::vector<RuleRecord>& rules,
                            const std::vector<size_t>& aim_from, Rng& rng,
                            Background make_background)
{
    std::vector<Packet> packets;
    for (int i = 0; i < TRAFFIC; i++) {
        if (!rules.empty() && below(rng, 100) == 0) {
            size_t k = aim_from.empty() ? below(rng, (unsigned)rules.size())
                                        : aim_from[below(rng, (unsigned)aim_from.size())];
            packets.push_back(aimed_at(rules[k], rng));
        } else {
            packets.push_back(packet_of(make_background(), rng));
        }
    }
    return packets;
}

// --- libpcap's form ----------------------------------------------------------

std::string pcap_address(const char* side, uint32_t addr_word, uint32_t mask_word)
{
    if (addr_word == 0)
        return "";
    int length = prefix_length(mask_word);
    if (length == 32)
        return std::string(side) + " host " + dotted(host_order(addr_word));
    return std::string(side) + " net " + dotted(host_order(addr_word)) + "/" +
           std::to_string(length);
}

std::string pcap_ports(const char* side, const RuleRecord& r, unsigned first, unsigned count,
                       bool range)
{
    if (count == 0)
        return "";
    if (range)
        return std::string(side) + " portrange " + std::to_string(r.ports[first]) + "-" +
               std::to_string(r.ports[first + 1]);
    std::string e;
    for (unsigned k = 0; k < count; k++)
        e += (k ? " or " : "") + std::string(side) + " port " + std::to_string(r.ports[first + k]);
    return count > 1 ? "(" + e + ")" : e;
}

std::string join_and(const std::vector<std::string>& parts)
{
    std::string e;
    for (const std::string& p : parts)
        if (!p.empty())
            e += (e.empty() ? "" : " and ") + p;
    return e.empty() ? "ip" : e;
}

// The packets that r matches; only for the tests the pcap-able shapes use.
// Ports bind TCP and UDP packets only, as the verdict applies them.
std::string pcap_rule(const RuleRecord& r)
{
    unsigned s = r.port_counts & 15, d = r.port_counts >> 4;
    std::string ports = join_and({pcap_ports("src", r, 0, s, (r.flags & RF_SRC_RANGE) != 0),
                                  pcap_ports("dst", r, s, d, (r.flags & RF_DST_RANGE) != 0)});
    std::string protocol;
    if (r.protocol == 6)
        protocol = "tcp";
    else if (r.protocol == 17)
        protocol = "udp";
    else if (r.protocol != 0)
        protocol = "ip proto " + std::to_string(r.protocol);
    if (r.port_counts != 0) {
        if (r.protocol == 6 || r.protocol == 17)
            protocol += " and " + ports;
        else if (r.protocol == 0)
            protocol = "(not (tcp or udp) or ((tcp or udp) and " + ports + "))";
    }
    return "(" +
           join_and({protocol, pcap_address("src", r.src_addr, r.src_mask),
                     pcap_address("dst", r.dst_addr, r.dst_mask)}) +
           ")";
}

// First match decides: the table drops a packet when its first matching
// rule denies. Runs of rules of one action nest once each.
std::string pcap_first_match(const std::vector<RuleRecord>& rules)
{
    std::string drop;  // the packets that the rules after the current run drop
    size_t end = rules.size();
    while (end > 0) {
        size_t begin = end - 1;
        bool deny = (rules[begin].flags & RF_ACTION_MASK) == ACTION_DENY;
        while (begin > 0 && ((rules[begin - 1].flags & RF_ACTION_MASK) == ACTION_DENY) == deny)
            begin--;
        std::string run;
        for (size_t i = begin; i < end; i++)
            run += (run.empty() ? "" : " or ") + pcap_rule(rules[i]);
        if (deny)
            drop = drop.empty() ? "(" + run + ")" : "(" + run + " or " + drop + ")";
        else
            drop = drop.empty() ? "" : "(not (" + run + ") and " + drop + ")";
        end = begin;
    }
    return drop.empty() ? "ip and not ip" : drop;
}

uint16_t step_for(int count)
{
    return (uint16_t)std::max(1, std::min(10, 60000 / std::max(count, 1)));
}

// --- The shapes --------------------------------------------------------------

// The host firewall's deny rules that the verdict benchmark has always
// used: TCP or UDP, often a source host or /24, a destination host or /24,
// one to three service ports.
Table random_miss(int count)
{
    Table t;
    Rng rng(2);
    uint16_t step = step_for(count);
    for (int i = 0; i < count; i++) {
        RuleRecord r = rule((uint16_t)(10 + step * i), ACTION_DENY);
        r.protocol = below(rng, 100) < 55 ? 6 : 17;
        unsigned src_kind = below(rng, 10);
        if (src_kind < 3)
            set_src(r, ip(172, 16, below(rng, 256), 0), 24);
        else if (src_kind < 6)
            set_src(r, ip(10, 0, below(rng, 256), 1 + below(rng, 255)), 32);
        if (below(rng, 2))
            set_dst(r, ip(10, 1, below(rng, 256), 1 + below(rng, 255)), 32);
        else
            set_dst(r, ip(10, 1, below(rng, 128), 0), 24);
        unsigned ports = 1 + below(rng, 3);
        for (unsigned k = 0; k < ports; k++)
            add_dst_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
        t.rules.push_back(r);
    }
    // The packets meet the rules' sources and services, but their
    // destinations lie beside the tables' networks.
    Rng traffic_rng(1);
    t.traffic = traffic(t.rules, {}, traffic_rng, [&] {
        Flow f;
        f.protocol = mix_protocol(traffic_rng);
        f.src = below(traffic_rng, 10) < 7
                    ? ip(10, 0, below(traffic_rng, 256), below(traffic_rng, 256))
                    : ip(172, 16, below(traffic_rng, 4), below(traffic_rng, 256));
        f.dst = ip(10, 2, below(traffic_rng, 4), below(traffic_rng, 256));
        f.sport = ephemeral(traffic_rng);
        f.dport = below(traffic_rng, 10) < 8 ? SERVICES[below(traffic_rng, SERVICE_COUNT)]
                                             : ephemeral(traffic_rng);
        f.incoming = below(traffic_rng, 2) != 0;
        f.interface = 1 + below(traffic_rng, 2);
        return f;
    });
    return t;
}

// One server, a deny rule per TCP port: what libpcap's optimiser does best,
// since the rules share the protocol and address tests.
Table server_ports(int count)
{
    Table t;
    Rng rng(4);
    const uint32_t server = ip(10, 1, 0, 10);
    std::vector<uint16_t> ports;
    for (unsigned p = 1; p < 65536; p++)
        ports.push_back((uint16_t)p);
    std::shuffle(ports.begin(), ports.end(), rng);
    ports.resize((size_t)count);
    std::unordered_set<uint16_t> listed(ports.begin(), ports.end());
    uint16_t step = step_for(count);
    for (int i = 0; i < count; i++) {
        RuleRecord r = rule((uint16_t)(10 + step * i), ACTION_DENY);
        r.protocol = 6;
        set_dst(r, server, 32);
        add_dst_ports(r, {ports[(size_t)i]}, false);
        t.rules.push_back(r);
    }
    t.traffic = traffic(t.rules, {}, rng, [&] {
        Flow f;
        f.protocol = mix_protocol(rng);
        f.src = ip(10, 0, below(rng, 256), 1 + below(rng, 254));
        f.sport = ephemeral(rng);
        f.incoming = true;
        if (below(rng, 2)) {
            f.dst = ip(10, 1, 1 + below(rng, 255), 1 + below(rng, 254));
            f.dport = SERVICES[below(rng, SERVICE_COUNT)];
        } else {
            // The server, on a port that has no rule.
            f.dst = server;
            do
                f.dport = (uint16_t)(1 + below(rng, 65535));
            while (f.protocol == 6 && listed.count(f.dport));
        }
        return f;
    });
    return t;
}

uint32_t public_address(Rng& rng)
{
    for (;;) {
        uint32_t a = (uint32_t)rng();
        unsigned first = a >> 24;
        if (first >= 1 && first <= 223 && first != 10 && first != 127)
            return a;
    }
}

// A block list: one deny rule per source host, any protocol.
Table source_blocks(int count)
{
    Table t;
    Rng rng(5);
    std::unordered_set<uint32_t> listed;
    uint16_t step = step_for(count);
    for (int i = 0; i < count; i++) {
        uint32_t a;
        do
            a = public_address(rng);
        while (!listed.insert(a).second);
        RuleRecord r = rule((uint16_t)(10 + step * i), ACTION_DENY);
        set_src(r, a, 32);
        t.rules.push_back(r);
    }
    t.traffic = traffic(t.rules, {}, rng, [&] {
        Flow f;
        f.protocol = mix_protocol(rng);
        do
            f.src = public_address(rng);
        while (listed.count(f.src));
        f.dst = ip(10, 1, below(rng, 4), 1 + below(rng, 254));
        f.sport = ephemeral(rng);
        f.dport = SERVICES[below(rng, SERVICE_COUNT)];
        f.incoming = true;
        return f;
    });
    return t;
}

// One deny rule per customer network: a destination /24 and a TCP port.
Table dest_nets(int count)
{
    Table t;
    Rng rng(6);
    std::set<uint32_t> nets;
    uint16_t step = step_for(count);
    std::vector<uint32_t> order;
    while ((int)nets.size() < count) {
        uint32_t n = ip(10, below(rng, 256), below(rng, 256), 0);
        if (nets.insert(n).second)
            order.push_back(n);
    }
    for (int i = 0; i < count; i++) {
        RuleRecord r = rule((uint16_t)(10 + step * i), ACTION_DENY);
        r.protocol = 6;
        set_dst(r, order[(size_t)i], 24);
        add_dst_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
        t.rules.push_back(r);
    }
    t.traffic = traffic(t.rules, {}, rng, [&] {
        Flow f;
        f.protocol = mix_protocol(rng);
        f.src = public_address(rng);
        f.sport = ephemeral(rng);
        if (below(rng, 3) == 0) {
            // A listed network, on a port above the services.
            f.dst = order[below(rng, (unsigned)order.size())] | (1 + below(rng, 254));
            f.dport = ephemeral(rng);
            if (f.dport == 3306 || f.dport == 3389 || f.dport == 5060 || f.dport == 8080)
                f.dport = 40000;
        } else {
            f.dst = ip(172, 16 + below(rng, 16), below(rng, 256), 1 + below(rng, 254));
            f.dport = SERVICES[below(rng, SERVICE_COUNT)];
        }
        f.incoming = below(rng, 2) != 0;
        return f;
    });
    return t;
}

int draw_length(Rng& rng)
{
    unsigned k = below(rng, 100);
    if (k < 8)
        return 0;
    if (k < 13)
        return 8;
    if (k < 23)
        return 16;
    if (k < 33)
        return 17 + (int)below(rng, 7);
    if (k < 63)
        return 24;
    if (k < 70)
        return 25 + (int)below(rng, 7);
    return 32;
}

// In the style of the classification literature's 5-tuple rule sets:
// prefixes of every length around a few hundred sites, exact ports,
// well-known and ephemeral ranges, arbitrary ranges and wildcards, TCP,
// UDP or any protocol; half accept, half deny, the first match decides.
Table five_tuple(int count)
{
    Table t;
    Rng rng(7);
    std::vector<uint32_t> sites;
    for (int i = 0; i < 256; i++)
        sites.push_back(public_address(rng) & 0xFFFF0000u);
    uint16_t step = step_for(count);
    for (int i = 0; i < count; i++) {
        RuleRecord r = rule((uint16_t)(10 + step * i), below(rng, 2) ? ACTION_DENY : ACTION_ACCEPT);
        unsigned p = below(rng, 100);
        r.protocol = p < 45 ? 6 : p < 80 ? 17 : 0;
        int src_length, dst_length;
        do {
            src_length = draw_length(rng);
            dst_length = draw_length(rng);
        } while (src_length + dst_length < 40);
        uint32_t src = sites[below(rng, 256)] | ((uint32_t)rng() & 0xFFFF);
        uint32_t dst = sites[below(rng, 256)] | ((uint32_t)rng() & 0xFFFF);
        if (src_length)
            set_src(r, src, src_length);
        if (dst_length)
            set_dst(r, dst, dst_length);
        unsigned sp = below(rng, 100);
        if (sp < 10)
            add_src_ports(r, {1024, 65535}, true);
        else if (sp < 20)
            add_src_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
        unsigned dp = below(rng, 100);
        if (dp < 35) {
            add_dst_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
        } else if (dp < 50) {
            add_dst_ports(r, {0, 1023}, true);
        } else if (dp < 65) {
            add_dst_ports(r, {1024, 65535}, true);
        } else if (dp < 80) {
            uint16_t lo = (uint16_t)below(rng, 60000);
            add_dst_ports(r, {lo, (uint16_t)(lo + below(rng, 5000))}, true);
        }
        t.rules.push_back(r);
    }
    t.traffic = traffic(t.rules, {}, rng, [&] {
        Flow f;
        f.protocol = mix_protocol(rng);
        f.src = sites[below(rng, 256)] | ((uint32_t)rng() & 0xFFFF);
        f.dst = sites[below(rng, 256)] | ((uint32_t)rng() & 0xFFFF);
        f.sport = ephemeral(rng);
        f.dport = below(rng, 2) ? SERVICES[below(rng, SERVICE_COUNT)] : ephemeral(rng);
        f.incoming = below(rng, 2) != 0;
        return f;
    });
    return t;
}

// A whole host firewall: accounting first, source routing refused, an
// incoming and an outgoing section reached by skip-to, established and
// ICMP rules, block lists, services and counted networks, and a default
// deny at the end that the incoming section skips to.
Table mixed(int count)
{
    Table t;
    Rng rng(8);
    const uint16_t OUT_SECTION = 40000, DEFAULT_DENY = 65000;
    t.rules.push_back(rule(1, ACTION_COUNT));
    RuleRecord lsrr = rule(2, ACTION_DENY);
    lsrr.ipopt_required = IPOPT_BIT_LSRR;
    t.rules.push_back(lsrr);
    RuleRecord to_out = rule(3, ACTION_SKIPTO | RF_OUT);
    to_out.skipto = OUT_SECTION;
    t.rules.push_back(to_out);

    RuleRecord established = rule(100, ACTION_ACCEPT | RF_IN);
    established.protocol = 6;
    established.match_flags = MF_ESTABLISHED;
    t.rules.push_back(established);
    RuleRecord icmp = rule(101, ACTION_ACCEPT | RF_IN | RF_ICMP_TYPES);
    icmp.protocol = 1;
    icmp.icmp_types[0] = 1u << 0 | 1u << 3 | 1u << 11;
    t.rules.push_back(icmp);

    // The variable part: all but the eight fixed rules, three fifths of it
    // incoming.
    int variable = std::max(count - 8, 1);
    int incoming = variable - variable * 2 / 5;
    std::vector<size_t> aim;
    uint16_t number = 102;
    for (int i = 0; i < incoming; i++, number++) {
        aim.push_back(t.rules.size());
        unsigned kind = (unsigned)i * 10 / (unsigned)incoming;
        if (kind < 4) {
            RuleRecord r = rule(number, ACTION_DENY | RF_IN);
            set_src(r, public_address(rng), 32);
            t.rules.push_back(r);
        } else if (kind < 7) {
            RuleRecord r = rule(number, ACTION_ACCEPT | RF_IN);
            r.protocol = 6;
            set_dst(r, ip(10, 1, below(rng, 64), 1 + below(rng, 254)), 32);
            add_dst_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
            t.rules.push_back(r);
        } else if (kind < 8) {
            RuleRecord r = rule(number, ACTION_COUNT | RF_IN | RF_RECV_IF);
            r.recv_if = 2;
            r.protocol = 17;
            set_dst(r, ip(10, 1, below(rng, 64), 0), 24);
            add_dst_ports(r, {SERVICES[below(rng, SERVICE_COUNT)]}, false);
            t.rules.push_back(r);
        } else {
            RuleRecord r = rule(number, ACTION_ACCEPT | RF_IN);
            r.protocol = 17;
            set_dst(r, ip(10, 1, below(rng, 64), 1 + below(rng, 254)), 32);
            add_dst_ports(
                r, {SERVICES[below(rng, SERVICE_COUNT)], SERVICES[below(rng, SERVICE_COUNT)]},
                false);
            t.rules.push_back(r);
        }
    }
    RuleRecord to_deny = rule(number, ACTION_SKIPTO | RF_IN);
    to_deny.skipto = DEFAULT_DENY;
    t.rules.push_back(to_deny);

    RuleRecord out_established = rule(OUT_SECTION, ACTION_ACCEPT | RF_OUT);
    out_established.protocol = 6;
    out_established.match_flags = MF_ESTABLISHED;
    t.rules.push_back(out_established);
    number = (uint16_t)(OUT_SECTION + 1);
    for (int i = 0; i < variable - incoming; i++, number++) {
        aim.push_back(t.rules.size());
        unsigned kind = (unsigned)i * 10 / (unsigned)(variable - incoming);
        if (kind < 5) {
            RuleRecord r = rule(number, ACTION_DENY | RF_OUT);
            set_dst(r, public_address(rng), 32);
            t.rules.push_back(r);
        } else if (kind < 7) {
            RuleRecord r = rule(number, ACTION_COUNT | RF_OUT);
            set_dst(r, public_address(rng), 24);
            t.rules.push_back(r);
        } else {
            RuleRecord r = rule(number, ACTION_ACCEPT | RF_OUT);
            r.protocol = 6;
            set_src(r, ip(10, 1, below(rng, 64), 1 + below(rng, 254)), 32);
            add_dst_ports(r,
                          {SERVICES[below(rng, SERVICE_COUNT)], SERVICES[below(rng, SERVICE_COUNT)],
                           SERVICES[below(rng, SERVICE_COUNT)]},
                          false);
            t.rules.push_back(r);
        }
    }
    t.rules.push_back(rule(DEFAULT_DENY, ACTION_DENY));

    // New connections, datagrams and pings that no section takes before
    // the default deny.
    t.traffic = traffic(t.rules, aim, rng, [&] {
        Flow f;
        unsigned p = below(rng, 100);
        f.protocol = p < 50 ? 6 : p < 85 ? 17 : 1;
        f.icmp_type = 8;
        f.incoming = below(rng, 10) < 7;
        f.src = f.incoming ? public_address(rng)
                           : ip(10, 1, 64 + below(rng, 64), 1 + below(rng, 254));
        f.dst = f.incoming ? ip(10, 1, 64 + below(rng, 64), 1 + below(rng, 254))
                           : public_address(rng);
        f.sport = ephemeral(rng);
        f.dport = f.incoming ? SERVICES[below(rng, SERVICE_COUNT)] : ephemeral(rng);
        f.interface = 1 + below(rng, 2);
        return f;
    });
    t.pcap_why_not = "direction, interface and skip-to tests, which a raw-IP program cannot see";
    return t;
}

}  // namespace

const char* shape_name(int shape)
{
    static const char* const names[SHAPE_COUNT] = {"random_miss", "server_ports", "source_blocks",
                                                   "dest_nets",   "five_tuple",   "mixed"};
    return shape >= 0 && shape < SHAPE_COUNT ? names[shape] : "?";
}

int shape_by_name(const std::string& name)
{
    for (int s = 0; s < SHAPE_COUNT; s++)
        if (name == shape_name(s))
            return s;
    return -1;
}

Table make_table(int shape, int count)
{
    Table t;
    switch (shape) {
    case RANDOM_MISS: t = random_miss(count); break;
    case SERVER_PORTS: t = server_ports(count); break;
    case SOURCE_BLOCKS: t = source_blocks(count); break;
    case DEST_NETS: t = dest_nets(count); break;
    case FIVE_TUPLE: t = five_tuple(count); break;
    default: t = mixed(count); break;
    }
    if (t.pcap_why_not.empty())
        t.pcap = pcap_first_match(t.rules);
    return t;
}

}  // namespace shapes
