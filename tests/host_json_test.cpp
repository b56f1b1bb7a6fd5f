// The JSON listing: each rule decoded as the driver reads its record, with
// the field names and order that outside tools rely on.
#include "host/rule_json.h"
#include "host/rule_syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using json = nlohmann::ordered_json;

RuleRecord rule(const char* text)
{
    RuleLine line = rule_text_parse_line(text, 1);
    EXPECT_EQ(line.kind, RuleLineKind::rule) << text;
    return line.record;
}

struct JsonCase {
    const char* what;
    RuleRecord record;
    const char* expected;
};

RuleRecord with_counters(RuleRecord r, uint64_t packets, uint64_t bytes)
{
    r.packet_count = packets;
    r.byte_count = bytes;
    return r;
}

RuleRecord with_flags(RuleRecord r, uint32_t flags)
{
    r.flags = flags;
    return r;
}

TEST(RuleJson, RulesDecodeFieldByField)
{
    const JsonCase cases[] = {
        {"a logged count rule with a byte limit",
         with_counters(rule("number=300 action=count log dir=in recv-if=2 proto=udp "
                            "src=10.0.0.0/24 sport=137 dst=10.0.0.255 dport=137 limit=2K"),
                       12, 0x100000000ull),
         R"({"number": 300, "action": "count", "flags": 5379, "dir": "in", "recv_if": 2,
             "send_if": null, "via": null, "proto": "udp",
             "src": {"addr": "10.0.0.0", "mask": "255.255.255.0", "negate": false},
             "dst": {"addr": "10.0.0.255", "mask": "255.255.255.255", "negate": false},
             "sport": {"singles": [137], "range": null, "mask": null},
             "dport": {"singles": [137], "range": null, "mask": null},
             "icmp_types": null,
             "ipopts": {"required": [], "forbidden": []},
             "tcpopts": {"required": [], "forbidden": []},
             "tcpflags": {"required": [], "forbidden": []},
             "established": false, "log": true, "limit": 2048, "skipto": 0,
             "packets": 12, "bytes": 4294967296})"},
        {"a via skip-to rule with pairs, options and flags",
         rule("number=1200 action=skipto:2000 via=4294967295 proto=tcp src=!192.168.1.0/24 "
              "sport=1024&0xfc00,1000-2000,7,8 dst=!any dport=80,443 ipopts=+rr,-lsrr,-ssrr "
              "tcpopts=+mss,-sack tcpflags=+syn,-ack,-rst established"),
         R"({"number": 1200, "action": "skipto", "flags": 17575686, "dir": null,
             "recv_if": null, "send_if": null, "via": 4294967295, "proto": "tcp",
             "src": {"addr": "192.168.1.0", "mask": "255.255.255.0", "negate": true},
             "dst": {"addr": "0.0.0.0", "mask": "0.0.0.0", "negate": true},
             "sport": {"singles": [7, 8], "range": [1000, 2000], "mask": [1024, 64512]},
             "dport": {"singles": [80, 443], "range": null, "mask": null},
             "icmp_types": null,
             "ipopts": {"required": ["rr"], "forbidden": ["lsrr", "ssrr"]},
             "tcpopts": {"required": ["mss"], "forbidden": ["sack"]},
             "tcpflags": {"required": ["syn"], "forbidden": ["rst", "ack"]},
             "established": true, "log": false, "limit": 0, "skipto": 2000,
             "packets": 0, "bytes": 0})"},
        {"an unnamed action, ICMP types, both directions and a send index",
         rule("action=code:5 dir=both send-if=7 proto=47 icmp-types=0,8,127"),
         R"({"number": 0, "action": 5, "flags": 1051397, "dir": "both", "recv_if": null,
             "send_if": 7, "via": null, "proto": 47,
             "src": {"addr": "0.0.0.0", "mask": "0.0.0.0", "negate": false},
             "dst": {"addr": "0.0.0.0", "mask": "0.0.0.0", "negate": false},
             "sport": {"singles": [], "range": null, "mask": null},
             "dport": {"singles": [], "range": null, "mask": null},
             "icmp_types": [0, 8, 127],
             "ipopts": {"required": [], "forbidden": []},
             "tcpopts": {"required": [], "forbidden": []},
             "tcpflags": {"required": [], "forbidden": []},
             "established": false, "log": false, "limit": 0, "skipto": 0,
             "packets": 0, "bytes": 0})"},
        // The byte limit replaced the flag word: the pair now reads as two
        // single ports, and direction, interface and logging are gone.
        {"a count rule past its byte limit",
         with_flags(rule("number=5 action=count log dir=out send-if=1 dport=1024&0xfc00 limit=1K"),
                    3),
         R"({"number": 5, "action": "count", "flags": 3, "dir": null, "recv_if": null,
             "send_if": null, "via": null, "proto": null,
             "src": {"addr": "0.0.0.0", "mask": "0.0.0.0", "negate": false},
             "dst": {"addr": "0.0.0.0", "mask": "0.0.0.0", "negate": false},
             "sport": {"singles": [], "range": null, "mask": null},
             "dport": {"singles": [1024, 64512], "range": null, "mask": null},
             "icmp_types": null,
             "ipopts": {"required": [], "forbidden": []},
             "tcpopts": {"required": [], "forbidden": []},
             "tcpflags": {"required": [], "forbidden": []},
             "established": false, "log": false, "limit": 1024, "skipto": 0,
             "packets": 0, "bytes": 0})"},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.what);
        json expected = json::parse(c.expected);
        EXPECT_EQ(rule_json_object(c.record), expected)
            << rule_json_object(c.record).dump(1) << "\nwanted\n"
            << expected.dump(1);
    }
}

// src and dst read as a plain masked test: a packet's address matches when
// it agrees with addr in every bit that mask sets. The rule text's stored
// form of 0.0.0.0/k shows as 0.0.0.0, and a stored 0, which the driver
// takes as any whatever its mask, shows with the mask 0.
TEST(RuleJson, AddressesShowTheTestTheDriverMakes)
{
    const struct {
        const char* what;
        const char* text;
        const char* patch;  // hex over the destination address and mask, or null
        const char* addr;
        const char* mask;
        bool negate;
    } rows[] = {
        {"0.0.0.0/8", "action=deny dst=0.0.0.0/8", nullptr, "0.0.0.0", "255.0.0.0", false},
        {"not in 0.0.0.0/31", "action=deny dst=!0.0.0.0/31", nullptr, "0.0.0.0", "255.255.255.254",
         true},
        {"0.0.0.0 under a dotted mask", "action=deny dst=0.0.0.0/0.0.0.255", nullptr, "0.0.0.0",
         "0.0.0.255", false},
        {"0.0.0.1/8, the same test", "action=deny dst=0.0.0.1/8", nullptr, "0.0.0.0", "255.0.0.0",
         false},
        {"another host part", "action=deny dst=0.0.0.2/8", nullptr, "0.0.0.2", "255.0.0.0", false},
        {"the one address 0.0.0.1", "action=deny dst=0.0.0.1", nullptr, "0.0.0.1",
         "255.255.255.255", false},
        {"any", "action=deny dst=0.0.0.0/0", nullptr, "0.0.0.0", "0.0.0.0", false},
        {"a stored 0 under a mask", "action=deny", "00000000ff000000", "0.0.0.0", "0.0.0.0", false},
        {"a stored 0 alone", "action=deny", "00000000ffffffff", "0.0.0.0", "0.0.0.0", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RuleRecord r = rule(row.text);
        if (row.patch != nullptr) {
            uint8_t bytes[8];
            for (int i = 0; i < 8; ++i)
                bytes[i] = static_cast<uint8_t>(
                    std::stoul(std::string(row.patch + 2 * i, 2), nullptr, 16));
            std::memcpy(&r.dst_addr, bytes, 4);
            std::memcpy(&r.dst_mask, bytes + 4, 4);
        }
        json j = rule_json_object(r);
        EXPECT_EQ(j["dst"], (json{{"addr", row.addr}, {"mask", row.mask}, {"negate", row.negate}}));
    }
}

// Bits and counts that no word names still show what the driver makes of
// them: unnamed option bits as numbers, a side whose count is short of its
// pairs as the pairs the port test reads anyway, a side past the port area
// with the entries it reads behind it.
TEST(RuleJson, OddRecordsShowWhatTheDriverReads)
{
    RuleRecord r = rule("action=deny");
    r.ipopt_required = IPOPT_BIT_RR | 0x10;
    r.tcpopt_forbidden = 0x80;
    r.tcpflags_required = TCPFLAG_FIN | 0x40;
    r.flags |= RF_SRC_MASK | RF_DST_RANGE;
    r.port_counts = 0xE1;  // source: 1 entry for a pair; destination: 14 entries
    for (int i = 0; i < 10; ++i)
        r.ports[i] = static_cast<uint16_t>(i + 1);
    r.match_flags = 0x20 | 0x01;
    json j = rule_json_object(r);
    EXPECT_EQ(j["ipopts"], json::parse(R"({"required": ["rr", 16], "forbidden": []})"));
    EXPECT_EQ(j["tcpopts"], json::parse(R"({"required": [], "forbidden": [128]})"));
    EXPECT_EQ(j["tcpflags"], json::parse(R"({"required": ["fin", 64], "forbidden": []})"));
    EXPECT_EQ(j["sport"], json::parse(R"({"singles": [], "range": null, "mask": [1, 2]})"));
    // The destination starts right behind the source's one entry; its last
    // singles are match_flags, reserved bytes and the IP option bytes.
    EXPECT_EQ(j["dport"], json::parse(R"({"singles": [4, 5, 6, 7, 8, 9, 10, 33, 0, 0, 0, 20],
                              "range": [2, 3], "mask": null})"));
    EXPECT_EQ(j["established"], true);
}

TEST(RuleJson, DocumentCarriesSchemaAndRulesInOrder)
{
    EXPECT_EQ(rule_json_document(nullptr, 0).dump(), R"({"schema":1,"rules":[]})");

    RuleRecord records[] = {rule("number=100 action=count"), rule("number=200 action=deny")};
    json doc = rule_json_document(records, 2);
    ASSERT_EQ(doc["rules"].size(), 2u);
    EXPECT_EQ(doc.begin().key(), "schema");
    EXPECT_EQ(doc["rules"][0]["number"], 100);
    EXPECT_EQ(doc["rules"][1]["action"], "deny");
}

}  // namespace
