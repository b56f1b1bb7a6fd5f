// korvel inject: each link type and its direction, the verdict and packet
// outputs, damaged captures, capture times, and bad input.
#include "host/inject.h"
#include "host_test_support.h"

#include <map>

using namespace host_test;

namespace {

// Interface 7 refuses what it receives, interface 9 what it sends, and
// 10.9.9.9 is unreachable.
const char* const RULES = "number=10 action=deny recv-if=7\n"
                          "number=20 action=deny send-if=9\n"
                          "number=30 action=deny dst=10.9.9.9\n";

std::vector<uint8_t> udp(const char* src, const char* dst)
{
    PacketSpec spec;
    spec.src = src;
    spec.dst = dst;
    return ipv4_packet(spec);
}

std::vector<uint8_t> ipv6_bytes()
{
    std::vector<uint8_t> p(48, 0);
    p[0] = 0x60;
    return p;
}

std::vector<uint8_t> with_version(std::vector<uint8_t> p, uint8_t first)
{
    p[0] = first;
    return p;
}

class Inject : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(serve_.running());
        fs::path rules = serve_.dir.path / "rules.txt";
        write_text(rules, RULES);
        ASSERT_EQ(serve_.ctl({"load", rules.string()}).status, 0);
        ASSERT_EQ(serve_.ctl({"start"}).status, 0);
    }

    void TearDown() override { EXPECT_EQ(serve_.stop(), 0) << serve_.stderr_text(); }

    fs::path file(const char* name) const { return serve_.dir.path / name; }

    Serve serve_;
};

std::vector<CapturePacket> timed(const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<CapturePacket> packets;
    for (size_t i = 0; i < frames.size(); ++i)
        packets.push_back(CapturePacket{frames[i], 1078668309 + static_cast<int64_t>(i),
                                        static_cast<uint32_t>(i * 1000)});
    return packets;
}

TEST_F(Inject, EachLinkTypeGetsItsDirectionInterfacesAndVerdicts)
{
    std::vector<std::vector<uint8_t>> ethernet = {
        ethernet_frame(0x0800, udp("10.0.0.1", "10.0.0.2")),
        ethernet_frame(0x0800, udp("192.168.5.5", "10.0.0.2")),
        ethernet_frame(0x86DD, ipv6_bytes()),
        ethernet_frame(0x0806, std::vector<uint8_t>(28, 0)),
        ethernet_frame(0x0800, udp("192.168.5.5", "10.9.9.9"), true),
        ethernet_frame(0x0800, with_version(udp("192.168.5.5", "10.0.0.2"), 0x65)),
        std::vector<uint8_t>{0x00, 0x01, 0x02},
    };
    std::vector<std::vector<uint8_t>> raw = {
        udp("10.0.0.1", "10.0.0.2"),
        ipv6_bytes(),
        udp("10.0.0.1", "10.9.9.9"),
        {},
    };
    std::vector<std::vector<uint8_t>> cooked = {
        sll_frame(0, 0x0800, udp("10.0.0.1", "10.0.0.2")),
        sll_frame(4, 0x0800, udp("10.0.0.10", "10.0.0.2")),
        sll_frame(1, 0x86DD, ipv6_bytes()),
    };
    std::vector<std::vector<uint8_t>> cooked2 = {
        sll2_frame(0x0800, 7, 0, udp("10.0.0.1", "10.0.0.2")),
        sll2_frame(0x0800, 9, 4, udp("10.0.0.10", "10.0.0.2")),
        sll2_frame(0x0800, 7, 4, udp("10.0.0.10", "10.0.0.2")),
        sll2_frame(0x0800, 9, 1, udp("10.0.0.1", "10.0.0.255")),
        sll2_frame(0x86DD, 3, 0, ipv6_bytes()),
    };
    // clang-format off
    const struct {
        const char* what;
        int link_type;
        bool pcapng;
        std::vector<std::vector<uint8_t>> frames;
        std::vector<std::string> options;
        std::vector<std::string> verdicts;  // with the deciding rule, when one decides
    } rows[] = {
        {"ethernet, outgoing from --local", DLT_EN10MB, false, ethernet,
         {"--local", "10.0.0.0/24", "--send-if", "9"},
         {"drop 20", "forward", "skipped", "skipped", "drop 30", "malformed", "skipped"}},
        {"ethernet, all incoming on --recv-if", DLT_EN10MB, false, ethernet, {"--recv-if", "7"},
         {"drop 10", "drop 10", "skipped", "skipped", "drop 10", "malformed", "skipped"}},
        {"ethernet in pcapng", DLT_EN10MB, true, ethernet, {"--local", "10.0.0.1"},
         {"forward", "forward", "skipped", "skipped", "drop 30", "malformed", "skipped"}},
        {"raw IP", DLT_RAW, false, raw, {"--local", "10.0.0.0/8", "--send-if", "0x9"},
         {"drop 20", "skipped", "drop 20", "skipped"}},
        {"raw IPv4", DLT_IPV4, false, raw, {}, {"forward", "malformed", "drop 30", "malformed"}},
        {"cooked v1, incoming on --recv-if", DLT_LINUX_SLL, false, cooked, {"--recv-if", "7"},
         {"drop 10", "forward", "skipped"}},
        {"cooked v1, outgoing on --send-if", DLT_LINUX_SLL, false, cooked, {"--send-if", "9"},
         {"forward", "drop 20", "skipped"}},
        {"cooked v2, indexes from the headers", DLT_LINUX_SLL2, false, cooked2,
         {"--recv-if", "9", "--send-if", "7", "--local", "10.0.0.0/24"},
         {"drop 10", "drop 20", "forward", "forward", "skipped"}},
        {"cooked v2 in pcapng", DLT_LINUX_SLL2, true, cooked2, {},
         {"drop 10", "drop 20", "forward", "forward", "skipped"}},
    };
    // clang-format on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<CapturePacket> packets = timed(row.frames);
        fs::path capture = file("capture");
        if (row.pcapng)
            write_pcapng(capture, static_cast<uint16_t>(row.link_type), packets);
        else
            write_pcap(capture, row.link_type, packets);
        std::vector<std::string> args{capture.string(), "--verdicts", file("verdicts").string(),
                                      "--out", file("out").string()};
        args.insert(args.end(), row.options.begin(), row.options.end());
        Ran ran = serve_.inject(args);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");

        std::vector<std::string> expected;
        std::vector<const CapturePacket*> forwarded;
        size_t counts[4] = {0, 0, 0, 0};
        const char* names[4] = {"forward", "drop", "malformed", "skipped"};
        for (size_t i = 0; i < row.verdicts.size(); ++i) {
            const std::string& verdict = row.verdicts[i];
            std::string name = verdict.substr(0, verdict.find(' '));
            expected.push_back(std::to_string(i + 1) + " " + verdict +
                               (name == verdict ? " -" : ""));
            for (size_t k = 0; k < 4; ++k)
                counts[k] += name == names[k];
            if (name == "forward")
                forwarded.push_back(&packets[i]);
        }
        EXPECT_EQ(lines_of(read_text(file("verdicts"))), expected);
        char summary[160];
        std::snprintf(summary, sizeof summary,
                      "packets %zu: %zu forwarded, %zu dropped, %zu malformed, %zu skipped "
                      "(not IPv4)\n",
                      row.verdicts.size(), counts[0], counts[1], counts[2], counts[3]);
        EXPECT_EQ(ran.out, summary);

        int out_link = -1;
        std::vector<ReadPacket> out = read_capture(file("out"), &out_link);
        EXPECT_EQ(out_link, row.link_type);
        ASSERT_EQ(out.size(), forwarded.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].bytes, forwarded[i]->bytes);
            EXPECT_EQ(out[i].seconds, forwarded[i]->seconds);
            EXPECT_EQ(out[i].nanoseconds, forwarded[i]->nanoseconds);
        }
    }
}

// What comes before the break is judged and written; the break is named.
TEST_F(Inject, DamagedCapturesSayWhereTheyBrokeAndKeepWhatCameBefore)
{
    std::vector<CapturePacket> packets = timed({
        ethernet_frame(0x0800, udp("10.0.0.1", "10.0.0.2")),
        ethernet_frame(0x0800, udp("10.0.0.1", "10.9.9.9")),
        ethernet_frame(0x0800, udp("10.0.0.1", "10.0.0.2")),
    });
    write_pcap(file("whole.pcap"), DLT_EN10MB, packets);
    write_pcapng(file("whole.pcapng"), DLT_EN10MB, packets);
    std::string pcap = read_text(file("whole.pcap"));
    std::string pcapng = read_text(file("whole.pcapng"));
    // Each record: 16 header bytes and 14 + 28 captured ones.
    const struct {
        const char* what;
        std::string bytes;
        const char* says;
    } rows[] = {
        {"pcap cut inside a packet", pcap.substr(0, pcap.size() - 10),
         ": damaged at packet 3 (byte 140): "},
        {"pcap cut inside a record header", pcap.substr(0, 24 + 2 * 58 + 5),
         ": damaged at packet 3 (byte 140): "},
        {"pcapng cut inside a block", pcapng.substr(0, pcapng.size() - 6),
         ": damaged at packet 3 ("},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::path capture = file("damaged");
        write_text(capture, row.bytes);
        Ran ran = serve_.inject({capture.string(), "--verdicts", file("verdicts").string(), "--out",
                                 file("out").string()});
        EXPECT_EQ(ran.status, 2);
        ASSERT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
        EXPECT_EQ(ran.err.rfind("korvel inject: " + capture.string() + row.says, 0), 0u) << ran.err;
        EXPECT_EQ(ran.out,
                  "packets 2: 1 forwarded, 1 dropped, 0 malformed, 0 skipped (not IPv4)\n");
        EXPECT_EQ(lines_of(read_text(file("verdicts"))),
                  (std::vector<std::string>{"1 forward -", "2 drop 30"}));
        int link = -1;
        std::vector<ReadPacket> out = read_capture(file("out"), &link);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes, packets[0].bytes);
    }
}

// Capture times set the clock to the nanosecond's millisecond; --now
// leaves it running.
TEST(InjectTime, CaptureTimesDateTheLogUnlessNow)
{
    Serve serve({"--clock-start", "2010-06-01T12:00:00"});
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "action=deny", "log", "dst=10.9.9.9"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    fs::path capture = serve.dir.path / "one.pcap";
    write_pcap(capture, DLT_RAW,
               {CapturePacket{udp("10.0.0.1", "10.9.9.9"), 1078668309, 123456789}});
    ASSERT_EQ(serve.inject({capture.string()}).status, 0);
    ASSERT_EQ(serve.inject({capture.string(), "--now"}).status, 0);
    ASSERT_EQ(serve.stop(), 0);
    std::string captured = read_text(serve.logs() / "korvel20040307.log");
    // The clock runs on from the packet's time until the line is stamped.
    const std::string before = " 2004.03.07 14:05:09.12";
    const std::string after = "\t100 Deny UDP 10.0.0.1:1025 10.9.9.9:53 in via if1\r\n";
    size_t at = captured.find(before);
    ASSERT_NE(at, std::string::npos) << captured;
    EXPECT_EQ(captured.compare(at + before.size() + 1, after.size(), after), 0) << captured;
    // The clock ran on from the capture's time: --now logs on that day too.
    EXPECT_EQ(lines_of(captured).size(), 4u) << captured;
}

TEST(InjectTime, NowLeavesTheClockWhereServeStartedIt)
{
    Serve serve({"--clock-start", "2010-06-01T12:00:00"});
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "action=deny", "log"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    fs::path capture = serve.dir.path / "one.pcap";
    write_pcap(capture, DLT_RAW, {CapturePacket{udp("10.0.0.1", "10.9.9.9")}});
    Ran ran = serve.inject({capture.string(), "--now"});
    EXPECT_EQ(ran.out, "packets 1: 0 forwarded, 1 dropped, 0 malformed, 0 skipped (not IPv4)\n");
    ASSERT_EQ(serve.stop(), 0);
    EXPECT_NE(read_text(serve.logs() / "korvel20100601.log").find(" 2010.06.01 12:00:"),
              std::string::npos);
}

TEST(InjectInput, BadInputIsExitTwoAndAMissingHostExitOne)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    TempDir dir;
    fs::path good = dir.path / "good.pcap";
    write_pcap(good, DLT_RAW, {CapturePacket{udp("10.0.0.1", "10.0.0.2")}});
    fs::path text = dir.path / "text.pcap";
    write_text(text, "this is not a capture at all, not even close\n");
    fs::path ppp = dir.path / "ppp.pcap";
    write_pcap(ppp, DLT_PPP, {CapturePacket{udp("10.0.0.1", "10.0.0.2")}});
    std::string root = serve.root_text();
    const std::string missing = (dir.path / "missing.pcap").string();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        // libpcap already names the file; it is named once.
        {{"inject", "--root", root, missing}, 2, "inject: " + missing + ": No such file"},
        {{"inject", "--root", root, text.string()}, 2, "text.pcap: "},
        {{"inject", "--root", root, ppp.string()},
         2,
         "link type PPP (9) is not one of Ethernet, raw IP, Linux cooked v1 or v2"},
        {{"inject", "--root", root, good.string(), "--local", "10.0.0/8"},
         2,
         "--local \"10.0.0/8\": expected NET/BITS"},
        {{"inject", "--root", root, good.string(), "--local", "10.0.0.0/33"},
         2,
         "--local \"10.0.0.0/33\": expected NET/BITS"},
        {{"inject", "--root", root, good.string(), "--recv-if", "one"},
         2,
         "--recv-if \"one\": expected an interface index"},
        {{"inject", "--root", root, good.string(), "--send-if", "0x100000000"},
         2,
         "--send-if \"0x100000000\": expected an interface index"},
        {{"inject", "--root", root, good.string(), "--parallel", "0"}, 2, "--parallel"},
        {{"inject", "--root", root, good.string(), "--verdicts", "/nonexistent/v"},
         2,
         "korvel inject: cannot write /nonexistent/v: No such file or directory\n"},
        // libpcap names this file too; it is named once.
        {{"inject", "--root", root, good.string(), "--out", "/nonexistent/o"},
         2,
         "korvel inject: cannot write /nonexistent/o: No such file or directory\n"},
        {{"inject", "--root", root}, 2, "CAPTURE"},
        {{"inject", "--root", (dir.path / "no-host").string(), good.string()},
         1,
         "cannot reach the host at"},
    };
    for (const auto& row : rows) {
        Ran ran = korvel(row.args);
        EXPECT_EQ(ran.status, row.status) << row.says;
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
        EXPECT_NE(ran.err.find(row.says), std::string::npos) << ran.err;
    }
    EXPECT_EQ(serve.stop(), 0);
}

// The lines lost are the counts of the skip lines that the day files gained,
// in files already there and in new ones; other files and older lines are
// not counted.
TEST(InjectLog, LostLinesAreTheSkipCountsWrittenSince)
{
    TempDir dir;
    std::string logs = dir.path.string();
    write_text(dir.path / "korvel20040306.log", "--- begin ---\r\nSKIP\t7\r\n");
    write_text(dir.path / "notes.txt", "SKIP\t100\n");
    std::map<std::string, uintmax_t> before = inject_log_files(logs);
    EXPECT_EQ(before.size(), 1u);
    std::ofstream(dir.path / "korvel20040306.log", std::ios::app)
        << "0000000002 2004.03.06 23:59:59.000\tx\r\nSKIP\t3\r\n--- midnight ---\r\n";
    write_text(dir.path / "korvel20040307.log", "--- begin ---\r\nSKIP\t40\r\nSKIPPED\r\n");
    write_text(dir.path / "notes.txt", "SKIP\t100\nSKIP\t5\n");
    EXPECT_EQ(inject_log_lost(before, inject_log_files(logs)), 43u);
    InjectSummary summary;
    summary.packets = 3;
    summary.forwarded = 3;
    summary.log_lost = 43;
    EXPECT_EQ(inject_summary_line(summary),
              "packets 3: 3 forwarded, 0 dropped, 0 malformed, 0 skipped (not IPv4), 43 log lines "
              "lost");
}

// SIGINT while inject still waits for a host to appear ends the wait at
// once, with the signal's status, and nothing is sent.
TEST_F(Inject, ASignalEndsTheWaitForTheHost)
{
    write_pcap(file("one.pcap"), DLT_RAW, {CapturePacket{udp("10.0.0.1", "10.0.0.2")}});
    fs::path absent = serve_.dir.path / "no-host-here";
    pid_t pid = spawn_korvel({"inject", "--root", absent.string(), "--wait", "60",
                              file("one.pcap").string()},
                             file("stdout"), file("stderr"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(wait_korvel(pid, std::chrono::seconds(20)), 130) << read_text(file("stderr"));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    EXPECT_EQ(
        read_text(file("stderr")),
        "korvel inject: interrupted by SIGINT while waiting for the host; nothing was sent\n");
    EXPECT_EQ(read_text(file("stdout")), "");
}

// SIGINT partway through a replay into a running host: the outputs hold
// every packet judged, the summary is printed, and the status is 130.
TEST_F(Inject, ASignalEndsTheReplayWithItsOutputsWhole)
{
    std::vector<CapturePacket> packets(300000, CapturePacket{udp("10.0.0.1", "10.9.9.9")});
    for (size_t i = 0; i < packets.size(); i += 2)
        packets[i].bytes = udp("10.0.0.1", "10.0.0.2");
    write_pcap(file("big.pcap"), DLT_RAW, packets);
    std::vector<std::string> args{"inject",
                                  "--root",
                                  serve_.root_text(),
                                  file("big.pcap").string(),
                                  "--verdicts",
                                  file("verdicts").string(),
                                  "--out",
                                  file("out").string()};
    pid_t pid = spawn_korvel(args, file("stdout"), file("stderr"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ignored;
    while ((!fs::exists(file("verdicts")) || fs::file_size(file("verdicts"), ignored) < 100000) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(wait_korvel(pid), 130) << read_text(file("stderr"));
    unsigned long n[3];
    ASSERT_EQ(std::sscanf(read_text(file("stdout")).c_str(),
                          "packets %lu: %lu forwarded, %lu dropped", &n[0], &n[1], &n[2]),
              3);
    EXPECT_LT(n[0], packets.size());
    EXPECT_EQ(n[1] + n[2], n[0]);
    std::vector<std::string> lines = lines_of(read_text(file("verdicts")));
    ASSERT_EQ(lines.size(), n[0]);
    EXPECT_EQ(lines.back(), std::to_string(n[0]) + (n[0] % 2 == 1 ? " forward -" : " drop 30"));
    int link = -1;
    EXPECT_EQ(read_capture(file("out"), &link).size(), n[1]);
    EXPECT_EQ(read_text(file("stderr")), "korvel inject: interrupted by SIGINT after " +
                                             std::to_string(n[0]) +
                                             " packets; the outputs hold every packet judged\n");
}

}  // namespace
