// The rule text: golden round trips pinned to the record's bytes, every
// refusal with its line and column, and raw= for what text cannot say.
#include "host/rule_syntax.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// Patches given as "off:hex off:hex": each hex run is written from that
// offset on, in memory order.
void apply_patches(RuleRecord* record, const std::string& patches)
{
    uint8_t* bytes = reinterpret_cast<uint8_t*>(record);
    size_t at = 0;
    while (at < patches.size()) {
        size_t end = patches.find(' ', at);
        if (end == std::string::npos)
            end = patches.size();
        std::string token = patches.substr(at, end - at);
        at = end + 1;
        if (token.empty())
            continue;
        size_t colon = token.find(':');
        size_t offset = std::stoul(token.substr(0, colon), nullptr, 16);
        std::string hex = token.substr(colon + 1);
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            if (offset >= RULE_RECORD_SIZE) {
                ADD_FAILURE() << "patch past the record: " << token;
                return;
            }
            bytes[offset++] = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
        }
    }
}

// A record given as the bytes that differ from zero.
RuleRecord record_of(const char* patches)
{
    RuleRecord record;
    std::memset(&record, 0, sizeof(record));
    apply_patches(&record, patches);
    return record;
}

std::string hex_of(const RuleRecord& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::string text;
    char pair[4];
    for (size_t i = 0; i < RULE_RECORD_SIZE; ++i) {
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
        if (i % 16 == 15)
            text += i + 1 < RULE_RECORD_SIZE ? "\n" : "";
    }
    return text;
}

bool same_record(const RuleRecord& a, const RuleRecord& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

RuleRecord without_driver_state(RuleRecord record)
{
    record.next = 0;
    record.packet_count = 0;
    record.byte_count = 0;
    return record;
}

struct Golden {
    const char* text;
    const char* canonical;  // null: the text is canonical already
    const char* bytes;
};

const Golden golden[] = {
    // number and action
    {"action=deny", nullptr, ""},
    {"number=100 action=accept", nullptr, "04:02 30:6400"},
    {"number=0x10 action=count", "number=16 action=count", "04:03 30:1000"},
    {"number=65535 action=deny", nullptr, "30:ffff"},
    {"number=0 action=deny", "action=deny", ""},
    {"action=skipto:1000", nullptr, "04:06 88:e803"},
    {"action=code:5", nullptr, "04:05"},
    {"action=code:255", nullptr, "04:ff"},
    {"action=code:2", "action=accept", "04:02"},
    {"action=code:6", "action=skipto:0", "04:06"},
    {"action=deny log", nullptr, "04:0010"},
    // direction and interfaces
    {"action=deny dir=in", nullptr, "04:0001"},
    {"action=deny dir=out", nullptr, "04:0002"},
    {"action=deny dir=both", nullptr, "04:0003"},
    {"action=deny recv-if=2", nullptr, "04:0004 74:02000000"},
    {"action=deny send-if=0xffffffff", "action=deny send-if=4294967295", "04:0008 84:ffffffff"},
    {"action=deny dir=in recv-if=1 send-if=2", nullptr, "04:000d 74:01 84:02"},
    {"action=deny dir=out recv-if=1 send-if=2", nullptr, "04:000e 74:01 84:02"},
    {"action=accept via=3", nullptr, "04:020f 74:03"},
    {"action=accept via=4294967295", nullptr, "04:020f 74:ffffffff"},
    // protocol
    {"action=deny proto=tcp", nullptr, "32:06"},
    {"action=deny proto=udp", nullptr, "32:11"},
    {"action=deny proto=icmp", nullptr, "32:01"},
    {"action=deny proto=47", nullptr, "32:2f"},
    {"action=deny proto=0x11", "action=deny proto=udp", "32:11"},
    {"action=deny proto=0", "action=deny", ""},
    // addresses, stored as they stand in the IP header
    {"action=deny src=10.0.0.5", nullptr, "20:0a000005 28:ffffffff"},
    {"action=deny src=10.0.0.5/32", "action=deny src=10.0.0.5", "20:0a000005 28:ffffffff"},
    {"action=deny src=10.0.0.0/8", nullptr, "20:0a000000 28:ff000000"},
    {"action=deny src=!192.168.1.0/255.255.255.0", "action=deny src=!192.168.1.0/24",
     "04:00000400 20:c0a80100 28:ffffff00"},
    {"action=deny dst=10.0.0.1/255.0.255.0", nullptr, "24:0a000001 2c:ff00ff00"},
    {"action=deny dst=172.16.0.1/0", nullptr, "24:ac100001"},
    {"action=deny dst=10.1.2.3/31", nullptr, "24:0a010203 2c:fffffffe"},
    // 0.0.0.0 under a mask: the driver takes a stored 0 as any, so the address
    // is the lowest bit the mask leaves clear, and the listing says 0.0.0.0
    {"action=deny dst=0.0.0.0/8", nullptr, "24:00000001 2c:ff000000"},
    {"action=deny src=!0.0.0.0/8", nullptr, "04:00000400 20:00000001 28:ff000000"},
    {"action=deny src=0.0.0.0/1", nullptr, "20:00000001 28:80000000"},
    {"action=deny src=0.0.0.0/31", nullptr, "20:00000001 28:fffffffe"},
    {"action=deny dst=0.0.0.0/255.0.0.0", "action=deny dst=0.0.0.0/8", "24:00000001 2c:ff000000"},
    {"action=deny dst=0.0.0.0/0.0.0.255", nullptr, "24:00000100 2c:000000ff"},
    {"action=deny src=0.0.0.1/8", "action=deny src=0.0.0.0/8", "20:00000001 28:ff000000"},
    {"action=deny src=0.0.0.2/8", nullptr, "20:00000002 28:ff000000"},
    {"action=deny src=0.0.0.1", nullptr, "20:00000001 28:ffffffff"},
    {"action=deny src=0.0.0.0/0", "action=deny", ""},
    {"action=deny dst=!0.0.0.0/0.0.0.0", "action=deny dst=!any", "04:00000800"},
    {"action=deny src=any dst=any", "action=deny", ""},
    {"action=deny dst=!any", nullptr, "04:00000800"},
    {"action=deny src=!0.0.0.0/0", "action=deny src=!any", "04:00000400"},
    // ports: per side mask pair, range pair, singles; destination behind source
    {"action=deny dport=53", nullptr, "33:10 34:3500"},
    {"action=deny sport=1024-65535", nullptr, "04:0020 33:02 34:0004ffff"},
    {"action=deny dport=80,1000-2000,0x400&0xfc00", "action=deny dport=1024&0xfc00,1000-2000,80",
     "04:00400002 33:50 34:000400fce803d0075000"},
    {"action=deny sport=1,2 dport=3-4,5", nullptr, "04:004000 33:32 34:01000200030004000500"},
    {"action=deny sport=80-80,80", nullptr, "04:0020 33:03 34:500050005000"},
    {"action=deny sport=1,2,3,4,5 dport=6,7,8,9,10", nullptr,
     "33:55 34:0100020003000400050006000700080009000a00"},
    {"action=deny sport=0&0xff00,10-20 dport=1&0x1,30-40,50,60", nullptr,
     "04:00600003 33:64 34:000000ff0a00140001000100 40:1e00280032003c00"},
    {"action=deny dport=1,2,3,4,5,6,7,8,9,10", nullptr,
     "33:a0 34:0100020003000400050006000700080009000a00"},
    // ICMP types: type t is bit t%8 of byte 0x34 + t/8
    {"action=deny icmp-types=8,0,3,127", "action=deny icmp-types=0,3,8,127",
     "04:00001000 34:0901 43:80"},
    {"action=deny icmp-types=5,5", "action=deny icmp-types=5", "04:00001000 34:20"},
    // options and flags
    {"action=deny ipopts=+rr,-lsrr,-ssrr", nullptr, "50:04 51:03"},
    {"action=deny ipopts=-ts,+lsrr", "action=deny ipopts=+lsrr,-ts", "50:01 51:08"},
    {"action=deny ipopts=+lsrr,-lsrr", nullptr, "50:01 51:01"},
    {"action=deny tcpopts=+mss,+window,+sack,+timestamp,+cc", nullptr, "56:1f"},
    {"action=deny tcpopts=-sack", nullptr, "57:04"},
    {"action=deny tcpflags=+syn,-ack", nullptr, "58:02 59:10"},
    {"action=deny tcpflags=-urg,-psh,+rst,+fin,-ack",
     "action=deny tcpflags=+fin,+rst,-psh,-ack,-urg", "58:05 59:38"},
    {"action=deny established", nullptr, "48:20"},
    // byte limit
    {"action=count limit=4K", nullptr, "04:03 18:0010"},
    {"action=count limit=1536", nullptr, "04:03 18:0006"},
    {"action=count limit=0x100000", "action=count limit=1M", "04:03 18:000010"},
    {"action=count limit=2g", "action=count limit=2G", "04:03 18:00000080"},
    {"action=count limit=16G", nullptr, "04:03 18:0000000004"},
    {"action=count limit=1025K", nullptr, "04:03 18:00041000"},
    {"action=count limit=18446744073709551615", nullptr, "04:03 18:ffffffffffffffff"},
    {"action=count limit=0", "action=count", "04:03"},
    // canonical order, blanks and comments
    {"log dport=80 proto=tcp number=5 action=accept",
     "number=5 action=accept log proto=tcp dport=80", "04:0210 30:0500 32:06 33:10 34:5000"},
    {" \taction=deny\t # why: the rest is ignored", "action=deny", ""},
    {"action=deny# no blank needed", "action=deny", ""},
    {"action=deny\r", "action=deny", ""},
    {"number=300 action=count log dir=in recv-if=2 proto=udp src=10.0.0.0/24 sport=137 "
     "dst=10.0.0.255 dport=137 limit=2K",
     nullptr,
     "04:03150000 18:0008 20:0a000000 24:0a0000ff 28:ffffff00 2c:ffffffff 30:2c01 32:11 33:11 "
     "34:89008900 74:02"},
    {"number=1200 action=skipto:2000 log dir=out send-if=1 proto=tcp src=!192.168.1.0/24 "
     "sport=1024-65535 dst=203.0.113.9 dport=80,443 ipopts=-lsrr,-ssrr tcpopts=+mss "
     "tcpflags=+syn,-ack established limit=1G",
     nullptr,
     "04:063a0400 18:00000040 20:c0a80100 24:cb007109 28:ffffff00 2c:ffffffff 30:b004 32:06 "
     "33:22 34:0004ffff5000bb01 48:20 50:00 51:03 56:01 58:02 59:10 84:01 88:d007"},
};

TEST(RuleText, GoldenRoundTrip)
{
    for (const Golden& row : golden) {
        SCOPED_TRACE(row.text);
        RuleLine line = rule_text_parse_line(row.text, 1);
        ASSERT_EQ(line.kind, RuleLineKind::rule) << rule_text_error_message(line.error);
        RuleRecord expected = record_of(row.bytes);
        EXPECT_TRUE(same_record(line.record, expected)) << "got\n"
                                                        << hex_of(line.record) << "\nwanted\n"
                                                        << hex_of(expected);
        std::string canonical = row.canonical ? row.canonical : row.text;
        EXPECT_EQ(rule_text_format(line.record), canonical);
        RuleLine again = rule_text_parse_line(canonical, 1);
        ASSERT_EQ(again.kind, RuleLineKind::rule);
        EXPECT_TRUE(same_record(again.record, expected));
    }
}

TEST(RuleText, BlankAndCommentLinesHoldNoRule)
{
    for (const char* text : {"", "   ", "\t\r", "# a comment", "   # indented comment"})
        EXPECT_EQ(rule_text_parse_line(text, 1).kind, RuleLineKind::empty) << text;
}

struct Refusal {
    const char* text;
    const char* message;  // as printed for line 7
};

const Refusal refusals[] = {
    // words
    {"action=deny prot=tcp",
     "line 7, column 13: \"prot=tcp\": expected a rule word: number= action= dir= recv-if= "
     "send-if= via= proto= src= dst= sport= dport= icmp-types= ipopts= tcpopts= tcpflags= "
     "established log limit= raw=; did you mean proto=?"},
    {"action=deny dport",
     "line 7, column 13: \"dport\": expected a rule word: number= action= dir= recv-if= send-if= "
     "via= proto= src= dst= sport= dport= icmp-types= ipopts= tcpopts= tcpflags= established log "
     "limit= raw="},
    {"=1 action=deny",
     "line 7, column 1: \"=1\": expected a rule word: number= action= dir= recv-if= send-if= "
     "via= proto= src= dst= sport= dport= icmp-types= ipopts= tcpopts= tcpflags= established log "
     "limit= raw="},
    {"action=deny established=1",
     "line 7, column 13: \"established=1\": expected established alone, without a value"},
    {"action=deny log=", "line 7, column 13: \"log=\": expected log alone, without a value"},
    {"action=deny dport=1 dport=2",
     "line 7, column 21: \"dport=2\": expected dport= once per rule"},
    {"log action=deny log", "line 7, column 17: \"log\": expected log once per rule"},
    {"action=deny action=accept",
     "line 7, column 13: \"action=accept\": expected action= once per rule"},
    // numbers
    {"number=65536 action=deny",
     "line 7, column 1: \"number=65536\": expected a rule number 0-65535"},
    {"number=-1 action=deny", "line 7, column 1: \"number=-1\": expected a rule number 0-65535"},
    {"number=0x action=deny", "line 7, column 1: \"number=0x\": expected a rule number 0-65535"},
    {"number=12a action=deny", "line 7, column 1: \"number=12a\": expected a rule number 0-65535"},
    {"number=0x1_0 action=deny",
     "line 7, column 1: \"number=0x1_0\": expected a rule number 0-65535"},
    {"number= action=deny", "line 7, column 1: \"number=\": expected a rule number 0-65535"},
    // actions
    {"action=reject",
     "line 7, column 1: \"action=reject\": expected deny, accept, count, skipto:N or code:N"},
    {"action=", "line 7, column 1: \"action=\": expected deny, accept, count, skipto:N or code:N"},
    {"action=Deny",
     "line 7, column 1: \"action=Deny\": expected deny, accept, count, skipto:N or code:N; did "
     "you mean deny?"},
    {"action=skipto:70000",
     "line 7, column 1: \"action=skipto:70000\": expected skipto:N with a rule number N 0-65535"},
    {"action=skipto:",
     "line 7, column 1: \"action=skipto:\": expected skipto:N with a rule number N 0-65535"},
    {"action=code:256",
     "line 7, column 1: \"action=code:256\": expected code:N with an action code N 0-255"},
    // direction and interfaces
    {"action=deny dir=up", "line 7, column 13: \"dir=up\": expected in, out or both"},
    {"action=deny recv-if=4294967296",
     "line 7, column 13: \"recv-if=4294967296\": expected an interface index 0-4294967295"},
    {"action=deny send-if=eth0",
     "line 7, column 13: \"send-if=eth0\": expected an interface index 0-4294967295"},
    {"action=deny via=", "line 7, column 13: \"via=\": expected an interface index 0-4294967295"},
    {"action=deny via=1 dir=in",
     "line 7, column 19: \"dir=in\": expected no dir=, recv-if= or send-if= with via="},
    {"action=deny dir=in via=1",
     "line 7, column 20: \"via=1\": expected no dir=, recv-if= or send-if= with via="},
    {"action=deny via=1 recv-if=1",
     "line 7, column 19: \"recv-if=1\": expected no dir=, recv-if= or send-if= with via="},
    {"action=deny send-if=1 via=1",
     "line 7, column 23: \"via=1\": expected no dir=, recv-if= or send-if= with via="},
    {"action=deny dir=both recv-if=1 send-if=2",
     "line 7, column 32: \"send-if=2\": expected via=N in place of dir=both with recv-if= and "
     "send-if="},
    {"action=deny send-if=2 dir=both recv-if=1",
     "line 7, column 32: \"recv-if=1\": expected via=N in place of dir=both with recv-if= and "
     "send-if="},
    // protocol
    {"action=deny proto=256",
     "line 7, column 13: \"proto=256\": expected tcp, udp, icmp or a protocol number 0-255"},
    {"action=deny proto=gre",
     "line 7, column 13: \"proto=gre\": expected tcp, udp, icmp or a protocol number 0-255"},
    // addresses
    {"action=deny src=10.0.0",
     "line 7, column 13: \"src=10.0.0\": expected any, or an address a.b.c.d with an optional "
     "/BITS or /MASK, with an optional ! in front"},
    {"action=deny src=10.0.0.256",
     "line 7, column 13: \"src=10.0.0.256\": expected any, or an address a.b.c.d with an "
     "optional /BITS or /MASK, with an optional ! in front"},
    {"action=deny dst=10.0.0.1.2",
     "line 7, column 13: \"dst=10.0.0.1.2\": expected any, or an address a.b.c.d with an "
     "optional /BITS or /MASK, with an optional ! in front"},
    {"action=deny dst=!!10.0.0.1",
     "line 7, column 13: \"dst=!!10.0.0.1\": expected any, or an address a.b.c.d with an "
     "optional /BITS or /MASK, with an optional ! in front"},
    {"action=deny dst=any/8",
     "line 7, column 13: \"dst=any/8\": expected any, or an address a.b.c.d with an optional "
     "/BITS or /MASK, with an optional ! in front"},
    {"action=deny src=0.0.0.0",
     "line 7, column 13: \"src=0.0.0.0\": expected a mask that leaves a bit clear after 0.0.0.0 "
     "(the driver reads the address 0 as any address; any or 0.0.0.0/0 says that)"},
    {"action=deny dst=!0.0.0.0/32",
     "line 7, column 13: \"dst=!0.0.0.0/32\": expected a mask that leaves a bit clear after "
     "0.0.0.0 (the driver reads the address 0 as any address; any or 0.0.0.0/0 says that)"},
    {"action=deny dst=0.0.0.0/255.255.255.255",
     "line 7, column 13: \"dst=0.0.0.0/255.255.255.255\": expected a mask that leaves a bit clear "
     "after 0.0.0.0 (the driver reads the address 0 as any address; any or 0.0.0.0/0 says that)"},
    {"action=deny src=10.0.0.1/33",
     "line 7, column 13: \"src=10.0.0.1/33\": expected /BITS 0-32 or /MASK a.b.c.d after the "
     "address"},
    {"action=deny src=10.0.0.1/",
     "line 7, column 13: \"src=10.0.0.1/\": expected /BITS 0-32 or /MASK a.b.c.d after the "
     "address"},
    {"action=deny src=10.0.0.1/255.0.0",
     "line 7, column 13: \"src=10.0.0.1/255.0.0\": expected /BITS 0-32 or /MASK a.b.c.d after "
     "the address"},
    // ports
    {"action=deny dport=70000", "line 7, column 13: \"dport=70000\": expected a port 0-65535"},
    {"action=deny dport=1-70000", "line 7, column 13: \"dport=1-70000\": expected a port 0-65535"},
    {"action=deny dport=1-", "line 7, column 13: \"dport=1-\": expected a port 0-65535"},
    {"action=deny sport=&1", "line 7, column 13: \"sport=&1\": expected a port 0-65535"},
    {"action=deny sport=http", "line 7, column 13: \"sport=http\": expected a port 0-65535"},
    {"action=deny dport=",
     "line 7, column 13: \"dport=\": expected a comma list of ports, LOW-HIGH and VALUE&MASK"},
    {"action=deny dport=80,,81",
     "line 7, column 13: \"dport=80,,81\": expected a comma list of ports, LOW-HIGH and "
     "VALUE&MASK"},
    {"action=deny dport=1-2,3-4",
     "line 7, column 13: \"dport=1-2,3-4\": expected at most one LOW-HIGH range in a port list"},
    {"action=deny dport=1&1,2&2",
     "line 7, column 13: \"dport=1&1,2&2\": expected at most one VALUE&MASK pair in a port list"},
    {"action=deny dport=20-10",
     "line 7, column 13: \"dport=20-10\": expected a range LOW-HIGH with LOW not above HIGH"},
    {"action=deny sport=1,2,3,4,5,6,7,8,9,10,11",
     "line 7, column 13: \"sport=1,2,3,4,5,6,7,8,9,10,11\": expected at most 10 port entries in "
     "sport= and dport= together (a range or a pair takes two)"},
    {"action=deny sport=1,2,3,4,5,6 dport=1-10,3,4,5",
     "line 7, column 31: \"dport=1-10,3,4,5\": expected at most 10 port entries in sport= and "
     "dport= together (a range or a pair takes two)"},
    {"action=deny dport=1-10,3,4 sport=0&1,1,2,3,4,5",
     "line 7, column 28: \"sport=0&1,1,2,3,4,5\": expected at most 10 port entries in sport= and "
     "dport= together (a range or a pair takes two)"},
    // ICMP types
    {"action=deny icmp-types=128",
     "line 7, column 13: \"icmp-types=128\": expected a comma list of ICMP types 0-127"},
    {"action=deny icmp-types=",
     "line 7, column 13: \"icmp-types=\": expected a comma list of ICMP types 0-127"},
    {"action=deny icmp-types=0,echo",
     "line 7, column 13: \"icmp-types=0,echo\": expected a comma list of ICMP types 0-127"},
    {"action=deny icmp-types=8 dport=80",
     "line 7, column 26: \"dport=80\": expected icmp-types= or port lists, not both: they share "
     "the record's port area"},
    {"action=deny sport=1 icmp-types=0",
     "line 7, column 21: \"icmp-types=0\": expected icmp-types= or port lists, not both: they "
     "share the record's port area"},
    // options and flags
    {"action=deny ipopts=rr",
     "line 7, column 13: \"ipopts=rr\": expected a comma list of +NAME or -NAME, NAME one of "
     "lsrr, ssrr, rr, ts"},
    {"action=deny ipopts=+mss",
     "line 7, column 13: \"ipopts=+mss\": expected a comma list of +NAME or -NAME, NAME one of "
     "lsrr, ssrr, rr, ts"},
    {"action=deny tcpopts=+",
     "line 7, column 13: \"tcpopts=+\": expected a comma list of +NAME or -NAME, NAME one of "
     "mss, window, sack, timestamp, cc"},
    {"action=deny tcpflags=+syn,ack",
     "line 7, column 13: \"tcpflags=+syn,ack\": expected a comma list of +NAME or -NAME, NAME "
     "one of fin, syn, rst, psh, ack, urg"},
    {"action=deny tcpflags=-ece",
     "line 7, column 13: \"tcpflags=-ece\": expected a comma list of +NAME or -NAME, NAME one of "
     "fin, syn, rst, psh, ack, urg"},
    // byte limit
    {"action=count limit=1T",
     "line 7, column 14: \"limit=1T\": expected a byte count below 2^64, with an optional K, M "
     "or G suffix"},
    {"action=count limit=K",
     "line 7, column 14: \"limit=K\": expected a byte count below 2^64, with an optional K, M or "
     "G suffix"},
    {"action=count limit=17179869184G",
     "line 7, column 14: \"limit=17179869184G\": expected a byte count below 2^64, with an "
     "optional K, M or G suffix"},
    {"action=count limit=18446744073709551616",
     "line 7, column 14: \"limit=18446744073709551616\": expected a byte count below 2^64, with "
     "an optional K, M or G suffix"},
    // the rule as a whole
    {"proto=tcp dport=80", "line 7, column 1: expected an action= word in the rule"},
    {"   log", "line 7, column 4: expected an action= word in the rule"},
};

TEST(RuleText, RefusalsNameLineColumnWordAndWhatWasExpected)
{
    for (const Refusal& row : refusals) {
        RuleLine line = rule_text_parse_line(row.text, 7);
        ASSERT_EQ(line.kind, RuleLineKind::error) << row.text;
        EXPECT_EQ(rule_text_error_message(line.error), row.message);
    }
}

// A misspelt keyword gets the one name a slip of a letter or two away; a
// word as close to two names, or close to none, gets no guess.
TEST(RuleText, MisspeltKeywordsGetADidYouMean)
{
    const struct {
        const char* text;
        const char* hint;  // what the message ends with; "" for no guess
    } rows[] = {
        {"acton=deny", "; did you mean action=?"},
        {"action=deny Log", "; did you mean log?"},
        {"action=deny establihsed", "; did you mean established?"},
        {"action=deny dprot=80", "; did you mean dport=?"},
        {"action=acept", "; did you mean accept?"},
        {"action=skiptp:5", "; did you mean skipto:?"},
        {"action=deny dir=inn", "; did you mean in?"},
        {"action=deny proto=udpp", "; did you mean udp?"},
        {"action=deny tcpflags=+syb", "; did you mean syn?"},
        {"action=deny tcpopts=-windwo", "; did you mean window?"},
        {"action=explode", ""},
        {"action=deny ipopts=+rs", ""},  // rr and ts alike
        {"action=deny dir=o", ""},
        {"action=deny xyz=1", ""},
    };
    for (const auto& row : rows) {
        RuleLine line = rule_text_parse_line(row.text, 1);
        ASSERT_EQ(line.kind, RuleLineKind::error) << row.text;
        std::string message = rule_text_error_message(line.error);
        if (*row.hint == '\0')
            EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
        else
            EXPECT_TRUE(message.ends_with(row.hint)) << message;
    }
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The diagnostic quotes the line with a caret under the word, through tabs,
// bytes a terminal must not be sent, UTF-8 text, and lines too long to show.
TEST(RuleText, DiagnosticPointsAtTheWordInTheLineAsShown)
{
    const std::string any_word =
        "expected a rule word: number= action= dir= recv-if= send-if= via= proto= src= dst= "
        "sport= dport= icmp-types= ipopts= tcpopts= tcpflags= established log limit= raw=";
    const std::string head =
        "number=100 action=deny log dir=in proto=tcp src=10.0.0.0/8 dst=192.168.0.0/16 ";
    const std::string tail = " # " + std::string(100, 'y');
    const struct {
        std::string source;
        unsigned line;
        std::vector<std::string> shows;
    } rows[] = {
        {"action=deny dport=70000\r",
         3,
         {"rules.txt:3:13: error: \"dport=70000\": expected a port 0-65535",
          "action=deny dport=70000", "            ^~~~~~~~~~~"}},
        {"\taction=deny  proto=tcp dport=70000",
         1,
         {"rules.txt:1:25: error: \"dport=70000\": expected a port 0-65535",
          "\taction=deny  proto=tcp dport=70000", "\t                       ^~~~~~~~~~~"}},
        {"proto=tcp",
         2,
         {"rules.txt:2:1: error: expected an action= word in the rule", "proto=tcp", "^"}},
        {std::string("\x7f\x1b[2J action=de\0ny\xff log", 23),
         1,
         {"rules.txt:1:1: error: \"\\x7f\\x1b[2J\": " + any_word,
          "\\x7f\\x1b[2J action=de\\x00ny\\xff log", "^~~~~~~~~~~"}},
        {"action=deny d\xc3\xa9port=80 # caf\xc3\xa9",
         1,
         {"rules.txt:1:13: error: \"d\xc3\xa9port=80\": " + any_word + "; did you mean dport=?",
          "action=deny d\xc3\xa9port=80 # caf\xc3\xa9", "            ^~~~~~~~~"}},
        {head + "dport=70000" + tail,
         1,
         {"rules.txt:1:" + std::to_string(head.size() + 1) +
              ": error: \"dport=70000\": expected a port 0-65535",
          "..." + head.substr(head.size() - 60) + "dport=70000" + tail.substr(0, 60) + "...",
          std::string(63, ' ') + "^~~~~~~~~~~"}},
    };
    for (const auto& row : rows) {
        RuleLine parsed = rule_text_parse_line(row.source, row.line);
        ASSERT_EQ(parsed.kind, RuleLineKind::error) << row.source;
        EXPECT_EQ(split_lines(rule_text_diagnostic("rules.txt", row.source, parsed.error)),
                  row.shows);
    }
}

TEST(RuleText, RawRefusals)
{
    const std::string zeros(384, '0');
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {"raw=00", "line 2, column 1: \"raw=00\": expected 384 hex digits (one 192-byte record)"},
        {"raw=" + zeros + "0",
         "line 2, column 1: \"raw=" + zeros + "0\": expected 384 hex digits (one 192-byte record)"},
        {"raw=" + zeros.substr(1) + "g", "line 2, column 1: \"raw=" + zeros.substr(1) +
                                             "g\": expected 384 hex digits (one 192-byte record)"},
        {"raw=" + zeros + " log", "line 2, column 390: \"log\": expected raw= alone on its line"},
        {"number=5 raw=" + zeros,
         "line 2, column 10: \"raw=" + zeros + "\": expected raw= alone on its line"},
    };
    for (const auto& row : rows) {
        RuleLine line = rule_text_parse_line(row.text, 2);
        ASSERT_EQ(line.kind, RuleLineKind::error) << row.text;
        EXPECT_EQ(rule_text_error_message(line.error), row.message);
    }
}

// Records the text cannot say, starting from a base rule and one change.
struct Inexpressible {
    const char* what;
    const char* base;
    const char* change;  // patches applied on top of the base's bytes
};

const Inexpressible inexpressible[] = {
    {"reserved byte 0x49", "action=deny", "49:01"},
    {"reserved byte 0x55", "action=deny", "55:80"},
    {"reserved byte 0x5a", "action=deny", "5a:01"},
    {"reserved byte 0x78", "action=deny", "78:01"},
    {"reserved byte 0xbf", "action=deny", "bf:ff"},
    {"unnamed flag bit 0x8000", "action=deny", "04:0080"},
    {"unnamed flag bit 0x200000", "action=deny", "04:000020"},
    {"unnamed flag bit 0x80000000", "action=deny", "04:00000080"},
    {"unnamed match bit", "action=deny", "48:01"},
    {"established with an unnamed match bit", "action=deny", "48:21"},
    {"unnamed IP option bit", "action=deny", "50:10"},
    {"unnamed TCP option bit", "action=deny", "57:20"},
    {"unnamed TCP flag bit", "action=deny", "58:40"},
    {"mask flag with one entry", "action=deny dport=80", "04:00000002"},
    {"range flag without entries", "action=deny", "04:0020"},
    {"mask and range flags with three entries", "action=deny sport=1,2,3", "04:00200001"},
    {"counts above the port area", "action=deny dport=80", "33:b0"},
    {"an entry behind the counted ones", "action=deny dport=80", "3e:0700"},
    {"a reversed range", "action=deny dport=1-2", "34:0900"},
    {"ICMP flag with an empty set", "action=deny", "04:00001000"},
    {"ICMP types and ports together", "action=deny icmp-types=0", "33:01"},
    {"ICMP set without its flag", "action=deny", "34:01"},
    {"skip-to target on a count rule", "action=count", "88:0100"},
    {"receive index without its flag", "action=deny", "74:01"},
    {"send index without its flag", "action=deny", "84:01"},
    {"send index on a via rule", "action=deny via=2", "84:01"},
    {"address 0 under a mask, which the driver reads as any", "action=deny", "2c:ff000000"},
    {"address 0 alone, which the driver reads as any", "action=deny", "28:ffffffff"},
    {"count rule whose flag word the byte limit replaced",
     "action=count log dir=in recv-if=2 dport=1024&0xfc00 limit=1K", "04:03000000"},
};

TEST(RuleText, InexpressibleRecordsListAsRawAndLoadBack)
{
    for (const Inexpressible& row : inexpressible) {
        SCOPED_TRACE(row.what);
        RuleLine base = rule_text_parse_line(row.base, 1);
        ASSERT_EQ(base.kind, RuleLineKind::rule);
        RuleRecord record = base.record;
        apply_patches(&record, row.change);
        std::string formatted = rule_text_format(record);
        EXPECT_TRUE(formatted.starts_with("raw=")) << formatted;
        RuleLine back = rule_text_parse_line(formatted, 1);
        ASSERT_EQ(back.kind, RuleLineKind::rule);
        EXPECT_TRUE(same_record(back.record, record));
    }
}

TEST(RuleText, ReplacedFlagWordStaysTextWhenNothingElseNeedsItsBits)
{
    RuleRecord record = rule_text_parse_line("action=count dport=1024&0xfc00 limit=1K", 1).record;
    record.flags = 3;
    EXPECT_EQ(rule_text_format(record), "action=count dport=1024,64512 limit=1K");
}

TEST(RuleText, RawKeepsTheCountersButNotTheLink)
{
    RuleRecord record = rule_text_parse_line("number=9 action=accept", 1).record;
    record.next = 0xdeadbeef;
    record.packet_count = 5;
    record.byte_count = 0x0102030405060708ull;
    record.reserved_8a[53] = 0x42;

    // The text drops the driver's state: link and counters come out zero.
    std::string formatted = rule_text_format(record);
    std::string zeroed(2 * RULE_RECORD_SIZE, '0');
    zeroed.replace(2 * 0x04, 2, "02");
    zeroed.replace(2 * 0x30, 2, "09");
    zeroed.replace(2 * 0xbf, 2, "42");
    EXPECT_EQ(formatted, "raw=" + zeroed);

    // Read back, a raw= line keeps what it says, counters included, except
    // the link word, which belongs to the driver.
    std::string hex = formatted.substr(4);
    hex.replace(0, 8, "efbeadde");
    hex.replace(16, 16, "0500000000000000");
    hex.replace(32, 16, "0807060504030201");
    RuleLine line = rule_text_parse_line("raw=" + hex, 1);
    ASSERT_EQ(line.kind, RuleLineKind::rule);
    RuleRecord expected = record;
    expected.next = 0;
    EXPECT_TRUE(same_record(line.record, expected));

    // Upper-case digits read the same.
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    line = rule_text_parse_line("raw=" + hex, 1);
    ASSERT_EQ(line.kind, RuleLineKind::rule);
    EXPECT_TRUE(same_record(line.record, expected));
}

TEST(RuleText, DriverStateDoesNotMakeARecordRaw)
{
    RuleRecord record = rule_text_parse_line("number=100 action=count dport=80", 1).record;
    record.next = 0x1234;
    record.packet_count = 3;
    record.byte_count = 180;
    EXPECT_EQ(rule_text_format(record), "number=100 action=count dport=80");
    EXPECT_EQ(rule_text_listing(record), "number=100 action=count dport=80 # packets=3 bytes=180");

    RuleLine line = rule_text_parse_line(rule_text_listing(record), 1);
    ASSERT_EQ(line.kind, RuleLineKind::rule);
    EXPECT_TRUE(same_record(line.record, without_driver_state(record)));
}

// Rules that keep no counters say what their zeros mean, and the note, a
// comment, still reads back as the rule. Counters brought along by raw=
// are shown as counters.
TEST(RuleText, ListingNamesTheRulesThatCountNothing)
{
    struct Case {
        const char* rule;
        uint64_t packets;
        const char* listed;
    };
    // clang-format off
    const Case cases[] = {
        {"number=1 action=deny dport=23", 0, "number=1 action=deny dport=23 # packets=0 bytes=0 (deny rules count nothing)"},
        {"number=2 action=skipto:9", 0, "number=2 action=skipto:9 # packets=0 bytes=0 (skip-to rules count nothing)"},
        {"number=3 action=deny", 5, "number=3 action=deny # packets=5 bytes=0"},
        {"number=4 action=accept", 0, "number=4 action=accept # packets=0 bytes=0"},
        {"number=5 action=count", 0, "number=5 action=count # packets=0 bytes=0"},
    };
    // clang-format on
    for (const Case& c : cases) {
        RuleRecord record = rule_text_parse_line(c.rule, 1).record;
        record.packet_count = c.packets;
        EXPECT_EQ(rule_text_listing(record), c.listed);
        RuleLine line = rule_text_parse_line(rule_text_listing(record), 1);
        ASSERT_EQ(line.kind, RuleLineKind::rule) << c.rule;
        EXPECT_TRUE(same_record(line.record, without_driver_state(record))) << c.rule;
    }
}

TEST(RuleText, FileReportsEveryBadLineAndKeepsRuleLines)
{
    const char* text = "# bundled rules\r\n"
                       "number=100 action=count\r\n"
                       "\n"
                       "number=200 action=deny dport=99999\n"
                       "  number=300 action=accept   # fine\n"
                       "number=400 proto=tcp\n"
                       "number=500 action=deny";  // the last line needs no line end
    RuleTextFile file = rule_text_parse_file(text);
    ASSERT_EQ(file.rules.size(), 3u);
    EXPECT_EQ(file.rules[0].number, 100);
    EXPECT_EQ(file.rules[1].number, 300);
    EXPECT_EQ(file.rules[2].number, 500);
    EXPECT_EQ(file.rule_lines, (std::vector<unsigned>{2, 5, 7}));
    ASSERT_EQ(file.errors.size(), 2u);
    EXPECT_EQ(rule_text_error_message(file.errors[0]),
              "line 4, column 24: \"dport=99999\": expected a port 0-65535");
    EXPECT_EQ(rule_text_error_message(file.errors[1]),
              "line 6, column 1: expected an action= word in the rule");
}

TEST(RuleText, BundledRulesLoad)
{
    std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                                 "examples" / "rules.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    RuleTextFile file = rule_text_parse_file(text.str());
    for (const RuleTextError& error : file.errors)
        ADD_FAILURE() << rule_text_error_message(error);
    EXPECT_GE(file.rules.size(), 10u);
    for (const RuleRecord& rule : file.rules)
        EXPECT_FALSE(rule_text_format(rule).starts_with("raw=")) << rule.number;
}

// Random records, half built from fields the text can say and half from
// random bytes: whatever the formatter writes must load back into the same
// record, and a record built from sayable fields must not need raw=.
RuleRecord random_sayable(std::mt19937& rng)
{
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    RuleRecord r;
    std::memset(&r, 0, sizeof(r));
    r.number = static_cast<uint16_t>(rng());
    static const uint32_t named[] = {ACTION_DENY, ACTION_ACCEPT, ACTION_COUNT, ACTION_SKIPTO};
    static const uint8_t protocols[] = {1, 6, 17};
    uint32_t code = pick(4) == 0 ? pick(256) : named[pick(4)];
    r.flags = code;
    if (code == ACTION_SKIPTO)
        r.skipto = static_cast<uint16_t>(rng());
    if (pick(2))
        r.flags |= RF_LOG;
    r.flags |= pick(16) << 8;  // direction and interface bits
    if ((r.flags & RF_VIA) == RF_VIA || (r.flags & RF_RECV_IF))
        r.recv_if = pick(3) ? pick(8) : static_cast<uint32_t>(rng());
    if ((r.flags & RF_VIA) != RF_VIA && (r.flags & RF_SEND_IF))
        r.send_if = pick(3) ? pick(8) : static_cast<uint32_t>(rng());
    r.protocol = pick(2) ? protocols[pick(3)] : static_cast<uint8_t>(rng());
    for (int side = 0; side < 2; ++side) {
        uint32_t& addr = side ? r.dst_addr : r.src_addr;
        uint32_t& mask = side ? r.dst_mask : r.src_mask;
        if (pick(3)) {
            addr = static_cast<uint32_t>(rng());
            mask = pick(2) ? static_cast<uint32_t>(rng()) : 0;
            if (pick(2)) {
                uint32_t bits = pick(33);
                uint32_t m = bits ? 0xFFFFFFFFu << (32 - bits) : 0;
                mask = __builtin_bswap32(m);
            }
        }
        if (pick(4) == 0)
            r.flags |= side ? RF_DST_INVERT : RF_SRC_INVERT;
    }
    if (pick(4) == 0) {
        r.flags |= RF_ICMP_TYPES;
        do {
            unsigned t = pick(128);
            r.icmp_types[t / 32] |= 1u << (t % 32);
        } while (pick(3));
    } else {
        size_t at = 0;
        uint8_t counts[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            size_t start = at;
            if (pick(3) == 0 && at + 2 <= 10) {
                r.flags |= side ? RF_DST_MASK : RF_SRC_MASK;
                r.ports[at++] = static_cast<uint16_t>(rng());
                r.ports[at++] = static_cast<uint16_t>(rng());
            }
            if (pick(3) == 0 && at + 2 <= 10) {
                r.flags |= side ? RF_DST_RANGE : RF_SRC_RANGE;
                uint16_t a = static_cast<uint16_t>(rng()), b = static_cast<uint16_t>(rng());
                r.ports[at++] = a < b ? a : b;
                r.ports[at++] = a < b ? b : a;
            }
            for (uint32_t n = pick(4); n > 0 && at < 10; --n)
                r.ports[at++] = static_cast<uint16_t>(rng());
            counts[side] = static_cast<uint8_t>(at - start);
        }
        r.port_counts = static_cast<uint8_t>(counts[0] | counts[1] << 4);
    }
    r.ipopt_required = static_cast<uint8_t>(pick(16));
    r.ipopt_forbidden = static_cast<uint8_t>(pick(16));
    r.tcpopt_required = static_cast<uint8_t>(pick(32));
    r.tcpopt_forbidden = static_cast<uint8_t>(pick(32));
    r.tcpflags_required = static_cast<uint8_t>(pick(64));
    r.tcpflags_forbidden = static_cast<uint8_t>(pick(64));
    if (pick(2))
        r.match_flags = MF_ESTABLISHED;
    if (pick(2))
        r.byte_limit = pick(2) ? static_cast<uint64_t>(pick(64)) << (10 * pick(4))
                               : (static_cast<uint64_t>(rng()) << 32 | rng());
    return r;
}

TEST(RuleText, RandomRecordsComeBackExactly)
{
    std::mt19937 rng(20040307);
    for (int i = 0; i < 20000; ++i) {
        RuleRecord record;
        bool sayable = i % 2 == 0;
        if (sayable) {
            record = random_sayable(rng);
        } else {
            uint8_t bytes[RULE_RECORD_SIZE];
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
            std::memcpy(&record, bytes, sizeof(bytes));
        }
        std::string formatted = rule_text_format(record);
        RuleLine back = rule_text_parse_line(formatted, 1);
        ASSERT_EQ(back.kind, RuleLineKind::rule) << formatted;
        ASSERT_TRUE(same_record(back.record, without_driver_state(record))) << formatted << "\n"
                                                                            << hex_of(record);
        if (sayable) {
            ASSERT_FALSE(formatted.starts_with("raw=")) << hex_of(record);
        }
    }
}

// Lines of random words from the syntax's own vocabulary: whatever the
// parser accepts must format to a line that parses to the same record.
TEST(RuleText, RandomLinesParseOrFailCleanly)
{
    static const char* const pieces[] = {
        "number=", "action=",     "deny", "accept",      "count",       "skipto:",   "code:",
        "dir=",    "in",          "out",  "both",        "recv-if=",    "send-if=",  "via=",
        "proto=",  "tcp",         "udp",  "icmp",        "src=",        "dst=",      "any",
        "!",       "10.0.0.1",    "/",    "8",           "255.0.255.0", "sport=",    "dport=",
        ",",       "-",           "&",    "0x",          "ff",          "1",         "65535",
        "70000",   "icmp-types=", "127",  "ipopts=",     "tcpopts=",    "tcpflags=", "+",
        "syn",     "rr",          "mss",  "established", "log",         "limit=",    "K",
        "G",       " ",           " ",    " ",           "#",           "=",         "raw=",
    };
    std::mt19937 rng(137);
    int parsed = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string line = "action=accept ";
        for (int n = rng() % 12; n > 0; --n)
            line += pieces[rng() % std::size(pieces)];
        RuleLine first = rule_text_parse_line(line, 1);
        if (first.kind != RuleLineKind::rule)
            continue;
        ++parsed;
        std::string formatted = rule_text_format(first.record);
        RuleLine back = rule_text_parse_line(formatted, 1);
        ASSERT_EQ(back.kind, RuleLineKind::rule) << line << " -> " << formatted;
        ASSERT_TRUE(same_record(back.record, first.record)) << line << " -> " << formatted;
    }
    EXPECT_GT(parsed, 1000);
}

}  // namespace
