// korvel ctl against a running host: each command's effect on the driver,
// its output, and the exit status and message of every kind of mistake.
#include "host/rule_syntax.h"
#include "host_test_support.h"

#include <nlohmann/json.hpp>

using namespace host_test;

namespace {

// Returns the command's stdout as printed, newline included, which is why callers compare with
// "3\n". The exit status is dropped, so a count that failed is noticed through its text.
std::string count_of(const Serve& serve)
{
    return serve.ctl({"count"}).out;
}

// The rows are added to one host in order, and each number depends on the rules already there. The
// first automatic number is 100, 150 is given explicitly, and the next automatic one is the last
// number plus 100, so 250. Reordering the rows changes the numbers expected.
TEST(Ctl, AddPrintsTheStoredNumberAndListShowsTheRules)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    const struct {
        std::vector<std::string> words;
        const char* number;
    } rows[] = {
        {{"action=count"}, "100\n"},
        {{"number=150", "action=deny", "log", "proto=tcp", "dport=80"}, "150\n"},
        {{"action=accept", "dir=in", "#", "a", "comment"}, "250\n"},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args{"add"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        Ran ran = serve.ctl(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, row.number);
        EXPECT_EQ(ran.err, "");
    }
    EXPECT_EQ(count_of(serve), "3\n");
    Ran list = serve.ctl({"list"});
    EXPECT_EQ(list.status, 0);
    // The counters are printed behind a "#", which makes them a comment in rule syntax. That is
    // what lets a saved listing be loaded again.
    EXPECT_EQ(list.out, "number=100 action=count # packets=0 bytes=0\n"
                        "number=150 action=deny log proto=tcp dport=80 # packets=0 bytes=0 (deny "
                        "rules count nothing)\n"
                        "number=250 action=accept dir=in # packets=0 bytes=0\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// Status 2 means the mistake was found before anything reached the driver. The count of 0 and the
// empty log at the end show this for the whole table, including the files that also hold good
// rules.
TEST(Ctl, BadInputIsExitTwoAndSendsNothing)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    fs::path bad = serve.dir.path / "bad.txt";
    write_text(bad, "action=count\n"
                    "action=deny dport=70000\n"
                    "# fine\n"
                    "number=5 action=accept dir=in via=2\n");
    std::string b = bad.string();
    std::string missing = (serve.dir.path / "missing.txt").string();
    // Each bad line gives three stderr lines: the message, the rule's text, and a marker as wide
    // as the bad word. Columns count from 1: "action=deny " takes 12 characters, so dport=70000
    // starts at column 13. A summary follows, and load and check must print the same.
    const std::vector<std::string> bad_file_says{
        "korvel ctl: " + b + ":2:13: error: \"dport=70000\": expected a port 0-65535",
        "korvel ctl: action=deny dport=70000",
        "korvel ctl:             ^~~~~~~~~~~",
        "korvel ctl: " + b +
            ":4:31: error: \"via=2\": expected no dir=, recv-if= or send-if= with via=",
        "korvel ctl: number=5 action=accept dir=in via=2",
        "korvel ctl:                               ^~~~~",
        "korvel ctl: " + b + ": 2 bad lines; nothing was sent"};
    // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and "0x" is a prefix
    // without digits. Both fail as text, unlike a well-formed number that matches no rule, which
    // gives status 1. For add, columns run over the words joined by single spaces.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> says;  // the stderr lines, in order
    } rows[] = {
        {{"add", "action=deny", "dport=70000"},
         {"korvel ctl: add: column 13: \"dport=70000\": expected a port 0-65535"}},
        {{"add", "proto=tcp"}, {"korvel ctl: add: column 1: expected an action= word in the rule"}},
        {{"add", "#", "only", "a", "comment"}, {"korvel ctl: add: no rule given"}},
        {{"load", b}, bad_file_says},
        {{"check", b}, bad_file_says},
        {{"load", missing}, {"korvel ctl: cannot read " + missing + ": No such file or directory"}},
        {{"delete", "abc"}, {"korvel ctl: \"abc\": expected a rule number"}},
        {{"delete", "4294967296"}, {"korvel ctl: \"4294967296\": expected a rule number"}},
        {{"zero", "0x"}, {"korvel ctl: \"0x\": expected a rule number"}},
    };
    for (const auto& row : rows) {
        Ran ran = serve.ctl(row.args);
        EXPECT_EQ(ran.status, 2) << row.args[0];
        EXPECT_EQ(lines_of(ran.err), row.says);
        EXPECT_EQ(ran.out, "");
    }
    // Usage mistakes get one line each.
    const std::vector<std::string> usage[] = {
        {}, {"frobnicate"}, {"add"}, {"load"}, {"delete"}, {"list", "--xml"},
    };
    // Only the status and the number of lines are checked here, so the wording of usage messages
    // can change without breaking the test.
    for (const auto& args : usage) {
        Ran ran = serve.ctl(args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
    }
    EXPECT_EQ(count_of(serve), "0\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
    EXPECT_TRUE(serve.log_lines().empty());
}

// A rule can be well formed as text and still be refused by the driver. That is status 1, and the
// rules sent before it stay in place: nothing is rolled back.
TEST(Ctl, LoadStopsAtTheFirstRefusedRuleAndSaysHowManyWentIn)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    // The record starts zeroed, so the port counts set below are what makes it unacceptable. Each
    // half of 0x66 is 6, and 6 + 6 gives the twelve entries.
    RuleRecord overrun{};
    overrun.flags = ACTION_ACCEPT;
    overrun.port_counts = 0x66;  // twelve entries in an area of ten
    fs::path file = serve.dir.path / "rules.txt";
    write_text(file, "action=count\naction=deny proto=icmp\n" + rule_text_raw(overrun) +
                         "\naction=accept\n");
    Ran ran = serve.ctl({"load", file.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(lines_of(ran.err),
              std::vector<std::string>{"korvel ctl: " + file.string() +
                                       ": line 3: the driver refused the rule: "
                                       "STATUS_INVALID_PARAMETER (0xc000000d); 2 of 4 rules "
                                       "added"});
    EXPECT_EQ(count_of(serve), "2\n");
    // A single add has no file or line to name, so its message is the status alone.
    Ran single = serve.ctl({"add", rule_text_raw(overrun)});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.err, "korvel ctl: STATUS_INVALID_PARAMETER (0xc000000d)\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(Ctl, WithoutAHostCheckWorksAndEverythingElseIsExitOne)
{
    TempDir dir;
    fs::path file = dir.path / "rules.txt";
    // Blank lines and comment lines are not counted as rules, so these four lines make two.
    write_text(file, "action=count\n\n# two rules\naction=deny log\n");
    Ran check = korvel({"ctl", "--root", (dir.path / "none").string(), "check", file.string()});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, file.string() + ": 2 rules, no errors\n");

    // The first element spells out its type because the braces alone would not tell the compiler
    // what the list holds. The file given to load is valid, so the missing host is the only thing
    // that can fail.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"count"}, {"start"}, {"load", file.string()}}) {
        std::vector<std::string> args{"ctl", "--root", (dir.path / "none").string()};
        args.insert(args.end(), command.begin(), command.end());
        Ran ran = korvel(args);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err, "korvel ctl: cannot reach the host at " +
                               (dir.path / "none" / "dosdevices" / "kor_vel").string() +
                               ": No such file or directory\n");
    }
}

// Two rules share number 200, to show that delete works on a number and not on a single rule.
TEST(Ctl, DeleteFlushAndZeroChangeWhatTheyName)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    for (const char* rule : {"number=100 action=count", "number=200 action=count",
                             "number=200 action=count proto=udp", "number=300 action=count"}) {
        // The rule is split at spaces so that each word arrives as an argument of its own, as a
        // shell would pass it.
        std::vector<std::string> args{"add"};
        std::istringstream words(rule);
        for (std::string w; words >> w;)
            args.push_back(w);
        ASSERT_EQ(serve.ctl(args).status, 0);
    }
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    int fd = connect_to(serve.ipstack_path());
    // The packet matches all four rules, the proto=udp one included. Its 28 bytes are a 20-byte
    // IPv4 header and an 8-byte UDP header.
    ASSERT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}))));
    uint8_t verdict;
    // Waiting for the verdict byte makes sure the packet has been judged before the counters are
    // read.
    ASSERT_EQ(wire_read(fd, &verdict, 1), WireRead::complete);
    ::close(fd);

    // Only rule 300 is reset; the other three keep their packet, which the listing checks.
    EXPECT_EQ(serve.ctl({"zero", "300"}).status, 0);
    EXPECT_EQ(serve.ctl({"list"}).out, "number=100 action=count # packets=1 bytes=28\n"
                                       "number=200 action=count # packets=1 bytes=28\n"
                                       "number=200 action=count proto=udp # packets=1 bytes=28\n"
                                       "number=300 action=count # packets=0 bytes=0\n");
    // Both rules numbered 200 go, leaving 2 of the 4.
    EXPECT_EQ(serve.ctl({"delete", "200"}).status, 0);
    // 0x10064 is 65636, and its low 16 bits are 0x64, or 100. Cut down to 16 bits it would delete
    // rule 100, so the count of 2 after it matters as much as the status.
    EXPECT_EQ(serve.ctl({"delete", "0x10064"}).status, 1);  // above 65535: no rule
    EXPECT_EQ(count_of(serve), "2\n");
    EXPECT_EQ(serve.ctl({"zero"}).status, 0);
    EXPECT_EQ(serve.ctl({"list"}).out, "number=100 action=count # packets=0 bytes=0\n"
                                       "number=300 action=count # packets=0 bytes=0\n");
    EXPECT_EQ(serve.ctl({"flush"}).status, 0);
    EXPECT_EQ(count_of(serve), "0\n");
    EXPECT_EQ(serve.ctl({"stop"}).status, 0);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();

    std::vector<std::string> messages;
    // A log entry starts with a ten-digit sequence number, a space, the date, the time and a tab,
    // 35 characters in all. The length and the space at index 10 pick out these entries, and the
    // shorter begin and end lines are passed over.
    for (const std::string& line : serve.log_lines())
        if (line.size() > 35 && line[10] == ' ')
            messages.push_back(line.substr(35));
    // Only the two zero commands leave a message; deleting, flushing, starting and stopping add
    // none here.
    EXPECT_EQ(messages, (std::vector<std::string>{"Entry 300 cleared.", "Accounting cleared."}));
}

// A saved listing loads back into the same records, raw ones included.
TEST(Ctl, SavedListingLoadsBackIntoTheSameRecords)
{
    Serve first;
    ASSERT_TRUE(first.running());
    // This record has bits that the plain rule words do not express, so the listing has to fall
    // back on raw=. Without it the round trip would cover ordinary rules only.
    RuleRecord odd{};
    odd.flags = ACTION_COUNT | 0x80000000u;
    odd.number = 7000;
    odd.reserved_8a[0] = 0x5A;
    fs::path rules = first.dir.path / "rules.txt";
    write_text(rules,
               read_text(fs::path(KORVEL_EXAMPLES_DIR) / "rules.txt") + rule_text_raw(odd) + "\n");
    ASSERT_EQ(first.ctl({"load", rules.string()}).status, 0);
    Ran listed = first.ctl({"list"});
    Ran json = first.ctl({"list", "--json"});
    ASSERT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("raw="), std::string::npos);

    Serve second;
    ASSERT_TRUE(second.running());
    fs::path saved = second.dir.path / "saved.txt";
    write_text(saved, listed.out);
    ASSERT_EQ(second.ctl({"load", saved.string()}).status, 0);
    // No packets are sent to either host, so the counters are zero in both listings and the texts
    // can be compared whole.
    EXPECT_EQ(second.ctl({"list"}).out, listed.out);
    Ran again = second.ctl({"list", "--json"});
    EXPECT_EQ(again.out, json.out);
    nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["schema"], 1);
    // The text listing has one line for each rule, so its line count must equal the size of the
    // JSON array.
    EXPECT_EQ(doc["rules"].size(), lines_of(listed.out).size());
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(second.stop(), 0);
}

// Automatic numbers wrap past 65535 and the rule is still appended: add and
// load say so, and the listing, no longer ascending, warns that a saved copy
// comes back in another order, as it does.
TEST(Ctl, WrappedNumberingIsWarnedOfAndSoIsTheListThatCannotRoundTrip)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    // 65500 + 100 is 65600, and less 65536 that leaves 64.
    const std::string wrapped_behind =
        "automatic numbering wrapped past 65535: the rule is number 64, behind rule 65500, and "
        "is judged after it (rules are judged in list order)";
    Ran ascending = serve.ctl({"add", "number=65400", "action=count"});
    EXPECT_EQ(ascending.err, "");
    Ran first = serve.ctl({"add", "action=count"});  // 65500: no wrap yet
    EXPECT_EQ(first.out, "65500\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(serve.ctl({"list"}).err, "");
    Ran add = serve.ctl({"add", "action=deny"});
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(add.out, "64\n");
    EXPECT_EQ(add.err, "korvel ctl: warning: " + wrapped_behind + "\n");
    // An explicit number is put in its sorted place, so 30 goes to the front and causes no
    // warning, although 64 still stands last.
    Ran numbered = serve.ctl({"add", "number=30", "action=accept"});  // explicit: sorted in
    EXPECT_EQ(numbered.err, "");

    // The warning goes to stderr, so the stdout that gets saved holds nothing but rules.
    const std::string out_of_order =
        "korvel ctl: warning: rule 64 follows rule 65500: the list is not in ascending order, "
        "and saved and loaded back it would be judged in another order\n";
    Ran list = serve.ctl({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "number=30 action=accept # packets=0 bytes=0\n"
                        "number=65400 action=count # packets=0 bytes=0\n"
                        "number=65500 action=count # packets=0 bytes=0\n"
                        "number=64 action=deny # packets=0 bytes=0 (deny rules count nothing)\n");
    EXPECT_EQ(list.err, out_of_order);
    EXPECT_EQ(serve.ctl({"list", "--json"}).err, out_of_order);

    fs::path saved = serve.dir.path / "saved.txt";
    write_text(saved, list.out);
    ASSERT_EQ(serve.ctl({"flush"}).status, 0);
    // Every saved rule now has an explicit number, so 64 is sorted in ahead of 65400. The list is
    // ascending again, which is why neither load nor list warns, but the deny rule is now judged
    // second instead of last.
    Ran reload = serve.ctl({"load", saved.string()});
    EXPECT_EQ(reload.status, 0);
    EXPECT_EQ(reload.err, "");
    Ran back = serve.ctl({"list"});
    EXPECT_EQ(back.out, "number=30 action=accept # packets=0 bytes=0\n"
                        "number=64 action=deny # packets=0 bytes=0 (deny rules count nothing)\n"
                        "number=65400 action=count # packets=0 bytes=0\n"
                        "number=65500 action=count # packets=0 bytes=0\n");
    EXPECT_EQ(back.err, "");

    // load names the line of each rule whose number wrapped, and only those.
    ASSERT_EQ(serve.ctl({"flush"}).status, 0);
    fs::path file = serve.dir.path / "rules.txt";
    write_text(file, "number=65450 action=count\n# next wraps\naction=accept\naction=deny\n");
    Ran load = serve.ctl({"load", file.string()});
    EXPECT_EQ(load.status, 0);
    EXPECT_EQ(load.out, "3 rules added\n");
    EXPECT_EQ(lines_of(load.err),
              std::vector<std::string>{
                  "korvel ctl: warning: " + file.string() +
                  ": line 3: automatic numbering wrapped past 65535: the rule is number 14, "
                  "behind rule 65450, and is judged after it (rules are judged in list order)"});
    EXPECT_EQ(serve.ctl({"list"}).out,
              "number=65450 action=count # packets=0 bytes=0\n"
              "number=14 action=accept # packets=0 bytes=0\n"
              "number=114 action=deny # packets=0 bytes=0 (deny rules count nothing)\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// No host is started, so the ctl rows also show that --help is answered before a connection is
// tried. Running with no arguments at all is a usage mistake instead, with status 2 and one line.
TEST(Help, EverySubcommandHasHelp)
{
    const std::vector<std::string> rows[] = {
        {"--help"},
        {"serve", "--help"},
        {"ctl", "--help"},
        {"ctl", "--root", "x", "add", "--help"},
        {"ctl", "--root", "x", "list", "--help"},
        {"ctl", "--root", "x", "load", "--help"},
        {"ctl", "--root", "x", "status", "--help"},
        {"inject", "--help"},
        {"run", "--help"},
    };
    for (const auto& args : rows) {
        Ran ran = korvel(args);
        EXPECT_EQ(ran.status, 0) << args[0];
        EXPECT_NE(ran.out.find("Usage"), std::string::npos) << ran.out;
    }
    Ran none = korvel({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(lines_of(none.err).size(), 1u);
}

}  // namespace
