// The verdict against a plain model of it, over random rule lists and
// random packets from a fixed seed. The model reads the stored records as
// raw bytes at their documented offsets and walks headers its own way, so a
// layout slip or a matcher slip on either side shows as a difference in the
// verdict, a counter or a flag word.
#include "filter_test_support.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace {

using namespace filter_test;

// --- The model ----------------------------------------------------------------

struct ModelRule {
    uint8_t raw[192];

    uint32_t u32(int at) const
    {
        return (uint32_t)raw[at] | (uint32_t)raw[at + 1] << 8 | (uint32_t)raw[at + 2] << 16 |
               (uint32_t)raw[at + 3] << 24;
    }
    uint16_t u16(int at) const { return (uint16_t)(raw[at] | raw[at + 1] << 8); }
    uint64_t u64(int at) const { return (uint64_t)u32(at) | (uint64_t)u32(at + 4) << 32; }
    void set_u64(int at, uint64_t v)
    {
        for (int i = 0; i < 8; i++)
            raw[at + i] = (uint8_t)(v >> (8 * i));
    }
    void set_u32(int at, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            raw[at + i] = (uint8_t)(v >> (8 * i));
    }

    uint32_t flags() const { return u32(0x04); }
    uint64_t packets() const { return u64(0x08); }
    uint64_t bytes() const { return u64(0x10); }
    uint64_t limit() const { return u64(0x18); }
    uint16_t number() const { return u16(0x30); }
    uint16_t skipto() const { return u16(0x88); }
    // Port entry i, reading on past the port area as the record lies.
    uint16_t entry(int i) const { return u16(0x34 + 2 * i); }
};

struct ModelPacket {
    Bytes header;
    Bytes transport;
    unsigned recv_if;
    unsigned send_if;
};

// The option classes, by kind.
int ip_class(int kind)
{
    return kind == 131 ? 1 : kind == 137 ? 2 : kind == 7 ? 4 : kind == 68 ? 8 : 0;
}

int tcp_class(int kind)
{
    if (kind == 2)
        return 1;
    if (kind == 3)
        return 2;
    if (kind == 4 || kind == 5)
        return 4;
    if (kind == 8)
        return 8;
    if (kind >= 11 && kind <= 13)
        return 16;
    return 0;
}

// Both walks over an option area; the IP walk refuses malformed options,
// the TCP walk stops at a zero length and lets an overlong or cut option
// count.
bool options_pass(const uint8_t* area, int size, int required, int forbidden, bool is_tcp)
{
    int r = required, f = forbidden, pos = 0;
    while (size - pos > 0) {
        int kind = area[pos];
        int left = size - pos;
        if (kind == 0)
            break;
        int length = 1;
        if (kind != 1) {
            if (left == 1) {
                if (!is_tcp)
                    return false;
            } else {
                length = area[pos + 1];
                if (length == 0) {
                    if (!is_tcp)
                        return false;
                    break;
                }
                if (!is_tcp && length > left)
                    return false;
            }
        }
        int c = is_tcp ? tcp_class(kind) : ip_class(kind);
        r &= ~c;
        f &= ~c;
        if (r == f)
            break;
        pos += length;
    }
    return r == 0 && f == forbidden;
}

bool ports_pass(const ModelRule& rule, int first, int count, int port, bool range, bool mask)
{
    if (count == 0)
        return true;
    int i = first;
    if (mask) {
        if (((port ^ rule.entry(i)) & rule.entry(i + 1)) == 0)
            return true;
        i += 2;
        count -= 2;
    }
    if (range) {
        if (rule.entry(i) <= port && port <= rule.entry(i + 1))
            return true;
        i += 2;
        count -= 2;
    }
    for (; count > 0; count--, i++)
        if (rule.entry(i) == port)
            return true;
    return false;
}

bool rule_matches(const ModelRule& rule, const ModelPacket& p)
{
    const uint32_t flags = rule.flags();
    const bool incoming = p.send_if == 0xFFFFFFFFu;
    const bool in_bit = flags & 0x100, out_bit = flags & 0x200;
    if (in_bit && !out_bit && !incoming)
        return false;
    if (out_bit && !in_bit && incoming)
        return false;
    if ((flags & 0xF00) == 0xF00) {
        if (rule.u32(0x74) != p.recv_if && rule.u32(0x74) != p.send_if)
            return false;
    } else {
        if ((flags & 0x400) && rule.u32(0x74) != p.recv_if)
            return false;
        if ((flags & 0x800) && rule.u32(0x84) != p.send_if)
            return false;
    }
    const int protocol = p.header[9];
    if (rule.raw[0x32] != 0 && rule.raw[0x32] != protocol)
        return false;

    auto word = [&](int at) {
        return (uint32_t)p.header[at] | (uint32_t)p.header[at + 1] << 8 |
               (uint32_t)p.header[at + 2] << 16 | (uint32_t)p.header[at + 3] << 24;
    };
    bool src_holds = rule.u32(0x20) == 0 ||
                     (word(12) & rule.u32(0x28)) == (rule.u32(0x20) & rule.u32(0x28));
    if (src_holds == bool(flags & 0x40000))
        return false;
    bool dst_holds = rule.u32(0x24) == 0 ||
                     (word(16) & rule.u32(0x2C)) == (rule.u32(0x24) & rule.u32(0x2C));
    if (dst_holds == bool(flags & 0x80000))
        return false;

    if (rule.raw[0x50] != rule.raw[0x51] &&
        !options_pass(p.header.data() + 20, (p.header[0] & 15) * 4 - 20, rule.raw[0x50],
                      rule.raw[0x51], false))
        return false;

    const size_t have = p.transport.size();
    const uint8_t* t = p.transport.data();
    if (protocol == 1) {
        if (flags & 0x100000) {
            if (have < 1)
                return false;
            int type = t[0];
            if (type >= 128 || !(rule.raw[0x34 + type / 8] & (1 << (type % 8))))
                return false;
        }
        return true;
    }
    if (protocol != 6 && protocol != 17)
        return true;
    if (protocol == 6) {
        if (rule.raw[0x56] != rule.raw[0x57]) {
            size_t header_size = (size_t)(have >= 13 ? (t[12] >> 4) * 4 : 0);
            if (have < 13 || have < header_size)
                return false;
            if (!options_pass(t + 20, (int)header_size - 20, rule.raw[0x56], rule.raw[0x57], true))
                return false;
        }
        if (rule.raw[0x58] != rule.raw[0x59] || (rule.raw[0x48] & 0x20)) {
            if (have < 14)
                return false;
            int f = t[13];
            if ((rule.raw[0x48] & 0x20) && (f & 0x16) == 0x02)
                return false;
            if ((f & rule.raw[0x58]) != rule.raw[0x58] || (f & rule.raw[0x59]))
                return false;
        }
    }
    int s = rule.raw[0x33] & 15, d = rule.raw[0x33] >> 4;
    if (s == 0 && d == 0)
        return true;
    if (have < 4)
        return false;
    return ports_pass(rule, 0, s, t[0] << 8 | t[1], flags & 0x2000, flags & 0x1000000) &&
           ports_pass(rule, s, d, t[2] << 8 | t[3], flags & 0x4000, flags & 0x2000000);
}

PF_FORWARD_ACTION model_verdict(std::vector<ModelRule>& rules, const ModelPacket& p)
{
    const uint64_t total = (uint64_t)(p.header[2] << 8 | p.header[3]);
    size_t i = 0;
    while (i < rules.size()) {
        ModelRule& r = rules[i];
        if (!rule_matches(r, p)) {
            i++;
            continue;
        }
        const uint32_t action = r.flags() & 0xFF;
        if (action == 6) {
            size_t j = i + 1;
            while (j < rules.size() && rules[j].number() < r.skipto())
                j++;
            i = j < rules.size() ? j : i + 1;
            continue;
        }
        if (action == 0)
            return PF_DROP;
        if (r.limit() != 0 && r.bytes() > r.limit()) {
            if (action == 3)
                r.set_u32(0x04, 3);
            return PF_DROP;
        }
        r.set_u64(0x08, r.packets() + 1);
        r.set_u64(0x10, r.bytes() + total);
        if (action != 3)
            return PF_FORWARD;
        i++;
    }
    return PF_FORWARD;
}

// --- Random rules and packets -------------------------------------------------

const uint32_t ADDRS[] = {addr(10, 0, 0, 5), addr(10, 0, 0, 6), addr(10, 0, 1, 5),
                          addr(192, 168, 1, 7), addr(255, 255, 255, 255)};
const uint16_t PORTS[] = {0, 20, 53, 80, 137, 443, 1024, 1500, 2047, 2048, 65535};
const uint8_t PROTOCOLS[] = {1, 6, 17, 47, 0};

uint32_t random_addr(Random& rnd)
{
    return rnd.chance(10) ? (uint32_t)rnd.gen() : ADDRS[rnd.below(5)];
}

uint16_t random_port(Random& rnd)
{
    return rnd.chance(10) ? (uint16_t)rnd.gen() : PORTS[rnd.below(11)];
}

// Option bytes: mostly sets that the rules name, some malformed.
uint8_t random_option_set(Random& rnd)
{
    if (rnd.chance(10))
        return (uint8_t)rnd.gen();
    uint32_t set = rnd.chance(30) ? 0 : 1u << rnd.below(5);
    if (rnd.chance(25))
        set |= 1u << rnd.below(5);
    return (uint8_t)set;
}

RuleRecord random_rule(Random& rnd)
{
    RuleRecord r = rule(rnd.chance(20) ? 0 : (uint16_t)(100 * rnd.below(8)),
                        rnd.pick({0u, 2u, 3u, 3u, 6u, 1u, 5u, 200u}));
    // Every flag bit, named or not, now and then.
    for (int bit = 8; bit < 32; bit++)
        if (rnd.chance(bit == 12 ? 30 : 12))
            r.flags |= 1u << bit;
    if (rnd.chance(8))
        r.flags |= RF_VIA;
    r.protocol = rnd.chance(60) ? PROTOCOLS[rnd.below(5)] : 0;
    if (rnd.chance(50)) {
        r.src_addr = rnd.chance(85) ? random_addr(rnd) : 0;
        r.src_mask = rnd.pick(
            {addr(255, 255, 255, 255), addr(255, 255, 255, 0), 0u, (uint32_t)rnd.gen()});
    }
    if (rnd.chance(50)) {
        r.dst_addr = rnd.chance(85) ? random_addr(rnd) : 0;
        r.dst_mask = rnd.pick({addr(255, 255, 255, 255), addr(255, 255, 0, 0), 0u});
    }
    if (rnd.chance(50)) {
        uint32_t s = rnd.below(6), d = rnd.below(6);
        if (rnd.chance(5))
            d = 10 - s;
        r.port_counts = (uint8_t)(s | d << 4);
        for (int i = 0; i < 10; i++)
            r.ports[i] = random_port(rnd);
        if (rnd.chance(30)) {  // a sensible range somewhere
            int at = (int)rnd.below(9);
            r.ports[at] = 100;
            r.ports[at + 1] = 2000;
        }
    }
    if (rnd.chance(30))
        for (uint32_t& w : r.icmp_types)
            w = (uint32_t)rnd.gen() & (uint32_t)rnd.gen();
    r.match_flags = rnd.chance(20) ? (uint8_t)(MF_ESTABLISHED | (rnd.gen() & 0xDF)) : 0;
    if (rnd.chance(30)) {
        r.ipopt_required = random_option_set(rnd);
        r.ipopt_forbidden = random_option_set(rnd);
    }
    if (rnd.chance(30)) {
        r.tcpopt_required = random_option_set(rnd);
        r.tcpopt_forbidden = random_option_set(rnd);
    }
    if (rnd.chance(30)) {
        r.tcpflags_required = (uint8_t)(rnd.gen() & rnd.gen() & 0x3F);
        r.tcpflags_forbidden = (uint8_t)(rnd.gen() & rnd.gen() & 0x3F);
    }
    r.recv_if = rnd.pick({1u, 2u, 3u, INBOUND});
    r.send_if = rnd.pick({1u, 2u, 3u, INBOUND});
    r.skipto = (uint16_t)(rnd.chance(80) ? 100 * rnd.below(9) + rnd.pick({0, 0, 50}) : rnd.gen());
    if (rnd.chance(30)) {
        r.byte_limit = 1 + rnd.below(300);
        r.byte_count = rnd.below(300);
        r.packet_count = rnd.below(5);
    }
    // Reserved bytes hold whatever the control tool put there.
    for (size_t i = 0x8A; i < sizeof(RuleRecord); i++)
        reinterpret_cast<uint8_t*>(&r)[i] = (uint8_t)rnd.gen();
    return r;
}

// An option area of whole words: well-formed options of every class, with
// now and then a malformed one, a kind in the last byte or an end marker.
Bytes random_options(Random& rnd, bool is_tcp, int max_size)
{
    Bytes o;
    int wanted = (int)rnd.below((uint32_t)max_size / 4 + 1) * 4;
    while ((int)o.size() < wanted) {
        int room = wanted - (int)o.size();
        uint32_t choice = rnd.below(10);
        uint8_t kind = is_tcp ? rnd.pick<uint8_t>({2, 3, 4, 5, 8, 11, 12, 13, 30})
                              : rnd.pick<uint8_t>({131, 137, 7, 68, 3, 30});
        if (choice < 2 || room == 1) {
            o.push_back(choice == 0 && room == 1 ? kind : 1);
        } else if (choice == 2) {
            o.push_back(0);
        } else if (choice == 3) {
            o.push_back(kind);
            o.push_back(rnd.pick<uint8_t>({0, 1, 60, (uint8_t)(room + 1)}));
        } else {
            int length = 2 + (int)rnd.below((uint32_t)std::min(room, 10) - 1);
            o.push_back(kind);
            o.push_back((uint8_t)length);
            for (int i = 2; i < length; i++)
                o.push_back((uint8_t)rnd.gen());
        }
    }
    o.resize(wanted);
    return o;
}

ModelPacket random_packet(Random& rnd)
{
    ModelPacket p;
    uint8_t protocol = rnd.chance(90) ? PROTOCOLS[rnd.below(4)] : (uint8_t)rnd.gen();
    Bytes ip_options = rnd.chance(30) ? random_options(rnd, false, 40) : Bytes{};
    p.header = ip_header(protocol, random_addr(rnd), random_addr(rnd), 0, ip_options);
    packet_builder::set_total_length(p.header.data(), (uint16_t)rnd.gen());

    if (protocol == 6) {
        Bytes options = rnd.chance(50) ? random_options(rnd, true, 40) : Bytes{};
        uint16_t sport = random_port(rnd), dport = random_port(rnd);
        Bytes t = packet_builder::tcp_header({.sport = sport, .dport = dport, .options = options});
        if (rnd.chance(5))
            t[12] = (uint8_t)(rnd.below(16) << 4);
        t[13] = (uint8_t)(rnd.chance(50) ? rnd.pick({0x02, 0x12, 0x10, 0x11, 0x04, 0x03})
                                         : rnd.gen() & 0x3F);
        t.resize(t.size() + rnd.below(8));
        p.transport = t;
    } else {
        p.transport.resize(rnd.below(40));
        for (uint8_t& b : p.transport)
            b = (uint8_t)rnd.gen();
        if (p.transport.size() >= 4) {
            uint16_t sport = random_port(rnd), dport = random_port(rnd);
            p.transport[0] = (uint8_t)(sport >> 8), p.transport[1] = (uint8_t)sport;
            p.transport[2] = (uint8_t)(dport >> 8), p.transport[3] = (uint8_t)dport;
        }
        if (protocol == 1 && !p.transport.empty() && rnd.chance(70))
            p.transport[0] = rnd.pick<uint8_t>({0, 3, 8, 11, 31, 32, 127, 128, 200});
    }
    // Short captures, at every length.
    if (rnd.chance(25))
        p.transport.resize(rnd.below((uint32_t)p.transport.size() + 1));
    p.recv_if = rnd.pick({1u, 2u, 3u, 7u});
    p.send_if = rnd.chance(50) ? INBOUND : rnd.pick({1u, 2u, 3u, 8u});
    return p;
}

std::string describe(const std::vector<ModelRule>& rules, const ModelPacket& p)
{
    std::ostringstream out;
    out << "packet: header";
    for (uint8_t b : p.header)
        out << ' ' << (int)b;
    out << " / transport";
    for (uint8_t b : p.transport)
        out << ' ' << (int)b;
    out << " / recv " << p.recv_if << " send " << p.send_if << "\nrules:";
    for (const ModelRule& r : rules)
        out << "\n  number " << r.number() << " flags 0x" << std::hex << r.flags() << std::dec;
    return out.str();
}

// Logged rules write their lines through the queue; the lines themselves
// are checked elsewhere, here they only have to be built safely.
using VerdictModel = LoggedRules;

TEST_F(VerdictModel, RandomRulesAndPackets)
{
    Random rnd(20040307);
    const int lists = 3000, packets_per_list = 12;
    int differences = 0;
    uint64_t matched_paths[2] = {0, 0};

    for (int list = 0; list < lists && differences < 5; list++) {
        rules_flush();
        int count = 1 + (int)rnd.below(10);
        for (int i = 0; i < count; i++) {
            RuleRecord r = random_rule(rnd);
            rule_add(&r);
        }
        std::vector<ModelRule> model;
        for (const RuleRecord& r : stored()) {
            ModelRule m;
            std::memcpy(m.raw, &r, sizeof(m.raw));
            model.push_back(m);
        }

        for (int k = 0; k < packets_per_list && differences < 5; k++) {
            ModelPacket mp = random_packet(rnd);
            std::string before = describe(model, mp);
            PF_FORWARD_ACTION want = model_verdict(model, mp);
            PF_FORWARD_ACTION got = verdict(Packet{mp.header, mp.transport}, mp.recv_if,
                                            mp.send_if);
            matched_paths[want]++;

            std::vector<RuleRecord> now = stored();
            bool same = got == want && now.size() == model.size();
            for (size_t i = 0; same && i < now.size(); i++) {
                same = now[i].flags == model[i].flags() &&
                       now[i].packet_count == model[i].packets() &&
                       now[i].byte_count == model[i].bytes();
            }
            if (!same) {
                differences++;
                ADD_FAILURE() << "list " << list << " packet " << k << ": verdict " << got
                              << ", model " << want << "\n"
                              << before;
                // Go on from the driver's state.
                for (size_t i = 0; i < now.size() && i < model.size(); i++)
                    std::memcpy(model[i].raw, &now[i], sizeof(model[i].raw));
            }
        }
    }
    // The mix must reach both outcomes often, or it proves little.
    EXPECT_GT(matched_paths[PF_DROP], 2000u);
    EXPECT_GT(matched_paths[PF_FORWARD], 2000u);
}

}  // namespace
