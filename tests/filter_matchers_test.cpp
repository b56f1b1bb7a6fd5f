// The header matchers, case by case against built headers. Every header is
// copied into an allocation of exactly its own size, so a walk that reads
// one byte past its area is caught by AddressSanitizer.
#include "filter/filter.h"
#include "tests/support/packet_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct ExactBuffer {
    std::unique_ptr<uint8_t[]> data;
    explicit ExactBuffer(const Bytes& bytes) : data(new uint8_t[bytes.size()])
    {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
};

RuleRecord blank_rule()
{
    RuleRecord r;
    std::memset(&r, 0, sizeof(r));
    return r;
}

// An IP header of 20 bytes plus the options; the header-length field is
// ihl, or the size in words when ihl is 0.
Bytes ip_header(const Bytes& options, int ihl = 0)
{
    return packet_builder::ipv4_header({.options = options, .header_words = ihl ? ihl : -1});
}

Bytes tcp_header(const Bytes& options, int data_offset = 0, uint8_t flags = 0)
{
    return packet_builder::tcp_header(
        {.flags = flags, .options = options, .data_offset = data_offset ? data_offset : -1});
}

TEST(Swap16, ExchangesTheBytes)
{
    EXPECT_EQ(swap16(0x1234), 0x3412);
    EXPECT_EQ(swap16(swap16(0xBEEF)), 0xBEEF);
    EXPECT_EQ(swap16(0x00FF), 0xFF00);
    // A port field holding the bytes 0x00, 0x50 in network order is port 80.
    const uint8_t field[2] = {0x00, 0x50};
    USHORT raw;
    std::memcpy(&raw, field, 2);
    EXPECT_EQ(swap16(raw), 80);
}

struct PortCase {
    const char* what;
    std::vector<USHORT> entries;
    LONG count;
    bool range;
    bool mask;
    USHORT port;
    int expected;
};

TEST(MatchPorts, Table)
{
    const std::vector<USHORT> none{};
    const PortCase cases[] = {
        {"count 0, any port", none, 0, false, false, 0, 1},
        {"count 0, any port", none, 0, false, false, 65535, 1},
        {"count 0 ignores pair flags", none, 0, true, true, 7, 1},
        {"mask below", {1024, 0xFC00}, 2, false, true, 1023, 0},
        {"mask low end", {1024, 0xFC00}, 2, false, true, 1024, 1},
        {"mask high end", {1024, 0xFC00}, 2, false, true, 2047, 1},
        {"mask above", {1024, 0xFC00}, 2, false, true, 2048, 0},
        {"range below", {100, 200}, 2, true, false, 99, 0},
        {"range low end", {100, 200}, 2, true, false, 100, 1},
        {"range high end", {100, 200}, 2, true, false, 200, 1},
        {"range above", {100, 200}, 2, true, false, 201, 0},
        {"range reversed", {200, 100}, 2, true, false, 150, 0},
        {"range reversed", {200, 100}, 2, true, false, 100, 0},
        {"range compares unsigned", {1, 65535}, 2, true, false, 40000, 1},
        {"singles", {80, 443, 25}, 3, false, false, 25, 1},
        {"singles", {80, 443, 25}, 3, false, false, 80, 1},
        {"singles", {80, 443, 25}, 3, false, false, 22, 0},
        {"singles stop at the count", {80, 443, 25}, 2, false, false, 25, 0},
        {"range then singles: range", {100, 200, 300, 400}, 4, true, false, 150, 1},
        {"range then singles: first", {100, 200, 300, 400}, 4, true, false, 300, 1},
        {"range then singles: last", {100, 200, 300, 400}, 4, true, false, 400, 1},
        {"range then singles: miss", {100, 200, 300, 400}, 4, true, false, 250, 0},
        {"mask, count 1: pair still tried", {1024, 0xFC00, 80}, 1, false, true, 1500, 1},
        {"mask, count 1: no single tried", {1024, 0xFC00, 80}, 1, false, true, 80, 0},
        {"mask and range: mask", {0, 0xFFF0, 100, 200, 53}, 5, true, true, 9, 1},
        {"mask and range: range", {0, 0xFFF0, 100, 200, 53}, 5, true, true, 180, 1},
        {"mask and range: single", {0, 0xFFF0, 100, 200, 53}, 5, true, true, 53, 1},
        {"mask and range: miss", {0, 0xFFF0, 100, 200, 53}, 5, true, true, 54, 0},
        {"both pairs, count 2: range still tried", {0, 0xFFFF, 100, 200}, 2, true, true, 150, 1},
        {"both pairs, count 4: no single", {0, 0xFFFF, 100, 200, 53}, 4, true, true, 53, 0},
        {"mask 0 matches every port", {1234, 0}, 2, false, true, 4321, 1},
    };
    for (const PortCase& c : cases) {
        std::vector<USHORT> entries = c.entries;
        entries.resize(16, 0xAAAA);
        EXPECT_EQ(match_ports(entries.data(), c.count, c.port, c.range ? RF_SRC_RANGE : 0,
                              c.mask ? RF_DST_MASK : 0),
                  c.expected)
            << c.what << ", port " << c.port;
    }
}

struct OptionCase {
    const char* what;
    Bytes options;
    int header_words;  // 0: from the options' size
    UCHAR required;
    UCHAR forbidden;
    int expected;
};

TEST(MatchIpOptions, Table)
{
    // clang-format off
    const OptionCase cases[] = {
        {"no options, nothing required", {}, 0, 0, IPOPT_BIT_RR, 1},
        {"no options, LSRR required", {}, 0, IPOPT_BIT_LSRR, 0, 0},
        {"header length below 5", {}, 3, IPOPT_BIT_LSRR, 0, 0},
        {"header length below 5", {}, 3, 0, IPOPT_BIT_TS, 1},
        {"NOP then forbidden RR", {1, 7, 3, 4}, 0, 0, IPOPT_BIT_RR, 0},
        {"LSRR then zero length: walk stops first", {131, 3, 4, 68, 0, 0, 0, 0}, 0,
         IPOPT_BIT_LSRR, 0, 1},
        {"LSRR then zero length: walk reaches it", {131, 3, 4, 68, 0, 0, 0, 0}, 0,
         IPOPT_BIT_LSRR, IPOPT_BIT_TS, 0},
        {"option longer than the area", {7, 8, 4, 0}, 0, 0, IPOPT_BIT_TS, 0},
        {"option one byte longer than the area", {1, 7, 4, 4}, 0, 0, IPOPT_BIT_TS, 0},
        {"option exactly filling the area", {7, 4, 4, 0}, 0, IPOPT_BIT_RR, 0, 1},
        {"kind in the last byte", {1, 1, 1, 7}, 0, 0, IPOPT_BIT_RR, 0},
        {"end of list hides what follows", {0, 7, 3, 4}, 0, 0, IPOPT_BIT_RR, 1},
        {"all four classes", {131, 3, 4, 137, 3, 4, 7, 3, 4, 68, 4, 5, 0, 0, 0, 0}, 0, 0x0F, 0,
         1},
        {"SSRR then forbidden TS", {137, 3, 4, 68, 4, 5, 0, 0}, 0, IPOPT_BIT_SSRR,
         IPOPT_BIT_TS, 0},
        {"SSRR alone with TS forbidden", {137, 3, 4, 0}, 0, IPOPT_BIT_SSRR, IPOPT_BIT_TS, 1},
        {"the whole type byte: 3 is not LSRR", {3, 3, 4, 0}, 0, IPOPT_BIT_LSRR, 0, 0},
        {"unknown options are stepped over", {30, 6, 0, 0, 0, 0, 7, 3, 4, 0, 0, 0}, 0,
         IPOPT_BIT_RR, 0, 1},
        {"RR behind 37 NOPs in a 60-byte header",
         [] {
             Bytes o(37, 1);
             o.insert(o.end(), {7, 3, 4});
             return o;
         }(),
         0, IPOPT_BIT_RR, 0, 1},
        {"a bit no kind maps to", {131, 3, 4, 0}, 0, 0x10, 0, 0},
        {"a bit no kind maps to, no options", {}, 0, 0x80, 0, 0},
    };
    // clang-format on
    for (const OptionCase& c : cases) {
        ExactBuffer header(ip_header(c.options, c.header_words));
        RuleRecord rule = blank_rule();
        rule.ipopt_required = c.required;
        rule.ipopt_forbidden = c.forbidden;
        EXPECT_EQ(match_ip_options(header.data.get(), &rule), c.expected) << c.what;
    }
}

TEST(MatchTcpOptions, Table)
{
    // clang-format off
    const OptionCase cases[] = {
        {"MSS, NOP, NOP, SACK permitted", {2, 4, 5, 180, 1, 1, 4, 2}, 0, TCPOPT_BIT_MSS,
         TCPOPT_BIT_SACK, 0},
        {"MSS, NOP, window scale", {2, 4, 5, 180, 1, 3, 3, 7}, 0, TCPOPT_BIT_MSS,
         TCPOPT_BIT_SACK, 1},
        {"MSS, timestamps with length 0", {2, 4, 5, 180, 8, 0, 0, 0}, 0,
         TCPOPT_BIT_MSS | TCPOPT_BIT_TIMESTAMP, 0, 0},
        {"MSS, NOP, NOP, timestamps",
         {2, 4, 5, 180, 1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0,
         TCPOPT_BIT_MSS | TCPOPT_BIT_TIMESTAMP, 0, 1},
        {"window scale running past the area", {1, 3, 10, 0}, 0, TCPOPT_BIT_WINDOW, 0, 1},
        {"zero length ends the walk, what was seen decides", {2, 4, 5, 180, 30, 0, 4, 2}, 0,
         TCPOPT_BIT_MSS, TCPOPT_BIT_SACK, 1},
        {"data offset 5, nothing required", {}, 0, 0, TCPOPT_BIT_MSS, 1},
        {"data offset 5, MSS required", {}, 0, TCPOPT_BIT_MSS, 0, 0},
        {"data offset below 5", {}, 3, TCPOPT_BIT_MSS, 0, 0},
        {"data offset below 5", {}, 3, 0, TCPOPT_BIT_SACK, 1},
        {"kind in the last byte counts", {1, 1, 1, 2}, 0, TCPOPT_BIT_MSS, 0, 1},
        {"forbidden kind in the last byte counts", {1, 1, 1, 5}, 0, 0, TCPOPT_BIT_SACK, 0},
        {"end of list hides what follows", {0, 2, 4, 5, 180, 0, 0, 0}, 0, TCPOPT_BIT_MSS, 0,
         0},
        {"SACK (kind 5)", {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0, TCPOPT_BIT_SACK, 0, 1},
        {"CC (kind 11)", {11, 6, 0, 0, 0, 1, 1, 1}, 0, TCPOPT_BIT_CC, 0, 1},
        {"CC.NEW (kind 12)", {12, 6, 0, 0, 0, 1, 1, 1}, 0, TCPOPT_BIT_CC, 0, 1},
        {"CC.ECHO (kind 13) forbidden", {13, 6, 0, 0, 0, 1, 1, 1}, 0, 0, TCPOPT_BIT_CC, 0},
        {"unknown kind is stepped over", {30, 4, 0, 0, 2, 4, 5, 180}, 0, TCPOPT_BIT_MSS, 0, 1},
        {"a bit no kind maps to", {2, 4, 5, 180}, 0, 0x20, 0, 0},
        {"a bit no kind maps to, no options", {}, 0, 0x80, 0, 0},
        {"40-byte area, MSS last", [] {
             Bytes o(36, 1);
             o.insert(o.end(), {2, 4, 5, 180});
             return o;
         }(), 0, TCPOPT_BIT_MSS, 0, 1},
    };
    // clang-format on
    for (const OptionCase& c : cases) {
        ExactBuffer header(tcp_header(c.options, c.header_words));
        RuleRecord rule = blank_rule();
        rule.tcpopt_required = c.required;
        rule.tcpopt_forbidden = c.forbidden;
        EXPECT_EQ(match_tcp_options(header.data.get(), &rule), c.expected) << c.what;
    }
}

TEST(MatchTcpFlags, Table)
{
    struct Case {
        const char* what;
        UCHAR match_flags;
        UCHAR required;
        UCHAR forbidden;
        UCHAR flags;
        int expected;
    };
    const UCHAR FIN = TCPFLAG_FIN, SYN = TCPFLAG_SYN, RST = TCPFLAG_RST, ACK = TCPFLAG_ACK,
                PSH = TCPFLAG_PSH, URG = TCPFLAG_URG;
    const Case cases[] = {
        {"established: SYN", MF_ESTABLISHED, 0, 0, SYN, 0},
        {"established: SYN FIN", MF_ESTABLISHED, 0, 0, (UCHAR)(SYN | FIN), 0},
        {"established: SYN PSH URG", MF_ESTABLISHED, 0, 0, (UCHAR)(SYN | PSH | URG), 0},
        {"established: SYN ACK", MF_ESTABLISHED, 0, 0, (UCHAR)(SYN | ACK), 1},
        {"established: SYN RST", MF_ESTABLISHED, 0, 0, (UCHAR)(SYN | RST), 1},
        {"established: ACK", MF_ESTABLISHED, 0, 0, ACK, 1},
        {"established: no flags", MF_ESTABLISHED, 0, 0, 0, 1},
        {"other match_flags bits mean nothing", 0xDF, 0, 0, SYN, 1},
        {"SYN not ACK: SYN", 0, SYN, ACK, SYN, 1},
        {"SYN not ACK: SYN ACK", 0, SYN, ACK, (UCHAR)(SYN | ACK), 0},
        {"SYN not ACK: ACK", 0, SYN, ACK, ACK, 0},
        {"all required must be set", 0, (UCHAR)(SYN | FIN), 0, SYN, 0},
        {"all required set", 0, (UCHAR)(SYN | FIN), 0, (UCHAR)(SYN | FIN | PSH), 1},
        {"any forbidden refuses", 0, 0, (UCHAR)(RST | FIN), FIN, 0},
        {"established and required together", MF_ESTABLISHED, ACK, 0, (UCHAR)(SYN | ACK), 1},
    };
    for (const Case& c : cases) {
        ExactBuffer header(tcp_header({}, 0, c.flags));
        RuleRecord rule = blank_rule();
        rule.match_flags = c.match_flags;
        rule.tcpflags_required = c.required;
        rule.tcpflags_forbidden = c.forbidden;
        EXPECT_EQ(match_tcp_flags(header.data.get(), &rule), c.expected) << c.what;
    }
}

TEST(MatchIcmpType, Table)
{
    struct Case {
        const char* what;
        bool typed;
        std::vector<std::pair<int, uint8_t>> bitmap_bytes;  // offset from 0x34, value
        uint8_t type;
        int expected;
    };
    const Case cases[] = {
        {"no type test: echo", false, {}, 8, 1},
        {"no type test: 200", false, {}, 200, 1},
        {"bit 8 set: 8", true, {{1, 0x01}}, 8, 1},
        {"bit 8 set: 0", true, {{1, 0x01}}, 0, 0},
        {"bit 8 set: 9", true, {{1, 0x01}}, 9, 0},
        {"type 127 is bit 7 of byte 0x43", true, {{0x43 - 0x34, 0x80}}, 127, 1},
        {"bit 127 set: 126", true, {{0x43 - 0x34, 0x80}}, 126, 0},
        {"word boundary: 31", true, {{3, 0x80}}, 31, 1},
        {"word boundary: 32", true, {{4, 0x01}}, 32, 1},
        {"word boundary: 32 unset", true, {{3, 0x80}}, 32, 0},
        // The bytes behind the bitmap are port entries 8 and 9, not types.
        {"128 never matches", true, {{0, 0xFF}, {15, 0xFF}, {16, 0xFF}}, 128, 0},
        {"200 never matches", true, {{0, 0xFF}, {15, 0xFF}}, 200, 0},
        {"255 never matches", true, {{0, 0xFF}, {15, 0xFF}}, 255, 0},
    };
    for (const Case& c : cases) {
        RuleRecord rule = blank_rule();
        rule.flags = c.typed ? RF_ICMP_TYPES | ACTION_ACCEPT : ACTION_ACCEPT;
        for (auto [offset, value] : c.bitmap_bytes)
            reinterpret_cast<uint8_t*>(&rule)[0x34 + offset] = value;
        ExactBuffer header(Bytes{c.type, 0});
        EXPECT_EQ(match_icmp_type(header.data.get(), &rule), c.expected) << c.what;
    }
    // Without the type test the type byte is not even needed.
    RuleRecord rule = blank_rule();
    EXPECT_EQ(match_icmp_type(nullptr, &rule), 1);
}

}  // namespace
