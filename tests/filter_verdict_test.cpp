// The verdict over a real rule list: which rules a packet meets, what each
// action does to it and to the counters, and the log lines it leaves.
#include "filter_test_support.h"

#include <functional>

namespace {

using namespace filter_test;

const uint32_t A = addr(10, 0, 0, 5);
const uint32_t B = addr(10, 0, 0, 255);
const uint32_t C = addr(192, 168, 1, 7);
const uint32_t HOST = addr(255, 255, 255, 255);
const uint32_t NET24 = addr(255, 255, 255, 0);

RuleRecord with(RuleRecord r, const std::function<void(RuleRecord&)>& change)
{
    change(r);
    return r;
}

// A deny rule drops exactly the packets it matches.
RuleRecord deny(const std::function<void(RuleRecord&)>& change = [](RuleRecord&) {})
{
    return with(rule(100, ACTION_DENY), change);
}

struct MatchCase {
    const char* what;
    RuleRecord rule;
    Packet packet;
    unsigned recv_if;
    unsigned send_if;
    bool matches;
};

void run_match_cases(const std::vector<MatchCase>& cases)
{
    for (const MatchCase& c : cases) {
        rules_flush();
        add(c.rule);
        EXPECT_EQ(verdict(c.packet, c.recv_if, c.send_if), c.matches ? PF_DROP : PF_FORWARD)
            << c.what;
    }
}

using VerdictMatch = Rules;

TEST_F(VerdictMatch, DirectionAndInterfaces)
{
    const Packet p = udp(A, 137, B, 137);
    auto flags = [](uint32_t f) { return deny([f](RuleRecord& r) { r.flags |= f; }); };
    auto ifs = [](uint32_t f, uint32_t recv, uint32_t send) {
        return deny([=](RuleRecord& r) {
            r.flags |= f;
            r.recv_if = recv;
            r.send_if = send;
        });
    };
    run_match_cases({
        {"in rule, incoming", flags(RF_IN), p, 2, INBOUND, true},
        {"in rule, outgoing", flags(RF_IN), p, 2, 3, false},
        {"in rule, outgoing with no receive index", flags(RF_IN), p, INBOUND, 3, false},
        {"out rule, incoming", flags(RF_OUT), p, 2, INBOUND, false},
        {"out rule, forwarded is outgoing", flags(RF_OUT), p, 2, 3, true},
        {"in and out, incoming", flags(RF_IN | RF_OUT), p, 2, INBOUND, true},
        {"in and out, outgoing", flags(RF_IN | RF_OUT), p, 2, 3, true},
        {"neither, outgoing", flags(0), p, 2, 3, true},
        {"receive index equal", ifs(RF_RECV_IF, 2, 0), p, 2, INBOUND, true},
        {"receive index differs", ifs(RF_RECV_IF, 2, 0), p, 3, INBOUND, false},
        {"receive index alone ignores send_if", ifs(RF_RECV_IF, 2, 9), p, 2, 3, true},
        {"send index equal", ifs(RF_SEND_IF, 0, 3), p, 2, 3, true},
        {"send index differs", ifs(RF_SEND_IF, 0, 3), p, 2, 4, false},
        {"send index of an incoming packet", ifs(RF_SEND_IF, 0, INBOUND), p, 2, INBOUND, true},
        {"both indexes", ifs(RF_RECV_IF | RF_SEND_IF, 2, 3), p, 2, 3, true},
        {"both indexes, send differs", ifs(RF_RECV_IF | RF_SEND_IF, 2, 3), p, 2, 4, false},
        {"both indexes, receive differs", ifs(RF_RECV_IF | RF_SEND_IF, 2, 3), p, 5, 3, false},
        {"via: receive index", ifs(RF_VIA, 3, 77), p, 3, 5, true},
        {"via: send index of an outgoing packet", ifs(RF_VIA, 3, 77), p, 2, 3, true},
        {"via: neither", ifs(RF_VIA, 3, 3), p, 4, 5, false},
        {"via: both directions", ifs(RF_VIA, 3, 77), p, 3, INBOUND, true},
        {"via on 0xFFFFFFFF: every incoming packet", ifs(RF_VIA, INBOUND, 0), p, 9, INBOUND, true},
        {"via on 0xFFFFFFFF: not an outgoing one", ifs(RF_VIA, INBOUND, 0), p, 9, 4, false},
    });
}

TEST_F(VerdictMatch, ProtocolAndAddresses)
{
    auto proto = [](uint8_t n) { return deny([n](RuleRecord& r) { r.protocol = n; }); };
    auto src = [](uint32_t a, uint32_t m, uint32_t f = 0) {
        return deny([=](RuleRecord& r) {
            r.src_addr = a;
            r.src_mask = m;
            r.flags |= f;
        });
    };
    auto dst = [](uint32_t a, uint32_t m, uint32_t f = 0) {
        return deny([=](RuleRecord& r) {
            r.dst_addr = a;
            r.dst_mask = m;
            r.flags |= f;
        });
    };
    const uint32_t A6 = addr(10, 0, 0, 6);
    run_match_cases({
        {"protocol TCP, TCP packet", proto(6), tcp(A, 1025, B, 80), 2, INBOUND, true},
        {"protocol TCP, UDP packet", proto(6), udp(A, 1025, B, 80), 2, INBOUND, false},
        {"protocol 0, protocol 47", proto(0), other(47, A, B), 2, INBOUND, true},
        {"protocol 47, protocol 47", proto(47), other(47, A, B), 2, INBOUND, true},
        {"protocol 47, ICMP", proto(47), icmp(A, B, 8), 2, INBOUND, false},
        {"source host: same", src(A, HOST), udp(A, 1, B, 2), 2, INBOUND, true},
        {"source host: other", src(A, HOST), udp(A6, 1, B, 2), 2, INBOUND, false},
        {"source net: inside", src(addr(10, 0, 0, 0), NET24), udp(A6, 1, B, 2), 2, INBOUND, true},
        {"source net: outside", src(addr(10, 0, 0, 0), NET24), udp(C, 1, B, 2), 2, INBOUND, false},
        {"source net: host bits of the rule masked", src(addr(10, 0, 0, 99), NET24),
         udp(A, 1, B, 2), 2, INBOUND, true},
        {"source with mask 0 matches all", src(C, 0), udp(A, 1, B, 2), 2, INBOUND, true},
        {"source 0 matches all", src(0, HOST), udp(C, 1, B, 2), 2, INBOUND, true},
        {"source 0 inverted matches none", src(0, HOST, RF_SRC_INVERT), udp(C, 1, B, 2), 2, INBOUND,
         false},
        {"source inverted: same", src(A, HOST, RF_SRC_INVERT), udp(A, 1, B, 2), 2, INBOUND, false},
        {"source inverted: other", src(A, HOST, RF_SRC_INVERT), udp(A6, 1, B, 2), 2, INBOUND, true},
        {"destination host: same", dst(B, HOST), udp(A, 1, B, 2), 2, INBOUND, true},
        {"destination host: other", dst(B, HOST), udp(A, 1, A6, 2), 2, INBOUND, false},
        {"destination not tested on the source", dst(A, HOST), udp(A, 1, B, 2), 2, INBOUND, false},
        {"destination inverted: same", dst(B, HOST, RF_DST_INVERT), udp(A, 1, B, 2), 2, INBOUND,
         false},
        {"destination inverted: other", dst(B, HOST, RF_DST_INVERT), udp(A, 1, C, 2), 2, INBOUND,
         true},
        {"source inversion leaves destination alone",
         with(dst(B, HOST, RF_SRC_INVERT),
              [&](RuleRecord& r) {
                  r.src_addr = C;
                  r.src_mask = HOST;
              }),
         udp(A, 1, B, 2), 2, INBOUND, true},
        {"destination 0 matches all", dst(0, HOST), udp(A, 1, C, 2), 2, INBOUND, true},
        {"destination 0 inverted matches none", dst(0, 0, RF_DST_INVERT), udp(A, 1, B, 2), 2,
         INBOUND, false},
    });
}

TEST_F(VerdictMatch, HeaderTests)
{
    const Bytes rr = {7, 3, 4, 0};
    auto ports = [](std::vector<uint16_t> s, std::vector<uint16_t> d, uint32_t f = 0) {
        return deny([=](RuleRecord& r) {
            set_ports(r, s, d);
            r.flags |= f;
        });
    };
    const RuleRecord needs_rr = deny([](RuleRecord& r) { r.ipopt_required = IPOPT_BIT_RR; });
    const RuleRecord same_bytes = deny([](RuleRecord& r) {
        r.ipopt_required = IPOPT_BIT_LSRR;
        r.ipopt_forbidden = IPOPT_BIT_LSRR;
    });
    const RuleRecord echo_only = deny([](RuleRecord& r) {
        r.flags |= RF_ICMP_TYPES;
        r.icmp_types[0] = 1u << 8;
    });
    const RuleRecord untyped_bitmap = deny([](RuleRecord& r) { r.icmp_types[0] = 1u << 8; });
    const RuleRecord needs_mss = deny([](RuleRecord& r) { r.tcpopt_required = TCPOPT_BIT_MSS; });
    const RuleRecord syn_not_ack = deny([](RuleRecord& r) {
        r.tcpflags_required = TCPFLAG_SYN;
        r.tcpflags_forbidden = TCPFLAG_ACK;
    });
    const RuleRecord established = deny([](RuleRecord& r) { r.match_flags = MF_ESTABLISHED; });
    const RuleRecord dns = ports({}, {53});
    const Bytes mss = {2, 4, 5, 180};
    run_match_cases({
        {"IP option required, present", needs_rr, udp(A, 1, B, 2, -1, rr), 2, INBOUND, true},
        {"IP option required, absent", needs_rr, udp(A, 1, B, 2), 2, INBOUND, false},
        {"IP option test on another protocol", needs_rr, other(47, A, B), 2, INBOUND, false},
        {"equal option bytes make no test", same_bytes, udp(A, 1, B, 2), 2, INBOUND, true},
        {"ICMP type in the set", echo_only, icmp(A, B, 8), 2, INBOUND, true},
        {"ICMP type not in the set", echo_only, icmp(A, B, 0), 2, INBOUND, false},
        {"bitmap without RF_ICMP_TYPES", untyped_bitmap, icmp(A, B, 0), 2, INBOUND, true},
        {"TCP option present", needs_mss, tcp(A, 1, B, 2, TCPFLAG_SYN, mss), 2, INBOUND, true},
        {"TCP option absent", needs_mss, tcp(A, 1, B, 2, TCPFLAG_SYN), 2, INBOUND, false},
        {"TCP option test not made for UDP", needs_mss, udp(A, 1, B, 2), 2, INBOUND, true},
        {"SYN not ACK: SYN", syn_not_ack, tcp(A, 1, B, 2, TCPFLAG_SYN), 2, INBOUND, true},
        {"SYN not ACK: SYN ACK", syn_not_ack, tcp(A, 1, B, 2, TCPFLAG_SYN | TCPFLAG_ACK), 2,
         INBOUND, false},
        {"established: SYN", established, tcp(A, 1, B, 2, TCPFLAG_SYN), 2, INBOUND, false},
        {"established: SYN ACK", established, tcp(A, 1, B, 2, TCPFLAG_SYN | TCPFLAG_ACK), 2,
         INBOUND, true},
        {"established not tested on UDP", established, udp(A, 1, B, 2), 2, INBOUND, true},
        {"destination port 53 from bytes 00 35", dns, udp(A, 1, B, 0x0035), 2, INBOUND, true},
        {"destination port 54", dns, udp(A, 1, B, 54), 2, INBOUND, false},
        {"destination port on TCP", dns, tcp(A, 1, B, 53), 2, INBOUND, true},
        {"port list not tried on ICMP", dns, icmp(A, B, 3), 2, INBOUND, true},
        {"port list not tried on protocol 47", dns, other(47, A, B), 2, INBOUND, true},
        {"source port fails first", ports({137}, {53}), udp(A, 138, B, 53), 2, INBOUND, false},
        {"source and destination", ports({137}, {53}), udp(A, 137, B, 53), 2, INBOUND, true},
        {"destination list behind the source list", ports({137, 138}, {53}), udp(A, 138, B, 137), 2,
         INBOUND, false},
        {"source range", ports({1000, 2000}, {}, RF_SRC_RANGE), udp(A, 1500, B, 1), 2, INBOUND,
         true},
        {"source range, below", ports({1000, 2000}, {}, RF_SRC_RANGE), udp(A, 999, B, 1), 2,
         INBOUND, false},
        {"source range flag is not the destination's", ports({}, {1000, 2000}, RF_SRC_RANGE),
         udp(A, 1, B, 1500), 2, INBOUND, false},
        {"destination range", ports({137}, {100, 200}, RF_DST_RANGE), udp(A, 137, B, 150), 2,
         INBOUND, true},
        {"destination mask", ports({}, {1024, 0xFC00}, RF_DST_MASK), udp(A, 1, B, 2047), 2, INBOUND,
         true},
        {"destination mask, above", ports({}, {1024, 0xFC00}, RF_DST_MASK), udp(A, 1, B, 2048), 2,
         INBOUND, false},
        {"source mask and range", ports({0, 0xFFF0, 500, 600, 9}, {}, RF_SRC_MASK | RF_SRC_RANGE),
         udp(A, 9, B, 1), 2, INBOUND, true},
    });
}

// A rule whose tests need transport bytes beyond PacketLength does not
// match; a rule that needs none matches whatever is there.
TEST_F(VerdictMatch, ShortPackets)
{
    const RuleRecord dst_port = deny([](RuleRecord& r) { set_ports(r, {}, {80}); });
    const RuleRecord src_port = deny([](RuleRecord& r) { set_ports(r, {1025}, {}); });
    const RuleRecord flags = deny([](RuleRecord& r) { r.tcpflags_forbidden = TCPFLAG_RST; });
    const RuleRecord options = deny([](RuleRecord& r) { r.tcpopt_required = TCPOPT_BIT_MSS; });
    const RuleRecord no_options = deny([](RuleRecord& r) { r.tcpopt_forbidden = TCPOPT_BIT_MSS; });
    const RuleRecord typed = deny([](RuleRecord& r) {
        r.flags |= RF_ICMP_TYPES;
        r.icmp_types[0] = 1u << 8;
    });
    const RuleRecord any = deny();
    const Packet t = tcp(A, 1025, B, 80);
    const Packet u = udp(A, 1025, B, 80);
    // Data offset 8: twelve bytes of options, MSS last.
    const Packet t_mss = tcp(A, 1025, B, 80, TCPFLAG_SYN, {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 5, 180});
    Packet t_offset2 = t;
    t_offset2.transport[12] = 2 << 4;
    const Packet i = icmp(A, B, 8);
    run_match_cases({
        {"TCP ports cut at 3", dst_port, t.cut(3), 2, INBOUND, false},
        {"TCP ports whole at 4", dst_port, t.cut(4), 2, INBOUND, true},
        {"UDP source port test cut at 3", src_port, u.cut(3), 2, INBOUND, false},
        {"UDP source port test at 4", src_port, u.cut(4), 2, INBOUND, true},
        {"TCP without port test, nothing there", any, t.cut(0), 2, INBOUND, true},
        {"UDP without port test, nothing there", any, u.cut(0), 2, INBOUND, true},
        {"TCP flags cut at 13", flags, t.cut(13), 2, INBOUND, false},
        {"TCP flags at 14", flags, t.cut(14), 2, INBOUND, true},
        {"TCP options cut at 31 of 32", options, t_mss.cut(31), 2, INBOUND, false},
        {"TCP options whole at 32", options, t_mss.cut(32), 2, INBOUND, true},
        {"TCP data offset 5 cut at 19", no_options, t.cut(19), 2, INBOUND, false},
        {"TCP data offset 5 at 20", no_options, t.cut(20), 2, INBOUND, true},
        {"TCP data offset below 5 cut at 12", no_options, t_offset2.cut(12), 2, INBOUND, false},
        {"TCP data offset below 5 at 13", no_options, t_offset2.cut(13), 2, INBOUND, true},
        {"ICMP type test with nothing there", typed, i.cut(0), 2, INBOUND, false},
        {"ICMP type test with the type alone", typed, i.cut(1), 2, INBOUND, true},
        {"ICMP without type test, nothing there", any, i.cut(0), 2, INBOUND, true},
        {"other protocol, nothing there", any, other(47, A, B).cut(0), 2, INBOUND, true},
    });
}

using VerdictAction = Rules;

TEST_F(VerdictAction, EmptyTableForwards)
{
    EXPECT_EQ(verdict(tcp(A, 1, B, 2), 2, INBOUND), PF_FORWARD);
    EXPECT_EQ(verdict(icmp(A, B, 8), 2, 3), PF_FORWARD);
}

TEST_F(VerdictAction, AcceptCountsTheTotalLengthAndForwards)
{
    RuleRecord r = rule(100, ACTION_ACCEPT);
    r.packet_count = 5;
    r.byte_count = 100;
    add(r);
    add(rule(200, ACTION_DENY));
    // The IP total length counts, not the bytes that came with the packet.
    EXPECT_EQ(verdict(udp(A, 1, B, 2, 1400), 2, INBOUND), PF_FORWARD);
    EXPECT_EQ(verdict(udp(A, 1, B, 2, 65535), 2, INBOUND), PF_FORWARD);
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].packet_count, 7u);
    EXPECT_EQ(s[0].byte_count, 100u + 1400u + 65535u);
    EXPECT_EQ(s[1].packet_count, 0u);
}

TEST_F(VerdictAction, CountGoesOnAndDenyKeepsItsCounters)
{
    add(rule(100, ACTION_COUNT));
    add(with(rule(200, ACTION_DENY), [](RuleRecord& r) {
        r.protocol = 6;
        r.packet_count = 7;
        r.byte_count = 70;
        r.byte_limit = 1;  // not consulted by a deny rule
    }));
    add(rule(300, ACTION_COUNT));
    EXPECT_EQ(verdict(tcp(A, 1, B, 2, TCPFLAG_ACK, {}, {}, 60), 2, INBOUND), PF_DROP);
    EXPECT_EQ(verdict(udp(A, 1, B, 2, 30), 2, INBOUND), PF_FORWARD);
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].packet_count, 2u);
    EXPECT_EQ(s[0].byte_count, 90u);
    EXPECT_EQ(s[1].packet_count, 7u);
    EXPECT_EQ(s[1].byte_count, 70u);
    EXPECT_EQ(s[2].packet_count, 1u);
    EXPECT_EQ(s[2].byte_count, 30u);
}

TEST_F(VerdictAction, UnnamedCodesActAsAccept)
{
    for (uint32_t code : {1u, 4u, 5u, 7u, 0x80u, 0xFFu}) {
        rules_flush();
        add(rule(100, code));
        add(rule(200, ACTION_DENY));
        EXPECT_EQ(verdict(udp(A, 1, B, 2, 40), 2, INBOUND), PF_FORWARD) << code;
        std::vector<RuleRecord> s = stored();
        EXPECT_EQ(s[0].packet_count, 1u) << code;
        EXPECT_EQ(s[0].byte_count, 40u) << code;
        EXPECT_EQ(s[0].flags, code);
    }
}

TEST_F(VerdictAction, SkipToMovesForwardOnly)
{
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> rules;  // number, skip-to target or 0
        std::vector<uint64_t> counted;  // packets counted per rule, in list order
    };
    // Every rule without a target counts; a skip-to rule counts nothing.
    const Case cases[] = {
        {"to a later number", {{100, 300}, {200, 0}, {300, 0}, {400, 0}}, {0, 0, 1, 1}},
        {"to a number between rules", {{100, 250}, {200, 0}, {300, 0}, {400, 0}}, {0, 0, 1, 1}},
        {"above every later rule: the next", {{100, 500}, {200, 0}, {300, 0}}, {0, 1, 1}},
        {"at or below the next: the next", {{100, 50}, {200, 0}, {300, 0}}, {0, 1, 1}},
        {"to the next rule's own number", {{100, 200}, {200, 0}, {300, 0}}, {0, 1, 1}},
        {"never backwards", {{100, 0}, {200, 100}, {300, 0}}, {1, 0, 1}},
        {"to its own number: the next", {{100, 0}, {200, 200}, {200, 0}, {300, 0}}, {1, 0, 1, 1}},
        {"to the first of equal numbers", {{100, 200}, {150, 0}, {200, 0}, {200, 0}}, {0, 0, 1, 1}},
        {"unsigned numbers", {{100, 40000}, {200, 0}, {40000, 0}}, {0, 0, 1}},
        {"last rule: walk ends", {{100, 0}, {200, 300}}, {1, 0}},
        {"chained", {{100, 300}, {200, 0}, {300, 500}, {400, 0}, {500, 0}}, {0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        rules_flush();
        for (auto [number, target] : c.rules) {
            RuleRecord r = rule(number, target ? ACTION_SKIPTO : ACTION_COUNT);
            r.skipto = target;
            // A skip-to rule has no byte limit.
            r.byte_limit = target ? 1 : 0;
            r.byte_count = target ? 1000 : 0;
            add(r);
        }
        EXPECT_EQ(verdict(udp(A, 1, B, 2), 2, INBOUND), PF_FORWARD) << c.what;
        std::vector<RuleRecord> s = stored();
        ASSERT_EQ(s.size(), c.counted.size()) << c.what;
        for (size_t i = 0; i < s.size(); i++)
            EXPECT_EQ(s[i].packet_count, c.counted[i]) << c.what << ", rule " << i;
    }
}

TEST_F(VerdictAction, SkipToTargetIsTestedInFull)
{
    add(with(rule(100, ACTION_SKIPTO), [](RuleRecord& r) { r.skipto = 300; }));
    add(rule(200, ACTION_DENY));
    add(with(rule(300, ACTION_DENY), [](RuleRecord& r) { r.protocol = 6; }));
    add(rule(400, ACTION_COUNT));
    EXPECT_EQ(verdict(udp(A, 1, B, 2), 2, INBOUND), PF_FORWARD);
    EXPECT_EQ(verdict(tcp(A, 1, B, 2), 2, INBOUND), PF_DROP);
    EXPECT_EQ(stored()[3].packet_count, 1u);
}

TEST_F(VerdictAction, ByteLimitOfAnAcceptRule)
{
    const uint32_t flags = ACTION_ACCEPT | RF_IN | 0x8000u;
    add(with(rule(100, flags), [](RuleRecord& r) { r.byte_limit = 100; }));
    add(rule(200, ACTION_COUNT));
    const Packet p = udp(A, 1, B, 2, 50);
    std::vector<PF_FORWARD_ACTION> got;
    for (int i = 0; i < 4; i++)
        got.push_back(verdict(p, 2, INBOUND));
    // 0, 50 and 100 (equal to the limit) let a packet through; 150 does not.
    EXPECT_EQ(got, (std::vector<PF_FORWARD_ACTION>{PF_FORWARD, PF_FORWARD, PF_FORWARD, PF_DROP}));
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].packet_count, 3u);
    EXPECT_EQ(s[0].byte_count, 150u);
    EXPECT_EQ(s[0].flags, flags);
    EXPECT_EQ(s[1].packet_count, 0u);
}

TEST_F(VerdictAction, ByteLimitOfACountRuleReplacesItsFlagWord)
{
    add(with(rule(100, ACTION_COUNT | RF_IN | RF_RECV_IF | RF_SRC_RANGE | 0x80000000u),
             [](RuleRecord& r) {
                 r.byte_limit = 60;
                 r.byte_count = 61;
                 r.recv_if = 2;
                 set_ports(r, {10, 20}, {});
             }));
    add(rule(200, ACTION_COUNT));
    EXPECT_EQ(verdict(udp(A, 15, B, 2, 40), 2, INBOUND), PF_DROP);
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].flags, 3u);
    EXPECT_EQ(s[0].packet_count, 0u);
    EXPECT_EQ(s[0].byte_count, 61u);
    EXPECT_EQ(s[1].packet_count, 0u);
    // Now both directions, every interface, and the ports read as singles:
    // 10 and 20 match, 15 no longer does.
    EXPECT_EQ(verdict(udp(A, 20, B, 2, 40), 9, 3), PF_DROP);
    EXPECT_EQ(verdict(udp(A, 15, B, 2, 40), 2, INBOUND), PF_FORWARD);
    EXPECT_EQ(stored()[1].packet_count, 1u);
}

using VerdictLog = LoggedRules;

TEST_F(VerdictLog, ExactLines)
{
    struct Case {
        RuleRecord rule;
        Packet packet;
        unsigned recv_if;
        unsigned send_if;
        const char* message;
    };
    auto logging = [](uint16_t number, uint32_t action, uint16_t skipto = 0) {
        RuleRecord r = rule(number, action | RF_LOG);
        r.skipto = skipto;
        return r;
    };
    const uint32_t HI = addr(255, 255, 255, 255);
    const Case cases[] = {
        {logging(300, ACTION_COUNT), udp(A, 137, B, 137), 2, INBOUND,
         "300 Count UDP 10.0.0.5:137 10.0.0.255:137 in via if2"},
        {logging(100, ACTION_DENY), tcp(C, 1025, A, 80), 2, 0x1a,
         "100 Deny TCP 192.168.1.7:1025 10.0.0.5:80 out via if1a"},
        {logging(7, ACTION_ACCEPT), tcp(A, 65535, B, 0), 0xabcdef12, INBOUND,
         "7 Accept TCP 10.0.0.5:65535 10.0.0.255:0 in via ifabcdef12"},
        {logging(100, ACTION_SKIPTO, 300), udp(A, 53, B, 53), 1, INBOUND,
         "100 SkipTo 300 UDP 10.0.0.5:53 10.0.0.255:53 in via if1"},
        {logging(100, 5), udp(A, 53, B, 53), 1, INBOUND,
         "100  UDP 10.0.0.5:53 10.0.0.255:53 in via if1"},
        {logging(100, ACTION_ACCEPT), icmp(A, B, 8, 0), 2, INBOUND,
         "100 Accept ICMP:8.0 10.0.0.5 10.0.0.255 in via if2"},
        {logging(100, ACTION_ACCEPT), icmp(A, B, 3, 13), 2, 4,
         "100 Accept ICMP:3.13 10.0.0.5 10.0.0.255 out via if4"},
        {logging(100, ACTION_ACCEPT), other(47, A, B), 2, INBOUND,
         "100 Accept PROTO 47  10.0.0.5 10.0.0.255 in via if2"},
        {logging(100, ACTION_ACCEPT), other(0, A, B), 2, INBOUND,
         "100 Accept PROTO 0  10.0.0.5 10.0.0.255 in via if2"},
        // The longest message there can be: 85 characters.
        {logging(65535, ACTION_SKIPTO, 65535), tcp(HI, 65535, HI, 65535), 1, 0xfffffffe,
         "65535 SkipTo 65535 TCP 255.255.255.255:65535 255.255.255.255:65535 out via iffffffffe"},
        // Cut packets show what they have.
        {logging(100, ACTION_COUNT), udp(A, 137, B, 138).cut(3), 2, INBOUND,
         "100 Count UDP 10.0.0.5:137 10.0.0.255:? in via if2"},
        {logging(100, ACTION_COUNT), udp(A, 137, B, 138).cut(1), 2, INBOUND,
         "100 Count UDP 10.0.0.5:? 10.0.0.255:? in via if2"},
        {logging(100, ACTION_COUNT), tcp(A, 137, B, 138).cut(0), 2, INBOUND,
         "100 Count TCP 10.0.0.5:? 10.0.0.255:? in via if2"},
        {logging(100, ACTION_COUNT), icmp(A, B, 8).cut(1), 2, INBOUND,
         "100 Count ICMP:8.? 10.0.0.5 10.0.0.255 in via if2"},
        {logging(100, ACTION_COUNT), icmp(A, B, 8).cut(0), 2, INBOUND,
         "100 Count ICMP:?.? 10.0.0.5 10.0.0.255 in via if2"},
    };
    std::vector<std::string> want;
    for (const Case& c : cases) {
        rules_flush();
        add(c.rule);
        verdict(c.packet, c.recv_if, c.send_if);
        want.push_back(c.message);
    }
    EXPECT_EQ(logged(), want);
}

TEST_F(VerdictLog, OneLinePerLoggedMatchInWalkOrder)
{
    add(rule(100, ACTION_COUNT | RF_LOG));
    add(rule(150, ACTION_COUNT));  // matches, not logged
    add(with(rule(160, ACTION_DENY | RF_LOG), [](RuleRecord& r) { r.protocol = 6; }));  // misses
    add(with(rule(200, ACTION_SKIPTO | RF_LOG), [](RuleRecord& r) { r.skipto = 400; }));
    add(rule(300, ACTION_DENY | RF_LOG));  // skipped over
    add(rule(400, ACTION_ACCEPT | RF_LOG));
    add(rule(500, ACTION_DENY | RF_LOG));  // after the decision
    EXPECT_EQ(verdict(udp(A, 137, B, 137), 2, INBOUND), PF_FORWARD);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "100 Count UDP 10.0.0.5:137 10.0.0.255:137 in via if2",
                            "200 SkipTo 400 UDP 10.0.0.5:137 10.0.0.255:137 in via if2",
                            "400 Accept UDP 10.0.0.5:137 10.0.0.255:137 in via if2",
                        }));
}

TEST_F(VerdictLog, DroppedPacketsStillLog)
{
    add(with(rule(100, ACTION_ACCEPT | RF_LOG), [](RuleRecord& r) {
        r.protocol = 17;
        r.byte_limit = 10;
        r.byte_count = 11;
    }));
    add(with(rule(200, ACTION_COUNT | RF_LOG), [](RuleRecord& r) {
        r.protocol = 6;
        r.byte_limit = 10;
        r.byte_count = 11;
    }));
    add(rule(300, ACTION_DENY | RF_LOG));
    EXPECT_EQ(verdict(udp(A, 1, B, 2), 2, INBOUND), PF_DROP);
    EXPECT_EQ(verdict(tcp(A, 1, B, 2), 2, INBOUND), PF_DROP);
    // The count rule's flag word is now 3: it still drops, but logs no more.
    EXPECT_EQ(verdict(tcp(A, 1, B, 2), 2, INBOUND), PF_DROP);
    EXPECT_EQ(verdict(other(47, A, B), 2, INBOUND), PF_DROP);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "100 Accept UDP 10.0.0.5:1 10.0.0.255:2 in via if2",
                            "200 Count TCP 10.0.0.5:1 10.0.0.255:2 in via if2",
                            "300 Deny PROTO 47  10.0.0.5 10.0.0.255 in via if2",
                        }));
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].flags, ACTION_ACCEPT | RF_LOG);
    EXPECT_EQ(s[1].flags, 3u);
    EXPECT_EQ(s[2].packet_count, 0u);
}

// Zeroing a replaced count rule lets it count and pass packets on again.
TEST_F(VerdictLog, ReplacedCountRuleAfterZero)
{
    add(with(rule(100, ACTION_COUNT | RF_OUT), [](RuleRecord& r) { r.byte_limit = 50; }));
    add(rule(200, ACTION_ACCEPT));
    const Packet p = udp(A, 1, B, 2, 60);
    EXPECT_EQ(verdict(p, 2, 3), PF_FORWARD);
    EXPECT_EQ(verdict(p, 2, 3), PF_DROP);
    EXPECT_EQ(stored()[0].flags, 3u);
    rules_zero(100);
    EXPECT_EQ(verdict(p, 2, INBOUND), PF_FORWARD);  // incoming now matches too
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].packet_count, 1u);
    EXPECT_EQ(s[0].byte_count, 60u);
    EXPECT_EQ(s[1].packet_count, 2u);
    EXPECT_EQ(logged(), std::vector<std::string>{"Entry 100 cleared."});
}

}  // namespace
