// Malformed packets against the loaded driver. A bad IP header goes through
// the IP stack, which drops it before the hook; everything the stack hands
// on, and every transport-level fault, is judged with the buffers cut to
// exactly the bytes that exist, so a read past them is a sanitizer report.
#include "driver_test_support.h"

#include <memory>

using namespace driver_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG INBOUND = INVALID_PF_IF_INDEX;  // the send index of an incoming packet

using packet_builder::join;

// An IPv4 header from 10.0.0.1 to 10.0.0.2; options are padded to words and
// counted in the header length.
Bytes ip_header(uint8_t protocol, uint16_t total, const Bytes& options = {})
{
    return packet_builder::ipv4_header({.protocol = protocol,
                                        .src = packet_builder::address(10, 0, 0, 1),
                                        .dst = packet_builder::address(10, 0, 0, 2),
                                        .options = options,
                                        .total_length = total});
}

// A TCP segment 40000 -> 80 with its flags; the data offset covers the
// options, padded to words, unless given.
Bytes tcp(uint8_t flags, const Bytes& options = {}, int data_offset = -1)
{
    return packet_builder::tcp_header({.sport = 40000,
                                       .dport = 80,
                                       .flags = flags,
                                       .options = options,
                                       .data_offset = data_offset,
                                       .seq = 1,
                                       .window = 0x2000});
}

// 1025 -> 53, eight bytes of payload.
const Bytes udp_53 = {0x04, 0x01, 0x00, 0x35, 0x00, 0x10, 0,   0,
                      'p',  'a',  'y',  'l',  'o',  'a',  'd', '!'};

Bytes cut(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// The rule under test: number 200, deny, behind the count rule 100 that
// shows whether the hook saw the packet.
RuleRecord deny(uint8_t protocol)
{
    RuleRecord r = rule(200, ACTION_DENY);
    r.protocol = protocol;
    return r;
}

RuleRecord deny_dport(uint8_t protocol, uint16_t port)
{
    RuleRecord r = deny(protocol);
    r.port_counts = 0x10;
    r.ports[0] = port;
    return r;
}

RuleRecord deny_ipopts(uint8_t required, uint8_t forbidden)
{
    RuleRecord r = deny(0);
    r.ipopt_required = required;
    r.ipopt_forbidden = forbidden;
    return r;
}

RuleRecord deny_tcpopts(uint8_t required, uint8_t forbidden)
{
    RuleRecord r = deny(6);
    r.tcpopt_required = required;
    r.tcpopt_forbidden = forbidden;
    return r;
}

RuleRecord deny_icmp_type(uint8_t type)
{
    RuleRecord r = deny(1);
    r.flags |= RF_ICMP_TYPES;
    r.icmp_types[type / 32] = 1u << (type % 32);
    return r;
}

class MalformedPackets : public Korvel {
protected:
    void SetUp() override
    {
        Korvel::SetUp();
        load_and_open();
        ASSERT_EQ(control(IOCTL_FILTER_START).status, STATUS_SUCCESS);
    }

    // Rule 100 counts every packet the hook sees; then the rule under test.
    void rules(const RuleRecord& under_test)
    {
        ASSERT_EQ(control(IOCTL_RULE_FLUSH).status, STATUS_SUCCESS);
        ASSERT_EQ(add(rule(100, ACTION_COUNT)).status, STATUS_SUCCESS);
        RuleRecord r = under_test;
        ASSERT_EQ(add(r).status, STATUS_SUCCESS);
    }

    RuleRecord counter() { return list().at(0); }

    // filter_packet as the IP Filter Driver calls it, with the header and
    // the transport bytes in blocks of exactly their size.
    static PF_FORWARD_ACTION judge(const Bytes& header, const Bytes& transport)
    {
        std::unique_ptr<uint8_t[]> h(new uint8_t[header.size()]);
        std::unique_ptr<uint8_t[]> t(new uint8_t[transport.size() + (transport.empty() ? 1 : 0)]);
        std::memcpy(h.get(), header.data(), header.size());
        if (!transport.empty())
            std::memcpy(t.get(), transport.data(), transport.size());
        PF_FORWARD_ACTION result = PF_FORWARD;
        platform::run_at_irql(DISPATCH_LEVEL, [&] {
            result = filter_packet(h.get(), t.get(), static_cast<unsigned>(transport.size()), 1,
                                   INBOUND, 0, 0);
        });
        return result;
    }
};

// --- Bad IP headers: the stack drops them, the hook never runs -------------

TEST_F(MalformedPackets, BadHeadersAreDroppedBeforeTheHook)
{
    struct Case {
        std::string what;
        Bytes bytes;
    };
    const Bytes good = join(ip_header(17, 36), udp_53);
    std::vector<Case> cases;
    for (size_t n = 0; n < 20; ++n)
        cases.push_back({std::to_string(n) + " bytes", cut(good, n)});
    for (uint8_t ihl = 0; ihl < 5; ++ihl) {
        Bytes b = good;
        b[0] = static_cast<uint8_t>(0x40 | ihl);
        cases.push_back({"header length " + std::to_string(ihl), b});
    }
    Bytes beyond = cut(good, 20);
    beyond[0] = 0x46;
    cases.push_back({"header length 6 in 20 bytes", beyond});
    Bytes longest = join(ip_header(17, 59), Bytes(39, 0));
    longest[0] = 0x4F;
    cases.push_back({"header length 15 in 59 bytes", longest});
    Bytes short_total = good;
    short_total[3] = 19;
    cases.push_back({"total length below the header", short_total});
    Bytes version = good;
    version[0] = 0x65;
    cases.push_back({"version 6", version});

    rules(deny(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::IpStackCounters before = platform::ip_stack_counters();
        EXPECT_EQ(platform::ip_stack_packet(c.bytes.data(), c.bytes.size(), 1, INBOUND), PF_DROP);
        platform::IpStackCounters after = platform::ip_stack_counters();
        EXPECT_EQ(after.malformed, before.malformed + 1);
        EXPECT_EQ(after.hook_calls, before.hook_calls);
    }
    EXPECT_EQ(counter().packet_count, 0u);
}

// --- Headers the stack hands on, options the verdict walks ------------------

TEST_F(MalformedPackets, HeaderCasesTheStackHandsOn)
{
    struct Case {
        const char* what;
        Bytes bytes;
        RuleRecord rule;
        PF_FORWARD_ACTION verdict;
    };
    const Case cases[] = {
        // The stack hands on what it holds; the counters take the total
        // length from the header.
        {"total length above the bytes", join(ip_header(17, 1000), udp_53), deny_dport(17, 53),
         PF_DROP},
        // A malformed option refuses every rule with an option test, also one
        // that only forbids an option.
        {"option length 0", join(ip_header(17, 40, {131, 0, 4, 0}), udp_53),
         deny_ipopts(IPOPT_BIT_LSRR, 0), PF_FORWARD},
        {"option length 0, forbidding", join(ip_header(17, 40, {131, 0, 4, 0}), udp_53),
         deny_ipopts(0, IPOPT_BIT_RR), PF_FORWARD},
        // Length 1 is stepped over like any length that fits.
        {"option length 1", join(ip_header(17, 40, {7, 1, 0, 0}), udp_53),
         deny_ipopts(IPOPT_BIT_RR, 0), PF_DROP},
        {"option past the header", join(ip_header(17, 40, {131, 12, 4, 0}), udp_53),
         deny_ipopts(IPOPT_BIT_LSRR, 0), PF_FORWARD},
        {"option kind in the header's last byte", join(ip_header(17, 40, {1, 1, 1, 131}), udp_53),
         deny_ipopts(IPOPT_BIT_LSRR, 0), PF_FORWARD},
        {"forty bytes of no-operation", join(ip_header(17, 76, Bytes(40, 1)), udp_53),
         deny_ipopts(0, IPOPT_BIT_TS), PF_DROP},
        {"a well-formed option after a bad one is not reached",
         join(ip_header(17, 44, {131, 0, 0, 0, 7, 3, 4, 0}), udp_53), deny_ipopts(IPOPT_BIT_RR, 0),
         PF_FORWARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rules(c.rule);
        platform::IpStackCounters before = platform::ip_stack_counters();
        EXPECT_EQ(platform::ip_stack_packet(c.bytes.data(), c.bytes.size(), 1, INBOUND), c.verdict);
        EXPECT_EQ(platform::ip_stack_counters().hook_calls, before.hook_calls + 1);
        uint16_t total = static_cast<uint16_t>((c.bytes[2] << 8) | c.bytes[3]);
        EXPECT_EQ(counter().packet_count, 1u);
        EXPECT_EQ(counter().byte_count, total);
    }
}

// --- Transport faults, straight into the verdict ----------------------------

TEST_F(MalformedPackets, TransportFaults)
{
    Bytes later_fragment = ip_header(17, 36);
    later_fragment[6] = 0x00;  // no flags, fragment offset 16 words
    later_fragment[7] = 0x10;
    const Bytes payload = {0x12, 0x34, 0x00, 0x35, 'd', 'a', 't', 'a'};

    struct Case {
        const char* what;
        Bytes header;
        Bytes transport;
        RuleRecord rule;
        PF_FORWARD_ACTION verdict;
    };
    const Case cases[] = {
        {"data offset 0, required option", ip_header(6, 40), tcp(0x02, {}, 0),
         deny_tcpopts(TCPOPT_BIT_MSS, 0), PF_FORWARD},
        {"data offset 4, forbidden option", ip_header(6, 40), tcp(0x02, {}, 4),
         deny_tcpopts(0, TCPOPT_BIT_MSS), PF_DROP},
        {"data offset 15 in 20 bytes, option test", ip_header(6, 40), tcp(0x02, {}, 15),
         deny_tcpopts(0, TCPOPT_BIT_MSS), PF_FORWARD},
        {"data offset 15 in 20 bytes, port test", ip_header(6, 40), tcp(0x02, {}, 15),
         deny_dport(6, 80), PF_DROP},
        {"data offset 6 in 23 bytes", ip_header(6, 44), cut(tcp(0x02, {2, 4, 5, 0xB4}), 23),
         deny_tcpopts(0, TCPOPT_BIT_MSS), PF_FORWARD},
        // The kind in the area's last byte counts; its length byte would be
        // the first byte after the segment and is not read.
        {"window scale kind in the last byte", ip_header(6, 44), tcp(0x02, {1, 1, 1, 3}),
         deny_tcpopts(TCPOPT_BIT_WINDOW, 0), PF_DROP},
        {"MSS kind in the last byte, forbidden", ip_header(6, 44), tcp(0x02, {1, 1, 1, 2}),
         deny_tcpopts(0, TCPOPT_BIT_MSS), PF_FORWARD},
        {"option running past the segment", ip_header(6, 44), tcp(0x02, {1, 1, 8, 10}),
         deny_tcpopts(TCPOPT_BIT_TIMESTAMP, 0), PF_DROP},
        {"option length 0 ends the walk", ip_header(6, 48), tcp(0x02, {2, 0, 8, 10, 0, 0, 0, 0}),
         deny_tcpopts(TCPOPT_BIT_TIMESTAMP, 0), PF_FORWARD},
        // No fragment test: the payload of a later fragment is read as ports.
        {"later fragment, payload as ports", later_fragment, payload, deny_dport(17, 53), PF_DROP},
        {"later fragment of 3 bytes", later_fragment, cut(payload, 3), deny_dport(17, 53),
         PF_FORWARD},
        {"UDP cut after 3 bytes", ip_header(17, 36), cut(udp_53, 3), deny_dport(17, 53),
         PF_FORWARD},
        {"UDP without transport, no port test", ip_header(17, 36), {}, deny(17), PF_DROP},
        {"ICMP without transport, type test", ip_header(1, 28), {}, deny_icmp_type(8), PF_FORWARD},
        {"ICMP type alone", ip_header(1, 28), {8}, deny_icmp_type(8), PF_DROP},
        {"ICMP type 200", ip_header(1, 28), {200, 0}, deny_icmp_type(8), PF_FORWARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rules(c.rule);
        EXPECT_EQ(judge(c.header, c.transport), c.verdict);
        EXPECT_EQ(counter().packet_count, 1u);
    }
}

// A TCP header with options, cut at every byte. Each count rule needs more
// of the header than the one before it, so the counters show exactly which
// tests the verdict could make; the log shows "?" for the missing ports.
TEST_F(MalformedPackets, TcpHeaderCutAtEveryByte)
{
    const Bytes options = {2, 4, 5, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};  // 36-byte header
    const Bytes segment = tcp(0x02, options);
    ASSERT_EQ(segment.size(), 36u);

    ASSERT_EQ(control(IOCTL_RULE_FLUSH).status, STATUS_SUCCESS);
    RuleRecord any = rule(100, ACTION_COUNT | RF_LOG);
    RuleRecord ports = rule(200, ACTION_COUNT);
    ports.port_counts = 0x10;
    ports.ports[0] = 80;
    RuleRecord flags = rule(300, ACTION_COUNT);
    flags.tcpflags_required = TCPFLAG_SYN;
    RuleRecord opts = rule(400, ACTION_COUNT);
    opts.tcpopt_required = TCPOPT_BIT_MSS | TCPOPT_BIT_TIMESTAMP;
    for (RuleRecord* r : {&any, &ports, &flags, &opts})
        ASSERT_EQ(add(*r).status, STATUS_SUCCESS);

    uint64_t expected[4] = {};
    for (size_t n = 0; n <= segment.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        EXPECT_EQ(judge(ip_header(6, 56), cut(segment, n)), PF_FORWARD);
        expected[0] += 1;
        expected[1] += n >= 4;
        expected[2] += n >= 14;
        expected[3] += n >= 36;
        std::vector<RuleRecord> stored = list();
        ASSERT_EQ(stored.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(stored[i].packet_count, expected[i]) << "rule " << stored[i].number;
    }

    const size_t lines = segment.size() + 1;
    ASSERT_TRUE(eventually([&] { return occurrences(log_text(), "100 Count TCP ") == lines; }));
    std::string text = log_text();
    EXPECT_EQ(occurrences(text, "TCP 10.0.0.1:? 10.0.0.2:? in via if1\r\n"), 2u);
    EXPECT_EQ(occurrences(text, "TCP 10.0.0.1:40000 10.0.0.2:? in via if1\r\n"), 2u);
    EXPECT_EQ(occurrences(text, "TCP 10.0.0.1:40000 10.0.0.2:80 in via if1\r\n"), lines - 4);
}

}  // namespace
