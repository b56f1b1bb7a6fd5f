// The command line itself: the version, unknown commands named with the
// nearest name, usage errors under the command's own prefix, the one
// default for the machine's directory, a directory given as a file, and
// delete or zero of a number that no rule bears.
#include "host_test_support.h"

#include <cstdlib>

using namespace host_test;

namespace {

TEST(Cli, VersionUnknownCommandsAndUsageErrorsSpeakUnderTheirCommand)
{
    Ran version = korvel({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvel " KORVEL_TEST_VERSION "\n");

    const struct {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"srve"}, "korvel: unknown command 'srve'; did you mean 'serve'? (see korvel --help)"},
        {{"frobnicate"}, "korvel: unknown command 'frobnicate' (see korvel --help)"},
        {{"ctl", "--root", "/nonexistent", "save"},
         "korvel ctl: unknown command 'save' (see korvel ctl --help)"},
        {{"ctl", "--root=/nonexistent", "strat"},
         "korvel ctl: unknown command 'strat'; did you mean 'start'? (see korvel ctl --help)"},
        {{"ctl", "--wait", "1", "lst"},
         "korvel ctl: unknown command 'lst'; did you mean 'list'? (see korvel ctl --help)"},
        {{"ctl"}, "korvel ctl: A subcommand is required (see korvel ctl --help)"},
        {{"ctl", "list", "--xml"},
         "korvel ctl: The following argument was not expected: --xml (see korvel ctl list "
         "--help)"},
        {{"inject"}, "korvel inject: CAPTURE is required (see korvel inject --help)"},
        {{"serve", "--cpus", "0"},
         "korvel serve: --cpus: Value 0 not in range 1 to 64 (see korvel serve --help)"},
    };
    for (const auto& row : rows) {
        Ran ran = korvel(row.args);
        EXPECT_EQ(ran.status, 2) << row.args[0];
        EXPECT_EQ(ran.err, row.says + "\n");
        EXPECT_EQ(ran.out, "");
    }
}

TEST(Cli, EveryCommandTakesItsRootFromTheOptionTheEnvironmentOrTheOneDefault)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    TempDir cwd;
    fs::path rules = cwd.path / "rules.txt";
    write_text(rules, "action=count\n");

    // check needs no root at all.
    Ran check = korvel({"ctl", "check", rules.string()}, cwd.path.string());
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, rules.string() + ": 1 rule, no errors\n");

    // Without --root or KORVEL_ROOT: ./korvel-root, for ctl and inject alike.
    Ran ctl = korvel({"ctl", "count"}, cwd.path.string());
    EXPECT_EQ(ctl.status, 1);
    EXPECT_EQ(ctl.err, "korvel ctl: cannot reach the host at ./korvel-root/dosdevices/kor_vel: "
                       "No such file or directory\n");
    fs::path capture = cwd.path / "one.pcap";
    write_pcap(capture, DLT_RAW, {CapturePacket{ipv4_packet(PacketSpec{})}});
    Ran inject = korvel({"inject", capture.string()}, cwd.path.string());
    EXPECT_EQ(inject.status, 1);
    EXPECT_EQ(inject.err, "korvel inject: cannot reach the host at ./korvel-root/ipstack: "
                          "No such file or directory\n");

    // KORVEL_ROOT names the running host; --root still wins over it.
    ASSERT_EQ(::setenv("KORVEL_ROOT", serve.root_text().c_str(), 1), 0);
    Ran load = korvel({"ctl", "load", rules.string()});
    Ran injected = korvel({"inject", capture.string()});
    Ran elsewhere = korvel({"ctl", "--root", (cwd.path / "none").string(), "count"});
    ASSERT_EQ(::unsetenv("KORVEL_ROOT"), 0);
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "1 rule added\n");
    EXPECT_EQ(injected.status, 0) << injected.err;
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(serve.ctl({"count"}).out, "1\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(Cli, ADirectoryWhereAFileIsExpectedIsAnError)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    std::string directory = serve.dir.path.string();
    for (const char* command : {"load", "check"}) {
        Ran ran = serve.ctl({command, directory});
        EXPECT_EQ(ran.status, 2) << command;
        EXPECT_EQ(ran.err, "korvel ctl: cannot read " + directory + ": Is a directory\n");
        EXPECT_EQ(ran.out, "");
    }
    Ran run = korvel({"run", "--rules", directory, "--root", (serve.dir.path / "run").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot read " + directory + ": Is a directory"), std::string::npos)
        << run.err;
    Ran capture = serve.inject({directory});
    EXPECT_EQ(capture.status, 2) << capture.err;
    EXPECT_EQ(serve.ctl({"count"}).out, "0\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(Cli, DeleteAndZeroOfANumberNoRuleBearsSaySoAndExitOne)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "number=100", "action=count"}).status, 0);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {{"zero", "500"}, 1, "korvel ctl: zero: no rule is numbered 500\n"},
        {{"delete", "500"}, 1, "korvel ctl: delete: no rule is numbered 500\n"},
        {{"delete", "0x10064"}, 1, "korvel ctl: delete: no rule is numbered 0x10064\n"},
        {{"zero", "100"}, 0, ""},
        {{"delete", "0x64"}, 0, ""},
        {{"delete", "100"}, 1, "korvel ctl: delete: no rule is numbered 100\n"},
        {{"zero"}, 0, ""},  // every rule, of which there are none
    };
    for (const auto& row : rows) {
        Ran ran = serve.ctl(row.args);
        EXPECT_EQ(ran.status, row.status) << row.args[0] << " " << row.args.back();
        EXPECT_EQ(ran.err, row.says);
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
    // The driver logs the zeroes that found a rule, as ever.
    std::vector<std::string> messages;
    for (const std::string& line : serve.log_lines())
        if (line.size() > 35 && line[10] == ' ')
            messages.push_back(line.substr(35));
    EXPECT_EQ(messages, (std::vector<std::string>{"Entry 100 cleared.", "Accounting cleared."}));
}

}  // namespace
