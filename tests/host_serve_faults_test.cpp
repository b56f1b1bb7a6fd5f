// serve when its process runs short: no descriptor left for a connection,
// and nobody left to read its standard output.
#include "host_test_support.h"

#include <sys/resource.h>

using namespace host_test;

namespace {

size_t open_descriptors(pid_t pid)
{
    fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<size_t>(std::distance(fds, fs::directory_iterator()));
}

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // state is field 3; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count_of(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// With its descriptors used up, serve leaves the waiting connections in the
// queue instead of retrying their accept at full speed, says so once, and
// takes them again when descriptors are free.
TEST(Descriptors, ExhaustionPausesTheAcceptsAndSaysSoOnce)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    int first = connect_to(serve.ipstack_path());
    ASSERT_GE(first, 0);
    ucred peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getsockopt(first, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
    pid_t pid = peer.pid;
    // Once the first connection holds its descriptor, there is none to spare:
    // no accept succeeds from here, so no thread starts without one.
    uint8_t verdict = 0;
    ASSERT_TRUE(send_bytes(first, packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}))));
    ASSERT_EQ(wire_read(first, &verdict, 1), WireRead::complete);
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    const rlimit before_limit = limit;
    limit.rlim_cur = open_descriptors(pid);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<int> hogs{first};
    for (int i = 0; i < 12; ++i) {
        hogs.push_back(connect_to(serve.ipstack_path()));
        ASSERT_GE(hogs.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Retrying at full speed would take about a second for each second.
    double before = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double used = cpu_seconds(pid) - before;
    EXPECT_LT(used, 0.5);
    std::string said = serve.stderr_text();
    EXPECT_EQ(count_of(said, "korvel serve: cannot accept a connection: Too many open files; "
                             "new connections wait until a descriptor is free\n"),
              1u)
        << said;
    EXPECT_EQ(lines_of(said).size(), 1u) << said;

    // With descriptors to spare again, the waiting connections are taken,
    // and a new client after them.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before_limit, nullptr), 0);
    Ran count = serve.ctl({"count"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "0\n");
    for (int fd : hogs) {
        EXPECT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}))));
        EXPECT_EQ(wire_read(fd, &verdict, 1), WireRead::complete);
        ::close(fd);
    }
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// A reader of the ready line that went away leaves a warning, not a host
// killed by SIGPIPE with its sockets behind.
TEST(Output, AReadyLineNobodyReadsIsAWarning)
{
    TempDir dir;
    fs::path root = dir.path / "root";
    fs::path err = dir.path / "err";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd, 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(ends[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execl(KORVEL_BINARY, KORVEL_BINARY, "serve", "--root", root.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    ::close(err_fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_text(err).find('\n') == std::string::npos) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            FAIL() << "serve ended: status " << status << ", " << read_text(err);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "serve said nothing";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(read_text(err), "korvel serve: warning: cannot write the ready line: Broken pipe\n");
    Ran count = korvel({"ctl", "--root", root.string(), "count"});
    EXPECT_EQ(count.status, 0) << count.err;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_korvel(pid), 0) << read_text(err);
    EXPECT_FALSE(fs::exists(root / "ipstack"));
    EXPECT_EQ(lines_of(read_text(err)).size(), 1u) << read_text(err);
}

}  // namespace
