// korvel run: the bundled example with no arguments, and its mistakes.
#include "host/rule_syntax.h"
#include "host_test_support.h"

#include <cstdio>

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
