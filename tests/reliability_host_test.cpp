// The korvel program facing faults it cannot mend: roots and socket paths
// that cannot be made, a host that is not there or already there, captures
// that cannot be read and outputs that cannot be written. Each gives one
// clear line on stderr and its exit status: 2 for the user's bad input, 1
// for a failure at run time. The tests run as root, so the faults come from
// paths that cannot exist rather than from file modes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The program sits in the build tree's host/ beside this test's tests/.
fs::path korvel_program()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "host" / "korvel";
}

struct Outcome {
    int status;
    std::string stderr_text;
};

Outcome run(const std::string& arguments)
{
    std::string command = korvel_program().string() + " " + arguments + " 2>&1 >/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        text += buffer;
    int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class HostFaults : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(korvel_program())) << korvel_program();
        char pattern[] = "/tmp/korvel-host-faults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        if (serve_ > 0) {
            ::kill(serve_, SIGTERM);
            int status = 0;
            ::waitpid(serve_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve's exit";
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A host on dir_/root, ready once its sockets exist.
    void serve()
    {
        std::string root = (dir_ / "root").string();
        serve_ = ::fork();
        ASSERT_GE(serve_, 0);
        if (serve_ == 0) {
            std::freopen("/dev/null", "w", stdout);
            std::string program = korvel_program().string();
            ::execl(program.c_str(), program.c_str(), "serve", "--root", root.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir_ / "root" / "ipstack") ||
               !fs::exists(dir_ / "root" / "dosdevices" / "kor_vel")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "serve did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string file(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }

    fs::path dir_;
    pid_t serve_ = -1;
};

struct Case {
    const char* what;
    std::string arguments;
    int status;
    std::string says;
};

void expect(const Case& c)
{
    SCOPED_TRACE(c.what);
    Outcome o = run(c.arguments);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.stderr_text.find(c.says), std::string::npos) << o.stderr_text;
    // One line per error, every line naming the command.
    EXPECT_EQ(o.stderr_text.rfind("korvel ", 0), 0u) << o.stderr_text;
}

TEST_F(HostFaults, RootsAndSocketsThatCannotBeMade)
{
    std::string plain = file("plain", "not a directory");
    std::string deep = (dir_ / std::string(110, 'x')).string();
    const Case cases[] = {
        {"a root under /proc", "serve --root /proc/korvel-none/root", 2,
         "korvel serve: cannot create /proc/korvel-none/root"},
        {"a root that is a file", "serve --root " + plain, 2, plain + " is not a directory"},
        {"socket paths too long", "serve --root " + deep, 2, "socket path too long"},
        {"no host to reach", "ctl --root " + (dir_ / "none").string() + " count", 1,
         "korvel ctl: cannot reach the host at"},
    };
    for (const Case& c : cases)
        expect(c);
}

TEST_F(HostFaults, HostAlreadyServingTheRoot)
{
    serve();
    expect({"a second host", "serve --root " + (dir_ / "root").string(), 1,
            "is in use by another korvel host"});
}

TEST_F(HostFaults, CapturesThatCannotBeReadAndOutputsThatCannotBeWritten)
{
    serve();
    const std::string root = "inject --root " + (dir_ / "root").string() + " ";
    // A raw-IP capture with one whole packet and one cut short.
    std::string header("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0"
                       "\xff\xff\0\0\x65\0\0\0",
                       24);
    std::string record("\0\0\0\0\0\0\0\0\x14\0\0\0\x14\0\0\0", 16);
    std::string ip("\x45\0\0\x14\0\0\0\0\x40\x11\0\0\x0a\0\0\x01\x0a\0\0\x02", 20);
    std::string good = file("good.pcap", header + record + ip);
    std::string cut = file("cut.pcap", header + record + ip + record + ip.substr(0, 7));
    std::string garbage = file("garbage.pcap", "this is no capture at all\n");
    const Case cases[] = {
        {"a missing capture", root + (dir_ / "missing.pcap").string(), 2,
         "No such file or directory"},
        {"not a capture", root + garbage, 2, "korvel inject: " + garbage + ": "},
        {"a directory", root + dir_.string(), 2, "korvel inject: " + dir_.string() + ": "},
        {"a capture cut short", root + cut, 2, cut + ": damaged at packet 2"},
        {"verdicts that cannot be written", root + "--verdicts /proc/none/v.txt " + good, 2,
         "cannot write /proc/none/v.txt"},
        {"an output that cannot be written", root + "--out /proc/none/o.pcap " + good, 2,
         "cannot write /proc/none/o.pcap"},
        {"no host to reach", "inject --root " + (dir_ / "none").string() + " " + good, 1,
         "korvel inject: cannot reach the host at"},
    };
    for (const Case& c : cases)
        expect(c);
}

}  // namespace
