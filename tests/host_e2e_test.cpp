// The whole workflow through the program: serve, ctl load, ctl start,
// inject, ctl list --json, ctl stop. The verdicts, the counters and the
// log's lines are each what the rules say they must be.
#include "host_test_support.h"

#include <nlohmann/json.hpp>

#include <map>

using namespace host_test;

namespace {

// Rules are judged from the top until one accepts or denies; count rules let the packet go on.
// Outgoing packets jump from 300 to 500 and so never meet 400 and 450. Rules 600 and 700 have no
// log word, so what they decide leaves no log line.
const char* const RULES = "# every packet\n"
                          "number=100 action=count\n"
                          "number=200 action=deny log proto=tcp tcpflags=+syn,-ack recv-if=1\n"
                          "number=300 action=skipto:500 dir=out\n"
                          "number=400 action=accept log proto=udp dport=53\n"
                          "number=450 action=deny log\n"
                          "number=500 action=count log proto=icmp icmp-types=8\n"
                          "number=600 action=accept proto=tcp sport=1024-65535\n"
                          "number=700 action=deny\n";

struct Case {
    std::vector<uint8_t> frame;  // cooked v2
    const char* verdict;         // and the deciding rule
};

// The default flags 0x10 are ACK alone, which rule 200 does not match; a case that wants a new
// connection passes 0x02, SYN. For ICMP the ports are given as 0.
std::vector<uint8_t> packet(uint8_t protocol, const char* src, uint16_t sport, const char* dst,
                            uint16_t dport, uint8_t tcp_flags = 0x10)
{
    PacketSpec spec;
    spec.protocol = protocol;
    spec.src = src;
    spec.sport = sport;
    spec.dst = dst;
    spec.dport = dport;
    spec.tcp_flags = tcp_flags;
    return ipv4_packet(spec);
}

TEST(EndToEnd, VerdictsCountersAndLogFollowTheRules)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path rules = serve.dir.path / "rules.txt";
    write_text(rules, RULES);

    std::vector<uint8_t> malformed = packet(17, "192.168.1.1", 53, "192.168.1.10", 1030);
    // The low half of 0x44 gives a header of 4 words, 16 bytes, below the IPv4 minimum of 20.
    malformed[0] = 0x44;
    std::vector<uint8_t> ipv6(40, 0);
    ipv6[0] = 0x60;
    // These are the packet types of Linux cooked capture. OUTGOING is what makes a packet match
    // dir=out.
    const uint8_t HOST = 0, BROADCAST = 1, OUTGOING = 4;
    // The second case differs from the first in its interface: on 2 it passes recv-if=1 and falls
    // to 450. The ICMP packet jumps to 500, is counted and logged there, and is then denied by
    // 700.
    const Case cases[] = {
        {sll2_frame(0x0800, 1, HOST, packet(6, "203.0.113.66", 40000, "192.168.1.10", 22, 0x02)),
         "drop 200"},
        {sll2_frame(0x0800, 2, HOST, packet(6, "10.0.0.5", 40001, "10.0.0.10", 22, 0x02)),
         "drop 450"},
        {sll2_frame(0x0800, 1, HOST, packet(17, "192.168.1.1", 5353, "192.168.1.10", 53)),
         "forward 400"},
        {sll2_frame(0x0800, 1, OUTGOING, packet(1, "192.168.1.10", 0, "192.168.1.1", 0)),
         "drop 700"},
        {sll2_frame(0x0800, 1, OUTGOING, packet(6, "192.168.1.10", 1040, "198.51.100.80", 80)),
         "forward 600"},
        {sll2_frame(0x0800, 2, OUTGOING, packet(17, "10.0.0.10", 137, "10.0.0.255", 137)),
         "drop 700"},
        {sll2_frame(0x86DD, 1, BROADCAST, ipv6), "skipped -"},
        {sll2_frame(0x0800, 1, HOST, malformed), "malformed -"},
    };
    std::vector<CapturePacket> capture;
    std::vector<std::string> expected_verdicts;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Packets are one second and 10 ms apart, the fraction being in nanoseconds, so each log
        // line has a time of its own to check.
        capture.push_back(CapturePacket{cases[i].frame, 1078668309 + static_cast<int64_t>(i),
                                        static_cast<uint32_t>(i * 10000000)});
        expected_verdicts.push_back(std::to_string(i + 1) + " " + cases[i].verdict);
    }
    fs::path pcap = serve.dir.path / "capture.pcap";
    write_pcap(pcap, DLT_LINUX_SLL2, capture);

    Ran load = serve.ctl({"load", rules.string()});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "8 rules added\n");
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    fs::path verdicts = serve.dir.path / "verdicts.txt";
    Ran inject = serve.inject({pcap.string(), "--verdicts", verdicts.string()});
    ASSERT_EQ(inject.status, 0) << inject.err;
    EXPECT_EQ(inject.out, "packets 8: 2 forwarded, 4 dropped, 1 malformed, 1 skipped (not IPv4)\n");
    EXPECT_EQ(lines_of(read_text(verdicts)), expected_verdicts);

    // The writer thread puts the packets' lines in a moment later; a stop
    // code discards what it has not taken yet.
    fs::path day = serve.logs() / "korvel20040307.log";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Five lines are the begin line and the four logged packets; the end line comes only with the
    // stop. If the time runs out, the comparison at the end of the test fails.
    while (lines_of(read_text(day)).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    Ran list = serve.ctl({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    nlohmann::json doc = nlohmann::json::parse(list.out);
    std::map<int, std::pair<uint64_t, uint64_t>> counters;
    std::map<int, std::string> actions;
    for (const auto& rule : doc["rules"]) {
        counters[rule["number"].get<int>()] = {rule["packets"].get<uint64_t>(),
                                               rule["bytes"].get<uint64_t>()};
        actions[rule["number"].get<int>()] = rule["action"].get<std::string>();
    }
    // Deny and skip-to rules count nothing; count and accept rules count
    // every packet they see, header included.
    const std::map<int, std::pair<uint64_t, uint64_t>> expected_counters = {
        {100, {6, 204}}, {200, {0, 0}},  {300, {0, 0}},  {400, {1, 28}},
        {450, {0, 0}},   {500, {1, 28}}, {600, {1, 40}}, {700, {0, 0}},
    };
    EXPECT_EQ(counters, expected_counters);
    EXPECT_EQ(actions[300], "skipto");
    // Index 2 is the third rule in list order, number 300.
    EXPECT_EQ(doc["rules"][2]["skipto"], 500);
    ASSERT_EQ(serve.ctl({"stop"}).status, 0);
    ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();

    // A packet's time sets the clock, which runs on until the line is
    // stamped: the last digit of the milliseconds is what that took.
    std::vector<std::string> lines = lines_of(read_text(day));
    for (std::string& line : lines)
        if (line.size() > 34 && line[34] == '\t')
            line[33] = 'x';
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "--- begin ---",
                         "0000000001 2004.03.07 14:05:09.00x\t200 Deny TCP 203.0.113.66:40000 "
                         "192.168.1.10:22 in via if1",
                         "0000000002 2004.03.07 14:05:10.01x\t450 Deny TCP 10.0.0.5:40001 "
                         "10.0.0.10:22 in via if2",
                         "0000000003 2004.03.07 14:05:11.02x\t400 Accept UDP 192.168.1.1:5353 "
                         "192.168.1.10:53 in via if1",
                         "0000000004 2004.03.07 14:05:12.03x\t500 Count ICMP:8.0 192.168.1.10 "
                         "192.168.1.1 out via if1",
                         "--- end ---",
                     }));
}

}  // namespace
