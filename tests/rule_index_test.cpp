// The indexed verdict against the plain walk of the list. Each packet is
// judged twice from the same state: by filter_packet, then, with the list
// put back as it was, by filter_packet_linear. Verdicts, every stored byte
// that a walk may write (counters, flag words) and the log lines of each
// run must be the same. Between packets the list changes: adds anywhere,
// deletes, flushes and zeroes, so that the index is appended to, rebuilt
// and dropped in every order.
#include "filter_test_support.h"

#include "rules/rule_index.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace {

using namespace filter_test;

struct Judged {
    Packet p;
    unsigned recv_if;
    unsigned send_if;
};

// An address in network order from a host-order value.
uint32_t net(uint32_t host)
{
    return __builtin_bswap32(host);
}

uint32_t prefix_mask(int length)
{
    return length == 0 ? 0 : net(~0u << (32 - length));
}

// Addresses from a few networks, so that prefixes nest and packets hit them.
uint32_t random_host_addr(Random& rnd)
{
    static const uint32_t bases[] = {0x0A000000, 0x0A000100, 0x0A010000, 0xC0A80100,
                                     0xAC100000, 0xFFFFFFFF, 0x00000001};
    uint32_t base = bases[rnd.below(7)];
    return rnd.chance(15) ? (uint32_t)rnd.gen() : base + rnd.below(4) * rnd.pick({1u, 7u, 256u});
}

uint16_t random_port(Random& rnd)
{
    return rnd.chance(20) ? (uint16_t)rnd.gen()
                          : rnd.pick<uint16_t>({0, 20, 53, 80, 443, 1023, 1024, 8080, 65535});
}

// Skip-to targets and rule numbers share one small space so that targets
// land on, between and past the rules.
uint16_t random_number(Random& rnd)
{
    return (uint16_t)(rnd.chance(3) ? 65000 + rnd.below(500) : 10 * (1 + rnd.below(600)));
}

void random_address(Random& rnd, uint32_t* addr, uint32_t* mask, bool specific = false)
{
    int kind = (int)rnd.below(10);
    if (kind < 2 && !specific)
        return;  // any
    *addr = net(random_host_addr(rnd));
    if (kind == 2) {
        *mask = (uint32_t)rnd.gen() | 1;  // not a prefix
    } else {
        *mask = prefix_mask(rnd.pick({32, 32, 31, 24, 24, 16, 8, 1, 0, (int)rnd.below(33)}));
    }
    if (*addr == 0)
        *addr = net(1);
}

// Every kind of port list: ranges (empty ones too), value-and-mask pairs,
// singles, and counts that do not fit their pairs.
void random_ports(Random& rnd, RuleRecord& r)
{
    uint32_t s = rnd.chance(50) ? 0 : 1 + rnd.below(4);
    uint32_t d = rnd.chance(30) ? 0 : 1 + rnd.below(5);
    if (s + d > 10)
        d = 10 - s;
    r.port_counts = (uint8_t)(s | d << 4);
    for (int i = 0; i < 10; i++)
        r.ports[i] = random_port(rnd);
    auto list = [&](uint32_t first, uint32_t count, uint32_t range_bit, uint32_t mask_bit) {
        if (count == 0)
            return;
        uint32_t at = first;
        if (rnd.chance(15)) {
            r.flags |= mask_bit;
            r.ports[at] = random_port(rnd);
            r.ports[at + 1] = rnd.pick<uint16_t>({0xFFF0, 0xFF00, 0x0001, 0, (uint16_t)rnd.gen()});
            at += 2;
        }
        if (rnd.chance(40) && at + 1 < 10) {
            r.flags |= range_bit;
            uint16_t lo = rnd.pick<uint16_t>({0, 1024, 80, 100, random_port(rnd)});
            uint16_t hi = rnd.pick<uint16_t>({1023, 65535, 80, 2000, random_port(rnd)});
            r.ports[at] = lo;
            r.ports[at + 1] = hi;
        }
    };
    list(0, s, RF_SRC_RANGE, RF_SRC_MASK);
    list(s, d, RF_DST_RANGE, RF_DST_MASK);
}

// A specific rule always names its destination, so that lists of them
// leave many packets without any indexed candidate.
RuleRecord random_rule(Random& rnd, bool specific = false)
{
    uint32_t action = rnd.pick({0u, 2u, 2u, 3u, 3u, 6u, 1u, 200u});
    RuleRecord r = rule(random_number(rnd), action);
    if (rnd.chance(20))
        r.flags |= rnd.pick({RF_IN, RF_OUT, RF_IN | RF_OUT});
    if (rnd.chance(8))
        r.flags |= rnd.pick({RF_VIA, RF_RECV_IF, RF_SEND_IF});
    if (rnd.chance(20))
        r.flags |= RF_LOG;
    if (rnd.chance(6))
        r.flags |= RF_SRC_INVERT;
    if (rnd.chance(6))
        r.flags |= RF_DST_INVERT;
    if (rnd.chance(8))
        r.flags |= RF_ICMP_TYPES;
    r.protocol = rnd.chance(70) ? rnd.pick<uint8_t>({6, 6, 17, 1, 47}) : 0;
    random_address(rnd, &r.src_addr, &r.src_mask);
    random_address(rnd, &r.dst_addr, &r.dst_mask, specific);
    if (specific && r.dst_mask == 0)
        r.dst_mask = prefix_mask(24);
    if (r.flags & RF_ICMP_TYPES) {
        for (uint32_t& w : r.icmp_types)
            w = (uint32_t)rnd.gen() & (uint32_t)rnd.gen();
        if (rnd.chance(50))
            random_ports(rnd, r);  // the same bytes, read as ports by TCP and UDP
    } else if (rnd.chance(70)) {
        random_ports(rnd, r);
    }
    if (rnd.chance(10))
        r.match_flags = MF_ESTABLISHED;
    if (rnd.chance(10)) {
        r.ipopt_required = (uint8_t)rnd.below(16);
        r.ipopt_forbidden = (uint8_t)rnd.below(16);
    }
    if (rnd.chance(10)) {
        r.tcpopt_required = (uint8_t)rnd.below(32);
        r.tcpopt_forbidden = (uint8_t)rnd.below(32);
    }
    if (rnd.chance(10)) {
        r.tcpflags_required = (uint8_t)(rnd.gen() & rnd.gen() & 0x3F);
        r.tcpflags_forbidden = (uint8_t)(rnd.gen() & rnd.gen() & 0x3F);
    }
    r.recv_if = rnd.pick({1u, 2u, INBOUND});
    r.send_if = rnd.pick({1u, 2u, INBOUND});
    r.skipto = rnd.chance(10) ? (uint16_t)rnd.gen() : random_number(rnd);
    // Byte limits that the run crosses, on count rules above all.
    if (rnd.chance(action == 3 ? 50 : 15)) {
        r.byte_limit = 1 + rnd.below(3000);
        r.byte_count = rnd.below(3000);
    }
    return r;
}

// A value inside one of the rule's intervals, or near its edge.
uint32_t aim_address(Random& rnd, uint32_t addr, uint32_t mask)
{
    uint32_t a = net(addr), m = net(mask);
    uint32_t v = (a & m) | ((uint32_t)rnd.gen() & ~m);
    if (rnd.chance(20))
        v = rnd.chance(50) ? (a & m) - 1 : (a | ~m) + 1;
    return net(v);
}

Bytes tcp_options(Random& rnd)
{
    static const Bytes choices[] = {{},
                                    {2, 4, 5, 0xB4},
                                    {1, 3, 3, 7},
                                    {4, 2, 1, 1},
                                    {8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1},
                                    {11, 6, 0, 0, 0, 1, 1, 1}};
    return choices[rnd.below(6)];
}

Judged random_packet(Random& rnd, const std::vector<RuleRecord>& rules)
{
    const RuleRecord* aim = nullptr;
    if (!rules.empty() && rnd.chance(60))
        aim = &rules[rnd.below((uint32_t)rules.size())];

    uint8_t protocol = rnd.pick<uint8_t>({6, 6, 17, 17, 1, 47});
    if (aim && aim->protocol != 0 && rnd.chance(90))
        protocol = aim->protocol;
    uint32_t src = net(random_host_addr(rnd)), dst = net(random_host_addr(rnd));
    if (aim && aim->src_addr && rnd.chance(85))
        src = aim_address(rnd, aim->src_addr, aim->src_mask);
    if (aim && aim->dst_addr && rnd.chance(85))
        dst = aim_address(rnd, aim->dst_addr, aim->dst_mask);
    uint16_t sport = random_port(rnd), dport = random_port(rnd);
    if (aim) {
        uint32_t s = aim->port_counts & 15, d = aim->port_counts >> 4;
        if (s && rnd.chance(80))
            sport = (uint16_t)(aim->ports[rnd.below(s)] + rnd.pick({0, 0, 1, -1}));
        if (d && rnd.chance(80) && s + d <= 10)
            dport = (uint16_t)(aim->ports[s + rnd.below(d)] + rnd.pick({0, 0, 1, -1}));
    }
    int total = (int)rnd.pick({40u, 60u, 576u, 1500u, rnd.below(65536)});
    Bytes ip_options;
    if (rnd.chance(10))
        ip_options = rnd.pick<Bytes>({{7, 7, 4, 0, 0, 0, 0, 0}, {131, 3, 4, 0}, {68, 4, 5, 0}});

    Judged j;
    if (protocol == 6) {
        uint8_t flags = rnd.pick<uint8_t>(
            {0x02, 0x12, 0x10, 0x11, 0x04, (uint8_t)(rnd.gen() & 0x3F)});
        j.p = tcp(src, sport, dst, dport, flags, tcp_options(rnd), ip_options, total);
    } else if (protocol == 17) {
        j.p = udp(src, sport, dst, dport, total, ip_options);
    } else if (protocol == 1) {
        j.p = icmp(src, dst, rnd.pick<uint8_t>({0, 3, 8, 11, 127, 128, (uint8_t)rnd.gen()}), 0,
                   total);
    } else {
        j.p = other(protocol, src, dst, total);
    }
    if (rnd.chance(5))
        j.p = j.p.cut(rnd.below((uint32_t)j.p.transport.size() + 1));
    j.recv_if = rnd.pick({1u, 2u, 3u});
    j.send_if = rnd.chance(50) ? INBOUND : rnd.pick({1u, 2u, 3u});
    if (aim && (aim->flags & (RF_RECV_IF | RF_SEND_IF)) && rnd.chance(50)) {
        j.recv_if = aim->recv_if == INBOUND ? 1 : aim->recv_if;
        j.send_if = aim->send_if;
    }
    return j;
}

PF_FORWARD_ACTION judge(const Judged& j, bool indexed)
{
    Bytes header = j.p.header;
    Bytes transport = j.p.transport;
    transport.reserve(1);
    PF_FORWARD_ACTION result = PF_PASS;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        auto hook = indexed ? filter_packet : filter_packet_linear;
        result = hook(header.data(), transport.data(), (unsigned)transport.size(), j.recv_if,
                      j.send_if, 0, 0);
    });
    return result;
}

// The list as it stands, for putting it back: explicit numbers in list
// order give the same list again.
void restore(const std::vector<RuleRecord>& saved)
{
    rules_flush();
    for (RuleRecord r : saved)
        ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
}

// Everything but the link word, which differs once the list is put back.
bool same_records(const std::vector<RuleRecord>& a, const std::vector<RuleRecord>& b,
                  std::string* why)
{
    if (a.size() != b.size()) {
        *why = "rule counts differ";
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (std::memcmp((const uint8_t*)&a[i] + 4, (const uint8_t*)&b[i] + 4,
                        sizeof(RuleRecord) - 4) != 0) {
            std::ostringstream out;
            out << "rule " << i << " (number " << a[i].number << "): flags 0x" << std::hex
                << a[i].flags << "/0x" << b[i].flags << std::dec << ", packets "
                << a[i].packet_count << "/" << b[i].packet_count << ", bytes " << a[i].byte_count
                << "/" << b[i].byte_count;
            *why = out.str();
            return false;
        }
    }
    return true;
}

void queue_marker(const std::string& text)
{
    platform::run_at_irql(DISPATCH_LEVEL, [&] { log_message("%s", text.c_str()); });
}

class IndexedVerdict : public LoggedRules {
protected:
    // Waits until the writer has written the marker; then returns what the
    // file holds.
    std::vector<std::string> written_through(const std::string& marker)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<std::string> out = messages();
            if (!out.empty() && out.back() == marker)
                return out;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the writer thread did not write " << marker;
                return out;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // The lines between two markers.
    static std::vector<std::string> between(const std::vector<std::string>& lines,
                                            const std::string& from, const std::string& to)
    {
        auto a = std::find(lines.begin(), lines.end(), from);
        auto b = std::find(a, lines.end(), to);
        if (a == lines.end())
            return {"(no " + from + ")"};
        return std::vector<std::string>(a + 1, b);
    }

    // Judges one packet both ways from the same state; on a difference it
    // reports and goes on from the linear walk's state.
    bool compare(const Judged& j, int step, bool check_log)
    {
        std::vector<RuleRecord> before = stored();
        std::string a = "-- indexed " + std::to_string(step) + " --";
        std::string b = "-- linear " + std::to_string(step) + " --";
        std::string e = "-- end " + std::to_string(step) + " --";

        if (check_log)
            queue_marker(a);
        PF_FORWARD_ACTION indexed = judge(j, true);
        std::vector<RuleRecord> after_indexed = stored();
        if (check_log)
            queue_marker(b);
        restore(before);
        PF_FORWARD_ACTION linear = judge(j, false);
        std::vector<RuleRecord> after_linear = stored();

        std::string why;
        bool same = indexed == linear && same_records(after_indexed, after_linear, &why);
        if (same && check_log) {
            queue_marker(e);
            std::vector<std::string> lines = written_through(e);
            std::vector<std::string> la = between(lines, a, b), lb = between(lines, b, e);
            if (la != lb) {
                same = false;
                why = "log lines differ: " + std::to_string(la.size()) + " indexed, " +
                      std::to_string(lb.size()) + " linear" +
                      (la.empty() ? "" : ", first indexed: " + la[0]) +
                      (lb.empty() ? "" : ", first linear: " + lb[0]);
            }
        }
        if (!same)
            ADD_FAILURE() << "step " << step << ": verdict " << indexed << " indexed, " << linear
                          << " linear; " << why << "; " << before.size() << " rules, index "
                          << rules_index_bytes() << " bytes";
        return same;
    }
};

// Adds with explicit numbers anywhere in the list, deletes of a number,
// zeroes of one or all, now and then a flush.
void change_list(Random& rnd, int wanted_size, bool specific)
{
    std::vector<RuleRecord> now = stored();
    uint32_t op = rnd.below(100);
    if (op < 2) {
        rules_flush();
    } else if (op < 12 && !now.empty()) {
        rule_delete(now[rnd.below((uint32_t)now.size())].number);
    } else if (op < 18) {
        rules_zero(rnd.chance(30) || now.empty() ? 0 : now[rnd.below((uint32_t)now.size())].number);
    } else if ((int)now.size() < wanted_size || op < 60) {
        RuleRecord r = random_rule(rnd, specific && rnd.chance(95));
        // Mostly behind the tail, as a load does; numbers stay below the
        // wrap so that putting the list back gives it again.
        if (!now.empty() && rnd.chance(60) && now.back().number < 64000)
            r.number = (uint16_t)(now.back().number + rnd.pick({0, 1, 10}));
        ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
    }
}

// Many rules on a few nested destinations and port ranges, as block lists
// and service tables have them: each shared interval becomes a group of
// its own, and the pieces inside it name the group as well as their rules.
void share_intervals(Random& rnd, RuleRecord& r)
{
    if (rnd.chance(70)) {
        int which = (int)rnd.below(3);
        r.dst_addr = net(which == 0 ? 0x0A000000u : which == 1 ? 0x0A010000u : 0x0A010203u);
        r.dst_mask = prefix_mask(which == 0 ? 8 : which == 1 ? 16 : 32);
    }
    uint32_t s = r.port_counts & 0x0F;
    if (rnd.chance(60) && s + 2 <= 10) {
        bool low = rnd.chance(50);
        r.flags = (r.flags & ~(uint32_t)RF_DST_MASK) | RF_DST_RANGE;
        r.port_counts = (uint8_t)(s | 2u << 4);
        r.ports[s] = low ? 0 : 1024;
        r.ports[s + 1] = low ? 1023 : 65535;
    }
}

TEST_F(IndexedVerdict, SameEffectsAsTheLinearWalk)
{
    Random rnd(20261222);
    int differences = 0;
    int indexed_steps = 0;
    uint64_t outcomes[2] = {0, 0};

    for (int round = 0; round < 24 && differences < 3; round++) {
        rules_flush();
        int wanted = (int)rnd.pick({20u, 40u, 90u, 200u, 400u});
        bool specific = round % 3 == 2;
        bool shared = round % 4 == 1;
        while ((int)rules_count() < wanted) {
            RuleRecord r = random_rule(rnd, specific && rnd.chance(95));
            if (shared)
                share_intervals(rnd, r);
            ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
        }
        for (int k = 0; k < 60 && differences < 3; k++) {
            std::vector<RuleRecord> rules = stored();
            Judged j = random_packet(rnd, rules);
            if (rules_index_bytes() != 0)
                indexed_steps++;
            int step = round * 1000 + k;
            if (!compare(j, step, k % 6 == 0))
                differences++;
            outcomes[judge(j, false) == PF_DROP ? 1 : 0]++;
            if (rnd.chance(40))
                change_list(rnd, wanted, specific);
        }
    }
    // Most steps must have gone through an index, and both verdicts must
    // have been reached often, or the comparison proves little.
    EXPECT_GT(indexed_steps, 1000);
    EXPECT_GT(outcomes[0], 200u);
    EXPECT_GT(outcomes[1], 200u);
}

// Deletes that vacate places take them out of the fields' dense vectors
// (any, the groups and their summaries) and out of the tail's buckets, with
// no build between them; every rule left must still be met, and none that
// went. Each rule denies one destination port of its own, and shares its
// destination with many others (a group), or tests none (any), or sits in
// the tail on a /24 of its own: a wrong bit cleared loses a neighbour.
TEST_F(IndexedVerdict, VacatedPlacesLeaveTheirNeighboursMet)
{
    auto packet_for = [](const RuleRecord& r) {
        uint32_t dst = r.dst_addr ? r.dst_addr | net(7) : net(0x0B000001u);
        return Judged{tcp(net(0x01020304u), 5000, dst, r.ports[0]), 1, INBOUND};
    };
    Random rnd(1222);
    for (int round = 0; round < 4; round++) {
        rules_flush();
        for (uint16_t n = 1; n <= 212; n++) {
            RuleRecord r = rule(n, ACTION_DENY);
            r.protocol = 6;
            set_ports(r, {}, {(uint16_t)(1000 + n)});
            if (n > 200) {
                r.dst_addr = net(0xC0A80000u | (uint32_t)(n - 200) << 8);  // 192.168.k.0/24
                r.dst_mask = prefix_mask(24);
            } else if (n % 4 >= 2) {
                r.dst_addr = net(0x0A000000u);  // 10.0.0.0/8
                r.dst_mask = prefix_mask(8);
            }
            add(r);
        }
        ASSERT_NE(rules_index_bytes(), 0u);
        std::vector<RuleRecord> gone;
        for (int d = 0; d < 40; d++) {
            std::vector<RuleRecord> rules = stored();
            // Some in the tail first, then anywhere but the last.
            size_t at = d < 4 ? rules.size() - 2 - rnd.below(8)
                              : rnd.below((uint32_t)rules.size() - 1);
            rule_delete(rules[at].number);
            gone.push_back(rules[at]);
            for (const RuleRecord& r : stored())
                ASSERT_EQ(judge(packet_for(r), true), PF_DROP)
                    << "rule " << r.number << " after deleting " << rules[at].number;
            for (const RuleRecord& r : gone)
                ASSERT_EQ(judge(packet_for(r), true), PF_FORWARD) << "deleted rule " << r.number;
        }
    }
}

// Skip-to over an index and its tail: targets on a rule, between rules,
// past every indexed rule into the tail, and past the end.
TEST_F(IndexedVerdict, SkipToAcrossTheIndexAndItsTail)
{
    for (uint16_t target : {0, 150, 155, 900, 905, 1000, 1010, 1015, 65535}) {
        rules_flush();
        RuleRecord skip = rule(100, ACTION_SKIPTO | RF_LOG);
        skip.skipto = target;
        ASSERT_EQ(rule_add(&skip), STATUS_SUCCESS);
        for (uint16_t n = 110; n <= 1000; n += 10) {
            RuleRecord count = rule(n, ACTION_COUNT | (n % 50 == 0 ? RF_LOG : 0));
            count.protocol = 17;
            count.dst_addr = addr(10, 0, 0, (int)(n % 7));
            count.dst_mask = addr(255, 255, 255, 248);
            ASSERT_EQ(rule_add(&count), STATUS_SUCCESS);
        }
        ASSERT_NE(rules_index_bytes(), 0u);
        // Appended behind the index, into its tail.
        for (uint16_t n = 1005; n <= 1020; n += 5) {
            RuleRecord accept = rule(n, n == 1020 ? ACTION_ACCEPT : ACTION_COUNT);
            ASSERT_EQ(rule_add(&accept), STATUS_SUCCESS);
        }
        Judged j{udp(addr(1, 2, 3, 4), 9, addr(10, 0, 0, 3), 53), 1, INBOUND};
        compare(j, target, true);
    }
}

// Skip-to targets whose rules are deleted while the index stays: the walk
// must land on the first later rule still there whose number is at least
// the target, with the numbers ascending and with them wrapped (an
// automatic number past 65535), where lower numbers stand behind the
// emptied place. Every rule counts the packet, so a landing one place off
// shows in the counters. A wrapped list cannot be put back by adding its
// records again, so each side gets the list built afresh.
TEST_F(IndexedVerdict, SkipToOffEmptiedPlaces)
{
    struct Case {
        const char* name;
        bool wrapped;
        uint16_t target;
        std::vector<uint16_t> deleted;
    };
    const Case cases[] = {
        {"target emptied", false, 500, {500}},
        {"target between rules, next emptied", false, 505, {510}},
        {"a run emptied from the target on", false, 500, {500, 510, 520, 530}},
        {"every rule from the target emptied",
         false,
         900,
         {900, 910, 920, 930, 940, 950, 960, 970, 980, 990, 1000}},
        {"the skip-to rule's neighbours emptied", false, 500, {110, 120, 490}},
        {"wrapped, target emptied", true, 65200, {65200}},
        {"wrapped, last high number emptied", true, 65500, {65500}},
        {"wrapped, high numbers emptied", true, 65400, {65400, 65410, 65500}},
        {"wrapped, target among the low numbers", true, 1500, {64, 164}},
    };
    auto build = [](const Case& c, size_t deletes) {
        rules_flush();
        RuleRecord skip = rule(100, ACTION_SKIPTO | RF_LOG);
        skip.skipto = c.target;
        ASSERT_EQ(rule_add(&skip), STATUS_SUCCESS);
        uint16_t first = c.wrapped ? 65000 : 110;
        uint16_t last = c.wrapped ? 65500 : 1000;
        for (uint32_t n = first; n <= last; n += 10) {
            RuleRecord count = rule((uint16_t)n, ACTION_COUNT | (n % 50 == 0 ? RF_LOG : 0));
            ASSERT_EQ(rule_add(&count), STATUS_SUCCESS);
        }
        // Automatic numbers: 64, 164, ... behind 65500.
        for (int i = 0; c.wrapped && i < 20; i++) {
            RuleRecord count = rule(0, ACTION_COUNT);
            ASSERT_EQ(rule_add(&count), STATUS_SUCCESS);
        }
        // An insert in front builds the index over all of them.
        RuleRecord front = rule(c.wrapped ? 50 : 105, ACTION_COUNT);
        ASSERT_EQ(rule_add(&front), STATUS_SUCCESS);
        for (size_t k = 0; k < deletes; k++)
            rule_delete(c.deleted[k]);
    };
    const Judged packet{udp(addr(1, 2, 3, 4), 9, addr(10, 0, 0, 3), 53), 1, INBOUND};
    for (const Case& c : cases) {
        for (size_t deletes = 0; deletes <= c.deleted.size(); deletes++) {
            SCOPED_TRACE(std::string(c.name) + ", deletes " + std::to_string(deletes));
            build(c, deletes);
            ASSERT_NE(rules_index_bytes(), 0u);
            PF_FORWARD_ACTION indexed = judge(packet, true);
            std::vector<RuleRecord> after_indexed = stored();
            build(c, deletes);
            PF_FORWARD_ACTION linear = judge(packet, false);
            std::vector<RuleRecord> after_linear = stored();
            std::string why;
            EXPECT_EQ(indexed, linear);
            EXPECT_TRUE(same_records(after_indexed, after_linear, &why)) << why;
        }
    }
}

// Delete and zero find their rules through the index, not the list: the
// list must come out as a model list with every rule of the number taken
// out or zeroed, whether they stand at the head, in the middle, in runs of
// one number, in the tail or last, and after earlier deletes have left
// vacant places among them. Some rounds wrap the automatic numbers, where
// the index cannot bisect and the list or every place is read instead.
TEST_F(IndexedVerdict, DeletesAndZeroesLeaveTheListOfTheModel)
{
    struct Kept {
        uint16_t number;
        uint64_t packets;
        bool operator==(const Kept&) const = default;
    };
    Random rnd(7);
    uint64_t next_count = 1;
    auto add = [&](std::vector<Kept>& model, uint16_t number) {
        RuleRecord r = rule(number, ACTION_COUNT);
        r.packet_count = next_count++;
        ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
        model.push_back({r.number, r.packet_count});
    };
    for (int round = 0; round < 30; round++) {
        rules_flush();
        std::vector<Kept> model;
        uint16_t n = round % 5 == 4 ? 65000 : 100;
        int size = (int)rnd.pick({20u, 70u, 300u});
        for (int i = 0; i < size; i++) {
            n = (uint16_t)std::min<uint32_t>(n + rnd.pick({0, 0, 1, 10}), 65400);
            // From 65400 on automatic, 100 apart: they wrap past 65535.
            add(model, n == 65400 ? 0 : n);
        }
        while (!model.empty()) {
            size_t at = rnd.chance(15) ? (rnd.chance(50) ? 0 : model.size() - 1)
                                       : rnd.below((uint32_t)model.size());
            uint16_t chosen = model[at].number;
            if (rnd.chance(30)) {
                uint16_t number = rnd.chance(20) ? 0 : chosen;
                rules_zero(number);
                for (Kept& k : model)
                    if (number == 0 || k.number == number)
                        k.packets = 0;
            } else {
                rule_delete(chosen);
                std::erase_if(model, [&](const Kept& k) { return k.number == chosen; });
            }
            std::vector<Kept> now;
            for (const RuleRecord& r : stored())
                now.push_back({r.number, r.packet_count});
            ASSERT_TRUE(now == model) << "round " << round << ", number " << chosen;
            // Appended again behind the last: into the tail.
            if (rnd.chance(10) && !model.empty() && model.back().number < 65535)
                add(model, (uint16_t)(model.back().number + 1));
        }
    }
}

// A packet for which no indexed rule is a candidate still meets the rules
// appended behind the index.
TEST_F(IndexedVerdict, TailRulesMeetWhatTheIndexRulesOut)
{
    // Over a range of lengths, so that the last two rules stand in the
    // tail for some of them, whatever its size.
    int step = 0;
    for (int specific = 30; specific < 70; specific++) {
        rules_flush();
        for (int i = 0; i < specific; i++) {
            RuleRecord r = rule((uint16_t)(100 + i), ACTION_DENY);
            r.dst_addr = addr(10, 9, (uint8_t)i, 1);
            r.dst_mask = addr(255, 255, 255, 255);
            ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
        }
        RuleRecord count = rule(500, ACTION_COUNT | RF_LOG);
        ASSERT_EQ(rule_add(&count), STATUS_SUCCESS);
        RuleRecord deny = rule(510, ACTION_DENY);
        deny.protocol = 17;
        ASSERT_EQ(rule_add(&deny), STATUS_SUCCESS);
        ASSERT_NE(rules_index_bytes(), 0u);
        compare({udp(addr(1, 2, 3, 4), 9, addr(10, 9, 200, 1), 53), 1, INBOUND}, step++,
                specific % 8 == 0);
        compare({tcp(addr(1, 2, 3, 4), 9, addr(10, 9, 200, 1), 53), 1, INBOUND}, step++, false);
        compare({udp(addr(1, 2, 3, 4), 9, addr(10, 9, 3, 1), 53), 1, INBOUND}, step++, false);
    }
}

// A count rule over its byte limit loses its direction, inversion and port
// bits and matches more: the index must offer it for what it matches then.
TEST_F(IndexedVerdict, CountRuleWidenedByItsLimit)
{
    for (int i = 0; i < 40; i++) {
        RuleRecord r = rule((uint16_t)(100 + i), ACTION_DENY);
        r.protocol = 6;
        r.dst_addr = addr(10, 9, (uint8_t)i, 1);
        r.dst_mask = addr(255, 255, 255, 255);
        ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
    }
    RuleRecord limited = rule(500, ACTION_COUNT | RF_IN | RF_SRC_INVERT | RF_DST_RANGE);
    limited.src_addr = addr(10, 0, 0, 5);
    limited.src_mask = addr(255, 255, 255, 255);
    set_ports(limited, {}, {2000, 1000});  // an empty range: no TCP packet matches it
    limited.byte_limit = 100;
    limited.byte_count = 100;
    ASSERT_EQ(rule_add(&limited), STATUS_SUCCESS);
    // Enough rules behind it that it stands in the index, not in its tail.
    for (int i = 0; i < 60; i++) {
        RuleRecord r = rule((uint16_t)(600 + i), i == 59 ? ACTION_ACCEPT : ACTION_DENY);
        r.protocol = 17;
        r.src_addr = addr(10, 8, (uint8_t)i, 0);
        r.src_mask = addr(255, 255, 255, 0);
        ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
    }
    ASSERT_NE(rules_index_bytes(), 0u);

    // Its range is empty: no TCP packet matches it until two incoming ICMP
    // packets have taken it over its limit and its flag word is 3; then it
    // drops TCP from 10.0.0.5 to the ports 2000 and 1000, and once zeroed it
    // counts them. The first TCP packet meets the index built before the
    // replacement.
    int step = 0;
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 2; i++)
            compare({icmp(addr(10, 0, 0, 9), addr(10, 9, 50, 1), 8), 1, INBOUND}, step++, true);
        for (uint16_t port : {2000, 1000, 1500}) {
            for (unsigned send : {INBOUND, 2u}) {
                compare({tcp(addr(10, 0, 0, 5), 5, addr(10, 9, 50, 1), port), 1, send}, step++,
                        true);
                compare({tcp(addr(10, 0, 0, 9), 5, addr(10, 9, 50, 1), port), 1, send}, step++,
                        true);
            }
        }
        rules_zero(500);
    }
}

}  // namespace

namespace {

size_t index_blocks()
{
    size_t n = 0;
    for (const platform::PoolBlock& b : platform::pool_outstanding())
        n += b.tag == RULE_INDEX_POOL_TAG;
    return n;
}

// Every allocation of a rebuild refused in turn: the add still succeeds,
// the walk follows the list with the same effects, nothing of the
// half-built index is left behind, and the next change builds it again.
TEST_F(IndexedVerdict, PoolFaultsLeaveTheLinearWalk)
{
    Random rnd(7);
    std::vector<RuleRecord> base;
    for (int i = 0; i < 60; i++) {
        RuleRecord r = random_rule(rnd);
        r.number = (uint16_t)(100 + 10 * i);
        base.push_back(r);
    }
    int without_index = 0;
    for (unsigned k = 1; k < 40; k++) {
        restore(base);
        ASSERT_NE(rules_index_bytes(), 0u);
        size_t blocks_before = index_blocks();
        RuleRecord inserted = random_rule(rnd);
        inserted.number = 105;  // in the middle: a rebuild
        platform::pool_fail_nth(k);
        NTSTATUS status = rule_add(&inserted);
        platform::pool_clear_faults();
        ASSERT_EQ(status, STATUS_SUCCESS) << "fault at allocation " << k;
        ASSERT_EQ(rules_count(), 61u);
        if (rules_index_bytes() == 0) {
            without_index++;
            EXPECT_EQ(index_blocks(), 0u) << "fault at allocation " << k;
        } else {
            EXPECT_EQ(index_blocks(), blocks_before) << "fault at allocation " << k;
        }
        std::vector<RuleRecord> rules = stored();
        for (int p = 0; p < 20; p++)
            compare(random_packet(rnd, rules), (int)k * 100 + p, p == 0);
    }
    // The faults reached the build at every one of its allocations, and
    // past its last one the index was built.
    EXPECT_GE(without_index, 5);
    EXPECT_LT(without_index, 39);

    platform::pool_fail_tag(RULE_INDEX_POOL_TAG);
    restore(base);
    EXPECT_EQ(rules_index_bytes(), 0u);
    EXPECT_EQ(index_blocks(), 0u);
    std::vector<RuleRecord> rules = stored();
    for (int p = 0; p < 50; p++)
        compare(random_packet(rnd, rules), 10000 + p, p % 10 == 0);
    platform::pool_fail_tag(0);
    RuleRecord r = random_rule(rnd);
    r.number = 101;
    ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
    EXPECT_NE(rules_index_bytes(), 0u);
    rules_flush();
    EXPECT_EQ(index_blocks(), 0u);
}

}  // namespace
