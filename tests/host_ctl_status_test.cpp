// korvel ctl status against a running host, the status socket's frames,
// and loads that add to a list or replace it.
#include "host/rule_syntax.h"
#include "host/status_report.h"
#include "host_test_support.h"

#include <nlohmann/json.hpp>

using namespace host_test;
using json = nlohmann::json;

namespace {

fs::path status_path(const Serve& serve)
{
    return serve.root / "status";
}

// The status as the socket sends it, asked for over a connection of its own.
std::vector<WireStatusSection> status_of(const Serve& serve)
{
    std::vector<WireStatusSection> sections;
    int fd = connect_to(status_path(serve));
    if (fd < 0)
        return sections;
    std::string why;
    EXPECT_TRUE(client_status(fd, &sections, &why)) << why;
    ::close(fd);
    return sections;
}

uint64_t figure(const std::vector<WireStatusSection>& sections, const std::string& section,
                const std::string& field)
{
    const WireStatusField* f = status_report_field(sections, section, field);
    EXPECT_NE(f, nullptr) << section << " " << field;
    return f != nullptr && std::holds_alternative<uint64_t>(f->value) ? std::get<uint64_t>(f->value)
                                                                      : ~uint64_t{0};
}

// The log's writer takes queued lines in its own time: the status is asked
// for until the day files hold as many numbered lines as it says were
// written, and that number has stayed put for a few rounds.
std::vector<WireStatusSection> settled_status(const Serve& serve)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<WireStatusSection> sections;
    uint64_t last = ~uint64_t{0};
    int same = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        sections = status_of(serve);
        uint64_t written = figure(sections, "log", "lines written");
        size_t numbered = 0;
        for (const std::string& line : serve.log_lines())
            numbered += line.size() > 35 && line[10] == ' ' ? 1 : 0;
        same = written == last && written == numbered ? same + 1 : 0;
        if (same == 5)
            break;
        last = written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(same, 5) << "the log's figures did not settle";
    return sections;
}

// The text with each "DIGITS.DDD ms" written as "T ms".
std::string without_times(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0)
            ++j;
        bool time = j > i && text.compare(j, 1, ".") == 0 && j + 4 <= text.size() &&
                    std::all_of(text.begin() + static_cast<std::ptrdiff_t>(j + 1),
                                text.begin() + static_cast<std::ptrdiff_t>(j + 4),
                                [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c));
                                }) &&
                    text.compare(j + 4, 3, " ms") == 0;
        if (time) {
            out += "T";
            i = j + 4;
        } else {
            out += text.substr(i, std::max<size_t>(j - i, 1));
            i = std::max(j, i + 1);
        }
    }
    return out;
}

// Sends the packets on one connection and returns their verdicts.
std::vector<uint8_t> judge(const Serve& serve, const std::vector<std::vector<uint8_t>>& packets)
{
    int fd = connect_to(serve.ipstack_path());
    std::vector<uint8_t> verdicts(packets.size(), 0xFF);
    if (fd < 0)
        return verdicts;
    for (const auto& packet : packets)
        EXPECT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, packet)));
    for (uint8_t& verdict : verdicts)
        EXPECT_EQ(wire_read(fd, &verdict, 1), WireRead::complete);
    ::close(fd);
    return verdicts;
}

const char* const fresh_status = "hook\n"
                                 "  ip filter driver  yes\n"
                                 "  installed         no\n"
                                 "  owner             none\n"
                                 "log\n"
                                 "  running           yes\n"
                                 "  lines written     0\n"
                                 "  skip lines        0\n"
                                 "  lines lost        0\n"
                                 "  lines cut         0\n"
                                 "packets\n"
                                 "  received          0\n"
                                 "  judged            0\n"
                                 "  forwarded         0\n"
                                 "  dropped           0\n"
                                 "  malformed         0\n"
                                 "  unjudged          0\n"
                                 "rules\n"
                                 "  count             0\n";

TEST(CtlStatus, ReportsHookLogPacketsAndRulesAndAStartAfterAStopWarns)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    struct stat st {};
    ASSERT_EQ(::lstat(status_path(serve).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Ran fresh = serve.ctl({"status"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, fresh_status);
    EXPECT_EQ(fresh.err, "");

    fs::path rules = serve.dir.path / "rules.txt";
    write_text(rules, "number=100 action=count log proto=udp\n"
                      "number=200 action=deny proto=udp dport=53\n");
    ASSERT_EQ(serve.ctl({"load", rules.string()}).status, 0);
    std::vector<uint8_t> dns = ipv4_packet({.dport = 53});
    std::vector<uint8_t> other = ipv4_packet({.dport = 54});
    std::vector<uint8_t> tcp = ipv4_packet({.protocol = 6});
    std::vector<uint8_t> malformed = dns;
    malformed[0] = 0x65;  // version 6
    // Before the start: through the stack, unjudged.
    EXPECT_EQ(judge(serve, {dns}), std::vector<uint8_t>{WIRE_VERDICT_FORWARD});

    Ran start = serve.ctl({"start"});
    EXPECT_EQ(start.status, 0);
    EXPECT_EQ(start.err, "");
    EXPECT_EQ(judge(serve, {dns, dns, dns, other, other, tcp, malformed}),
              (std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 2}));
    settled_status(serve);
    Ran running = serve.ctl({"status", "--json"});
    EXPECT_EQ(running.status, 0) << running.err;
    json expected = json::parse(R"j({"schema": 1, "sections": {
        "hook": {"ip_filter_driver": true, "installed": true, "owner": "korvel (filter_packet)"},
        "log": {"running": true, "lines_written": 5, "skip_lines": 0, "lines_lost": 0,
                "lines_cut": 0},
        "packets": {"received": 8, "judged": 6, "forwarded": 3, "dropped": 3, "malformed": 1,
                    "unjudged": 1},
        "rules": {"count": 2}}})j");
    EXPECT_EQ(json::parse(running.out), expected) << running.out;

    // The stop ends the log; the start installs the hook again, without it.
    ASSERT_EQ(serve.ctl({"stop"}).status, 0);
    Ran again = serve.ctl({"start"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "korvel ctl: warning: the driver's log is stopped: packet log lines are "
                         "discarded until the driver is loaded again (a stop ends the log; a "
                         "start does not restart it)\n");
    EXPECT_EQ(judge(serve, {dns, other}), (std::vector<uint8_t>{1, 0}));
    json after = json::parse(serve.ctl({"status", "--json"}).out);
    expected["sections"]["log"] = json::parse(R"({"running": false,
        "note": "packet log lines are discarded until the driver is loaded again",
        "lines_written": 5, "skip_lines": 0, "lines_lost": 0, "lines_cut": 0})");
    expected["sections"]["packets"] = json::parse(R"({"received": 10, "judged": 8,
        "forwarded": 4, "dropped": 4, "malformed": 1, "unjudged": 1})");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// However many lines the queue had to give up under a flood, the figures
// agree with the files: every numbered line counted, every skip line
// counted with the entries it stands for, and together they account for
// each packet the log rule matched.
TEST(CtlStatus, LogFiguresAccountForEveryLoggedPacketUnderAFlood)
{
    Serve serve({"--cpus", "4"});
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "action=count", "log"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    constexpr size_t connections = 4;
    constexpr size_t per_connection = 1500;
    std::vector<std::thread> senders;
    std::vector<uint8_t> frame = packet_frame(1, 0xFFFFFFFF, ipv4_packet({}));
    for (size_t c = 0; c < connections; ++c)
        senders.emplace_back([&] {
            std::string why;
            int fd = client_connect(serve.ipstack_path().string(), &why);
            if (fd < 0)
                return;
            std::vector<uint8_t> all;
            for (size_t i = 0; i < per_connection; ++i)
                all.insert(all.end(), frame.begin(), frame.end());
            std::thread reader([fd, per_connection] {
                std::vector<uint8_t> verdicts(per_connection);
                (void)wire_read(fd, verdicts.data(), verdicts.size());
            });
            (void)wire_write(fd, all.data(), all.size());
            reader.join();
            ::close(fd);
        });
    for (std::thread& t : senders)
        t.join();

    std::vector<WireStatusSection> status = settled_status(serve);
    uint64_t written = figure(status, "log", "lines written");
    uint64_t skip_lines = figure(status, "log", "skip lines");
    uint64_t lost = figure(status, "log", "lines lost");
    uint64_t skips_in_files = 0;
    uint64_t lost_in_files = 0;
    for (const std::string& line : serve.log_lines()) {
        if (line.size() > 5 && line.compare(0, 5, "SKIP\t") == 0) {
            ++skips_in_files;
            lost_in_files += std::stoull(line.substr(5));
        }
    }
    EXPECT_EQ(skip_lines, skips_in_files);
    EXPECT_EQ(lost, lost_in_files);
    EXPECT_EQ(written + lost, connections * per_connection);
    EXPECT_EQ(figure(status, "packets", "judged"), connections * per_connection);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(CtlStatus, TheSocketAnswersEachRequestAndRefusesAnUnknownOne)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    // Two requests on one connection, each answered whole.
    int fd = connect_to(status_path(serve));
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
        std::vector<WireStatusSection> sections;
        std::string why;
        EXPECT_TRUE(client_status(fd, &sections, &why)) << why;
        EXPECT_EQ(figure(sections, "rules", "count"), 0u);
    }
    ::close(fd);

    // An unknown request gets its answer, and the connection ends.
    fd = connect_to(status_path(serve));
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> unknown;
    put_frame_u32(&unknown, 7);
    ASSERT_TRUE(send_bytes(fd, unknown));
    uint8_t reply[WIRE_STATUS_REPLY_HEADER];
    ASSERT_EQ(wire_read(fd, reply, sizeof reply), WireRead::complete);
    EXPECT_EQ(wire_get_u32(reply), WIRE_STATUS_UNKNOWN_REQUEST);
    EXPECT_EQ(wire_get_u32(reply + 4), 0u);
    EXPECT_TRUE(closed_silently(fd));
    ::close(fd);

    // A request cut short ends its connection and nothing else.
    fd = connect_to(status_path(serve));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, {1, 0}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closed_silently(fd));
    ::close(fd);
    EXPECT_EQ(serve.ctl({"status"}).out, fresh_status);

    // Without a host: the socket is named, as for every command.
    TempDir nowhere;
    Ran missing = korvel({"ctl", "--root", nowhere.path.string(), "status"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "korvel ctl: cannot reach the host at " + nowhere.path.string() +
                               "/status: No such file or directory\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(StatusDocument, ReadsWhatIsWrittenAndNamesWhereABrokenOneBreaks)
{
    std::vector<WireStatusSection> sections{
        {"hook", {{"installed", true}, {"owner", std::string("korvel")}}},
        {"queue 0", {{"judged", uint64_t{0x0102030405060708}}, {"kernel losses", uint64_t{0}}}},
        {"empty", {}},
    };
    std::vector<uint8_t> document = wire_status_document(sections);
    std::vector<WireStatusSection> read;
    std::string why;
    ASSERT_TRUE(wire_status_read(document.data(), document.size(), &read, &why)) << why;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(status_report_text(read), "hook\n"
                                        "  installed      yes\n"
                                        "  owner          korvel\n"
                                        "queue 0\n"
                                        "  judged         72623859790382856\n"
                                        "  kernel losses  0\n"
                                        "empty\n");
    EXPECT_EQ(status_report_json(read).dump(),
              R"({"schema":1,"sections":{"hook":{"installed":true,"owner":"korvel"},)"
              R"("queue_0":{"judged":72623859790382856,"kernel_losses":0},"empty":{}}})");

    // One section "a" with one field "b", of each kind: 11 bytes of
    // framing, then the kind and the value.
    auto doc = [](std::vector<uint8_t> tail) {
        std::vector<uint8_t> d{1, 0, 0, 0, 1, 'a', 1, 0, 0, 0, 1, 'b'};
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    };
    const struct {
        std::vector<uint8_t> bytes;
        const char* error;
    } broken[] = {
        {{}, "broken status document at byte 0 of 0: the section count is cut short"},
        {{2, 0, 0, 0, 1, 'a', 0, 0, 0, 0},
         "broken status document at byte 10 of 10: section 2's name is cut short"},
        {{2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 1, 'a', 0, 0, 0, 0},
         "broken status document at byte 16 of 16: section 2 repeats the name \"a\""},
        {{1, 0, 0, 0, 1, 'A', 0, 0, 0, 0},
         "broken status document at byte 5 of 10: section 1's name is not a name"},
        {{1, 0, 0, 0, 0, 0, 0, 0, 0},
         "broken status document at byte 5 of 9: section 1's name is not a name"},
        {doc({3}), "broken status document at byte 12 of 13: section 1, field 1 is of unknown "
                   "kind 3"},
        {doc({1, 2}), "broken status document at byte 13 of 14: section 1, field 1's flag is 2, "
                      "not 0 or 1"},
        {doc({0, 1, 2, 3}),
         "broken status document at byte 13 of 16: section 1, field 1's number is cut short"},
        {doc({2, 5, 0, 'x'}),
         "broken status document at byte 15 of 16: section 1, field 1's text is cut short"},
        {doc({1, 1, 0}), "broken status document at byte 14 of 15: 1 bytes after the last section"},
    };
    for (const auto& row : broken) {
        why.clear();
        EXPECT_FALSE(wire_status_read(row.bytes.data(), row.bytes.size(), &read, &why));
        EXPECT_EQ(why, row.error);
    }
}

TEST(CtlLoad, AddingToAListWarnsAndReplaceLoadsTheFileInItsPlace)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path rules = serve.dir.path / "rules.txt";
    write_text(rules, "action=count\naction=deny proto=icmp\naction=accept\n");
    std::string file = rules.string();
    Ran first = serve.ctl({"load", file});
    EXPECT_EQ(first.out, "3 rules added\n");
    EXPECT_EQ(first.err, "");
    Ran twice = serve.ctl({"load", file});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.out, "3 rules added\n");
    EXPECT_EQ(twice.err, "korvel ctl: warning: the list already holds 3 rules; load adds " + file +
                             "'s rules to them (load --replace loads them in their place)\n");
    EXPECT_EQ(serve.ctl({"count"}).out, "6\n");

    Ran replaced = serve.ctl({"load", "--replace", file});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(without_times(replaced.out),
              "3 rules added in place of 6; the list stood empty for at most T ms, and held only "
              "part of the file for T ms more\n");
    EXPECT_EQ(serve.ctl({"list"}).out,
              "number=100 action=count # packets=0 bytes=0\n"
              "number=200 action=deny proto=icmp # packets=0 bytes=0 (deny rules count nothing)\n"
              "number=300 action=accept # packets=0 bytes=0\n");

    // A bad file flushes nothing; an empty one leaves the list empty, and
    // says what that means.
    fs::path bad = serve.dir.path / "bad.txt";
    write_text(bad, "action=count\naction=dney\n");
    Ran refused = serve.ctl({"load", "--replace", bad.string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(serve.ctl({"count"}).out, "3\n");
    fs::path empty = serve.dir.path / "empty.txt";
    write_text(empty, "# nothing\n");
    Ran emptied = serve.ctl({"load", "--replace", empty.string()});
    EXPECT_EQ(emptied.status, 0);
    EXPECT_EQ(emptied.out, "0 rules added in place of 3; the list is empty, and an empty list "
                           "forwards every packet\n");
    EXPECT_EQ(serve.ctl({"count"}).out, "0\n");

    // The driver refusing a rule partway: what went in is said, and that
    // the old rules are gone.
    ASSERT_EQ(serve.ctl({"load", file}).status, 0);
    RuleRecord overrun{};
    overrun.flags = ACTION_ACCEPT;
    overrun.port_counts = 0x66;  // twelve entries in an area of ten
    fs::path partial = serve.dir.path / "partial.txt";
    write_text(partial, "action=count\n" + rule_text_raw(overrun) + "\n");
    Ran part = serve.ctl({"load", "--replace", partial.string()});
    EXPECT_EQ(part.status, 1);
    EXPECT_EQ(part.err, "korvel ctl: " + partial.string() +
                            ": line 2: the driver refused the rule: STATUS_INVALID_PARAMETER "
                            "(0xc000000d); 1 of 2 rules added; the list was flushed first and "
                            "holds only those\n");
    EXPECT_EQ(serve.ctl({"count"}).out, "1\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

}  // namespace
