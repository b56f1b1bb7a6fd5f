// Starting a host without a race: serve --detach returns once both sockets
// accept, --wait lets ctl and inject wait for a host that is starting, and
// the README's block, run as a script, either does the whole job or stops
// at the first failure.
#include "host_test_support.h"

#include <fstream>

using namespace host_test;

namespace {

// A detached host is no child of the test: it is gone once /proc says so
// (or holds only its exit status for whoever reaps it).
bool ended_in_time(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t pid_of(const std::string& out)
{
    return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

TEST(Start, DetachReturnsOnceBothSocketsAcceptAndFailsWithServesOwnError)
{
    TempDir dir;
    std::string root = (dir.path / "root").string();
    Ran started = korvel({"serve", "--root", root, "--detach"});
    ASSERT_EQ(started.status, 0) << started.err;
    // The process id alone on its line.
    ASSERT_TRUE(started.out.size() >= 2 && started.out.back() == '\n' &&
                started.out.find_first_not_of("0123456789") == started.out.size() - 1)
        << started.out;
    pid_t pid = pid_of(started.out);
    // No wait and no retry: the host accepts on both sockets already.
    Ran count = korvel({"ctl", "--root", root, "count"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "0\n");
    std::string why;
    int fd = client_connect(root + "/ipstack", &why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0)
        ::close(fd);

    // A second host on the same root fails as serve does, in the parent.
    Ran second = korvel({"serve", "--root", root, "--detach"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "korvel serve: " + root + " is in use by another korvel host\n");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(ended_in_time(pid));
    EXPECT_FALSE(fs::exists(root + "/ipstack"));

    // A refused root: exit 2 and serve's reason, with nothing left running.
    fs::path open_root = dir.path / "open";
    fs::create_directory(open_root);
    fs::permissions(open_root, fs::perms(0755));
    Ran refused = korvel({"serve", "--root", open_root.string(), "--detach"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
}

TEST(Start, WaitReachesAHostThatAppearsLaterAndSaysHowLongItWaited)
{
    TempDir dir;
    fs::path root = dir.path / "root";
    fs::path capture = dir.path / "one.pcap";
    write_pcap(capture, DLT_RAW, {CapturePacket{ipv4_packet(PacketSpec{})}});

    Ran alone = korvel({"ctl", "--root", root.string(), "--wait", "0.2", "count"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "korvel ctl: cannot reach the host at " +
                             (root / "dosdevices" / "kor_vel").string() +
                             ": No such file or directory (waited 0.2 s)\n");
    Ran bad = korvel({"ctl", "--root", root.string(), "--wait", "soon", "count"});
    EXPECT_EQ(bad.status, 2);

    // The clients start first; the host comes up a moment later.
    pid_t ctl = spawn_korvel({"ctl", "--root", root.string(), "--wait", "60", "count"},
                             dir.path / "ctl.out", dir.path / "ctl.err");
    pid_t inject = spawn_korvel({"inject", "--root", root.string(), "--wait", "60",
                                 capture.string()},
                                dir.path / "inject.out", dir.path / "inject.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Serve serve({}, "UTC");
    ASSERT_TRUE(serve.running());
    // Serve made its own root; point the clients' root at it.
    fs::create_symlink(serve.root, root);
    EXPECT_EQ(wait_korvel(ctl), 0) << read_text(dir.path / "ctl.err");
    EXPECT_EQ(read_text(dir.path / "ctl.out"), "0\n");
    EXPECT_EQ(wait_korvel(inject), 0) << read_text(dir.path / "inject.err");
    EXPECT_EQ(read_text(dir.path / "inject.out"),
              "packets 1: 1 forwarded, 0 dropped, 0 malformed, 0 skipped (not IPv4)\n");
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// The README's block of commands, with the paths of this build.
std::string readme_script(const fs::path& root)
{
    std::string readme = read_text(fs::path(KORVEL_EXAMPLES_DIR) / ".." / "README.md");
    size_t serve = readme.find("serve --root /tmp/kv");
    size_t begin = readme.rfind("```sh\n", serve);
    size_t end = readme.find("```\n", serve);
    if (serve == std::string::npos || begin == std::string::npos || end == std::string::npos)
        return "";
    std::string script = readme.substr(begin + 6, end - begin - 6);
    auto replace = [&script](const std::string& from, const std::string& to) {
        for (size_t at = script.find(from); at != std::string::npos;
             at = script.find(from, at + to.size()))
            script.replace(at, from.size(), to);
    };
    replace("build/none/host/korvel", KORVEL_BINARY);
    replace("/tmp/kv", root.string());
    replace("examples/", std::string(KORVEL_EXAMPLES_DIR) + "/");
    return script;
}

TEST(Start, ReadmeBlockDoesTheWholeJobEveryTimeOrStopsAtTheFirstFailure)
{
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        std::string script = readme_script(dir.path / "root");
        ASSERT_NE(script.find("--detach"), std::string::npos) << script;
        write_text(dir.path / "block.sh", script);
        std::string command = "cd " + dir.path.string() + " && bash block.sh >out 2>err";
        int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a test runs a shell
        ASSERT_EQ(status, 0) << read_text(dir.path / "err");
        std::string out = read_text(dir.path / "out");
        EXPECT_NE(out.find("21 rules added"), std::string::npos) << out;
        EXPECT_NE(out.find("packets 132: "), std::string::npos) << out;
        EXPECT_EQ(lines_of(read_text(dir.path / "verdicts.txt")).size(), 132u);
        EXPECT_TRUE(fs::exists(dir.path / "forwarded.pcap"));
    }

    // A root that serve refuses: the block ends there with serve's status,
    // and nothing after it ran.
    TempDir dir;
    fs::create_directory(dir.path / "root");
    fs::permissions(dir.path / "root", fs::perms(0755));
    write_text(dir.path / "block.sh", readme_script(dir.path / "root"));
    std::string command = "cd " + dir.path.string() + " && bash block.sh >out 2>err";
    int status = std::system(command.c_str());  // NOLINT(cert-env33-c): a test runs a shell
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(read_text(dir.path / "out"), "");
    EXPECT_FALSE(fs::exists(dir.path / "verdicts.txt"));
}

}  // namespace
