// korvel run: the bundled example with no arguments, inject's replay
// options, the trace, an interrupted run, and its mistakes.
#include "host/rule_syntax.h"
#include "host_test_support.h"

#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <poll.h>

using namespace host_test;

namespace {

TEST(Run, WithNoArgumentsRunsTheBundledExample)
{
    TempDir cwd;
    fs::path examples = KORVEL_EXAMPLES_DIR;
    RuleTextFile rules = rule_text_parse_file(read_text(examples / "rules.txt"));
    ASSERT_TRUE(rules.errors.empty());
    int link = -1;
    size_t packets = read_capture(examples / "sample.pcap", &link).size();
    ASSERT_GT(packets, 0u);

    size_t previous_lines = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Ran ran = korvel({"run"}, cwd.path.string());
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        std::vector<std::string> out = lines_of(ran.out);
        ASSERT_GT(out.size(), rules.rules.size() + 4);
        EXPECT_EQ(out[0],
                  "rules from " + (examples / "rules.txt").string() + ", with their counters:");
        // The listing: every rule, with counters, in a form that loads back.
        for (size_t i = 0; i < rules.rules.size(); ++i) {
            const std::string& line = out[1 + i];
            EXPECT_NE(line.find(" # packets="), std::string::npos) << line;
            RuleLine back = rule_text_parse_line(line, 1);
            EXPECT_EQ(back.kind, RuleLineKind::rule) << line;
            EXPECT_EQ(back.record.number, rules.rules[i].number) << line;
        }
        // std::regex draws bogus warnings from the sanitizing compiler.
        std::string summary = out[rules.rules.size() + 3];
        unsigned long n[5];
        char tail[32] = "";
        ASSERT_EQ(std::sscanf(summary.c_str(),
                              "  packets %lu: %lu forwarded, %lu dropped, %lu malformed, "
                              "%lu skipped %31[^\n]",
                              &n[0], &n[1], &n[2], &n[3], &n[4], tail),
                  6)
            << summary;
        EXPECT_STREQ(tail, "(not IPv4)");
        EXPECT_EQ(n[0], packets);
        EXPECT_EQ(n[1] + n[2] + n[3] + n[4], packets);
        const std::string& log = out.back();
        const std::string prefix = "log: ./korvel-root/SystemRoot/security/logs/korvel";
        ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
        size_t name_end = log.find(".log (");
        ASSERT_EQ(name_end, prefix.size() + 8) << log;
        unsigned long lines = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + name_end, ".log (%lu lines)", &lines), 1) << log;
        EXPECT_EQ(lines_of(read_text(cwd.path / log.substr(5, name_end + 4 - 5))).size(), lines);
        EXPECT_GT(lines, previous_lines);
        previous_lines = lines;
    }
    struct stat st {};
    ASSERT_EQ(::stat((cwd.path / "korvel-root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

std::vector<uint8_t> udp_from(const char* src, const char* dst)
{
    PacketSpec spec;
    spec.src = src;
    spec.dst = dst;
    return ipv4_packet(spec);
}

// The listing lines of run's output: those after the first, up to the blank.
std::vector<std::string> listing_of(const std::string& out)
{
    std::vector<std::string> all = lines_of(out);
    std::vector<std::string> listing;
    for (size_t i = 1; i < all.size() && !all[i].empty(); ++i)
        if (all[i].rfind("  number=", 0) == 0)
            listing.push_back(all[i]);
    return listing;
}

TEST(Run, TakesInjectsReplayOptions)
{
    TempDir dir;
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, "number=5 action=count recv-if=4\n"
                      "number=10 action=deny send-if=9\n"
                      "number=20 action=accept dst=10.0.0.2\n");
    fs::path capture = dir.path / "capture.pcap";
    write_pcap(capture, DLT_RAW,
               {CapturePacket{udp_from("10.0.0.1", "10.0.0.2")},
                CapturePacket{udp_from("192.168.5.5", "10.0.0.2")},
                CapturePacket{udp_from("192.168.5.5", "10.0.0.3")}});
    fs::path verdicts = dir.path / "verdicts.txt";
    fs::path out = dir.path / "out.pcap";
    Ran ran = korvel({"run", "--root", (dir.path / "root").string(), "--rules", rules.string(),
                      "--capture", capture.string(), "--local", "10.0.0.0/24", "--send-if", "9",
                      "--recv-if", "4", "--verdicts", verdicts.string(), "--out", out.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(lines_of(read_text(verdicts)),
              (std::vector<std::string>{"1 drop 10", "2 forward 20", "3 forward -"}));
    int link = -1;
    std::vector<ReadPacket> forwarded = read_capture(out, &link);
    EXPECT_EQ(link, DLT_RAW);
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[1].bytes, udp_from("192.168.5.5", "10.0.0.3"));
    std::vector<std::string> listing = listing_of(ran.out);
    ASSERT_EQ(listing.size(), 3u) << ran.out;
    EXPECT_EQ(listing[0], "  number=5 action=count recv-if=4 # packets=2 bytes=56");

    Ran bad = korvel({"run", "--root", (dir.path / "root").string(), "--recv-if", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "korvel run: --recv-if \"x\": expected an interface index 0-4294967295\n");
}

// The trace shows each packet's walk, with the rule that decides and why,
// and leaves the counters and flag words to the verdict alone: a run with
// it lists the same rules, a count rule past its byte limit included.
TEST(Run, TraceShowsEachWalkAndChangesNothingOfItsOwn)
{
    TempDir dir;
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, "number=100 action=count log\n"
                      "number=200 action=count dir=in proto=udp limit=30\n"
                      "number=300 action=deny proto=udp dport=53\n"
                      "number=400 action=deny proto=tcp\n");
    fs::path capture = dir.path / "capture.pcap";
    std::vector<CapturePacket> packets(3, CapturePacket{udp_from("10.0.0.1", "10.0.0.2")});
    PacketSpec other;
    other.dport = 80;
    packets.push_back(CapturePacket{ipv4_packet(other)});
    write_pcap(capture, DLT_RAW, packets);
    std::vector<std::string> common{"run", "--rules", rules.string(), "--capture",
                                    capture.string()};
    auto with = [&](const char* root, std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.push_back("--root");
        args.push_back((dir.path / root).string());
        args.insert(args.end(), more.begin(), more.end());
        return korvel(args);
    };
    Ran plain = with("plain", {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Ran traced = with("traced", {"--trace"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(listing_of(traced.out), listing_of(plain.out));
    // Rule 200 lost its flags past its limit, in both runs alike.
    EXPECT_NE(traced.out.find("  number=200 action=count proto=udp limit=30 # packets=2 bytes=56"),
              std::string::npos)
        << traced.out;

    std::string expected = "trace packet 3: in on if 1, udp 10.0.0.1:1025 > 10.0.0.2:53\n"
                           "  rule   100  count   match: counted, goes on (logged)\n"
                           "  rule   200  count   match, past its byte limit: drop\n"
                           "  => drop by rule 200\n"
                           "trace packet 4: in on if 1, udp 10.0.0.1:1025 > 10.0.0.2:80\n"
                           "  rule   100  count   match: counted, goes on (logged)\n"
                           "  rule   200  count   match, past its byte limit: drop\n"
                           "  => drop by rule 200\n";
    EXPECT_NE(traced.out.find(expected), std::string::npos) << traced.out;
    EXPECT_NE(traced.out.find("trace packet 1: in on if 1, udp 10.0.0.1:1025 > 10.0.0.2:53\n"
                              "  rule   100  count   match: counted, goes on (logged)\n"
                              "  rule   200  count   match: counted, goes on\n"
                              "  rule   300  deny    match: drop\n"
                              "  => drop by rule 300\n"),
              std::string::npos)
        << traced.out;

    Ran one = with("one", {"--trace-packet", "2", "--verdicts", (dir.path / "v").string()});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find("trace packet 1"), std::string::npos);
    EXPECT_NE(one.out.find("trace packet 2:"), std::string::npos);
    EXPECT_EQ(one.out.find("trace packet 3"), std::string::npos);
    EXPECT_EQ(lines_of(read_text(dir.path / "v")),
              (std::vector<std::string>{"1 drop 300", "2 drop 300", "3 drop 200", "4 drop 200"}));
}

// A signal partway: the outputs hold every packet judged up to then, in
// whole lines and a capture that reads to its end, the summary says how
// far it came, and the status is 128 + the signal.
TEST(Run, ASignalEndsTheReplayWithItsOutputsWhole)
{
    TempDir dir;
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, "number=10 action=deny dst=10.9.9.9\n");
    std::vector<CapturePacket> packets;
    const size_t total = 400000;
    packets.reserve(total);
    for (size_t i = 0; i < total; ++i)
        packets.push_back(
            CapturePacket{udp_from("10.0.0.1", i % 3 == 0 ? "10.9.9.9" : "10.0.0.2")});
    fs::path capture = dir.path / "big.pcap";
    write_pcap(capture, DLT_RAW, packets);

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        fs::path verdicts = dir.path / "verdicts.txt";
        fs::path out = dir.path / "out.pcap";
        fs::remove(verdicts);
        pid_t pid = spawn_korvel({"run", "--root", (dir.path / "root").string(), "--rules",
                                  rules.string(), "--capture", capture.string(), "--verdicts",
                                  verdicts.string(), "--out", out.string()},
                                 dir.path / "stdout", dir.path / "stderr");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code ignored;
        while ((!fs::exists(verdicts) || fs::file_size(verdicts, ignored) < 100000) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(::kill(pid, signal), 0);
        int status = wait_korvel(pid);
        std::string err = read_text(dir.path / "stderr");
        ASSERT_EQ(status, 128 + signal) << err;
        EXPECT_NE(err.find(std::string("korvel run: interrupted by ") +
                           (signal == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << err;

        std::string stdout_text = read_text(dir.path / "stdout");
        size_t at = stdout_text.find("  packets ");
        ASSERT_NE(at, std::string::npos) << stdout_text;
        unsigned long n[3];
        ASSERT_EQ(std::sscanf(stdout_text.c_str() + at, "  packets %lu: %lu forwarded, %lu dropped",
                              &n[0], &n[1], &n[2]),
                  3);
        EXPECT_GT(n[0], 0u);
        EXPECT_LT(n[0], total);
        std::string text = read_text(verdicts);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::vector<std::string> lines = lines_of(text);
        ASSERT_EQ(lines.size(), n[0]);
        EXPECT_EQ(lines.back(), std::to_string(n[0]) + (n[0] % 3 == 1 ? " drop 10" : " forward -"));
        int link = -1;
        EXPECT_EQ(read_capture(out, &link).size(), n[1]);
        EXPECT_EQ(n[1] + n[2], n[0]);
    }
}

// On a terminal, stderr shows the replay's progress once it has run for a
// second; elsewhere it stays empty (the other tests).
TEST(Run, ProgressOnATerminal)
{
    TempDir dir;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string terminal = ::ptsname(master);
    // Every packet logged: slow enough to run past a second.
    fs::path rules = dir.path / "rules.txt";
    write_text(rules, "action=count log\n");
    std::vector<CapturePacket> packets(150000, CapturePacket{udp_from("10.0.0.1", "10.0.0.2")});
    fs::path capture = dir.path / "capture.pcap";
    write_pcap(capture, DLT_RAW, packets);
    pid_t pid = spawn_korvel({"run", "--root", (dir.path / "root").string(), "--rules",
                              rules.string(), "--capture", capture.string()},
                             dir.path / "stdout", terminal);
    std::string shown;
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                shown.append(buffer, static_cast<size_t>(n));
            else
                break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            EXPECT_EQ(status, 0);
            pid = -1;
        }
        if (pid < 0 && ::poll(&p, 1, 0) == 0)
            break;
    }
    ::close(master);
    // "korvel run:  42% 63.2K packets, 31.0K pps: 63.2K forwarded, 0 dropped, 2 s left"
    size_t at = shown.find("korvel run: ");
    ASSERT_NE(at, std::string::npos) << shown;
    std::string line = shown.substr(at, shown.find('\r', at) - at);
    EXPECT_NE(line.find("% "), std::string::npos) << line;
    EXPECT_NE(line.find(" packets, "), std::string::npos) << line;
    EXPECT_NE(line.find(" pps: "), std::string::npos) << line;
    EXPECT_NE(line.find(" forwarded, "), std::string::npos) << line;
    EXPECT_NE(line.find(" s left"), std::string::npos) << line;
    // The line is cleared before the process ends.
    EXPECT_NE(shown.rfind("\r\033[K"), std::string::npos);
}

TEST(Run, MistakesAreNamedWithTheirExitStatus)
{
    TempDir dir;
    fs::path bad_rules = dir.path / "bad.txt";
    write_text(bad_rules, "action=count\naction=explode\n");
    fs::path open_root = dir.path / "open";
    fs::create_directory(open_root);
    ::chmod(open_root.c_str(), 0755);
    Serve busy;
    ASSERT_TRUE(busy.running());
    std::string root = (dir.path / "root").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } rows[] = {
        {{"run", "--root", root, "--rules", bad_rules.string()},
         2,
         ":2:1: error: \"action=explode\": expected"},
        {{"run", "--root", root, "--capture", (dir.path / "none.pcap").string()}, 2, "none.pcap: "},
        {{"run", "--root", open_root.string()}, 2, "can be reached by other users"},
        {{"run", "--root", busy.root_text()}, 1, "is in use by another korvel host"},
        {{"run", "extra"}, 2, "extra"},
    };
    for (const auto& row : rows) {
        Ran ran = korvel(row.args);
        EXPECT_EQ(ran.status, row.status) << row.says;
        EXPECT_NE(ran.err.find(row.says), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_FALSE(fs::exists(root + "/SystemRoot/security/logs/korvel20040307.log"));
    EXPECT_EQ(busy.stop(), 0);
}

}  // namespace
