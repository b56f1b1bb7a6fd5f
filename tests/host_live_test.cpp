// korvel serve --queue on real traffic: two network namespaces joined by a
// veth pair, the kernel's queue rule in one of them, and korvel judging
// what the kernel queues. Each test makes its own namespaces, under names
// no other run uses, and removes them whatever happens.
#include "tests/host_test_support.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace {

using namespace host_test;

const char* const queue_table = "/proc/net/netfilter/nfnetlink_queue";

// Runs a command line through the shell; its exit status.
int sh(const std::string& command)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe,cert-env33-c): tests run commands of their own
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reason to skip, or empty when live tests can run here.
std::string live_unavailable()
{
    if (::geteuid() != 0)
        return "live tests need root (network namespaces and netfilter queues)";
    struct stat st {};
    if (::stat(queue_table, &st) != 0)
        return "the kernel has no nfnetlink_queue module";
    return "";
}

#define SKIP_UNLESS_LIVE()                    \
    do {                                      \
        std::string why = live_unavailable(); \
        if (!why.empty())                     \
            GTEST_SKIP() << why;              \
    } while (false)

// Runs fn on a thread of its own inside namespace ns; the sockets it makes
// stay in ns for their whole life.
void in_namespace(const std::string& ns, const std::function<void()>& fn)
{
    std::thread([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << ns;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
        fn();
    }).join();
}

int socket_in(const std::string& ns, int type, int protocol = 0)
{
    int fd = -1;
    in_namespace(ns, [&] { fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); });
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
}

sockaddr_in address(const std::string& ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Two namespaces, "a" (10.77.0.1, the client) and "b" (10.77.0.2, the
// filtered host), joined by veth; removed with their rules at the end.
struct LiveNet {
    std::string a;
    std::string b;
    std::string b_if = "kvb";
    bool made = false;

    LiveNet()
    {
        remove_orphans();
        static std::atomic<unsigned> serial{0};
        std::string tag = "korvel-" + std::to_string(::getpid()) + "-" +
                          std::to_string(serial.fetch_add(1));
        a = tag + "-a";
        b = tag + "-b";
        made = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
               sh("ip link add kva netns " + a + " type veth peer name " + b_if + " netns " + b) ==
                   0 &&
               sh("ip -n " + a + " addr add 10.77.0.1/24 dev kva") == 0 &&
               sh("ip -n " + b + " addr add 10.77.0.2/24 dev " + b_if) == 0 &&
               sh("ip -n " + a + " link set kva up") == 0 &&
               sh("ip -n " + b + " link set " + b_if + " up") == 0 &&
               sh("ip -n " + a + " link set lo up") == 0 &&
               sh("ip -n " + b + " link set lo up") == 0;
        EXPECT_TRUE(made) << "cannot make the namespaces " << a << " and " << b;
    }
    ~LiveNet()
    {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
    LiveNet(const LiveNet&) = delete;
    LiveNet& operator=(const LiveNet&) = delete;

    // Namespaces of a test process that died before its destructors ran.
    static void remove_orphans()
    {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/run/netns", ignored)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("korvel-", 0) != 0)
                continue;
            pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 7));
            if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
                sh("ip netns del " + name);
        }
    }

    bool iptables(const std::string& ns, const std::string& rule) const
    {
        bool ok = sh("ip netns exec " + ns + " iptables " + rule) == 0;
        EXPECT_TRUE(ok) << "iptables " << rule;
        return ok;
    }

    unsigned b_index() const
    {
        unsigned index = 0;
        in_namespace(b, [&] { index = ::if_nametoindex(b_if.c_str()); });
        return index;
    }
};

// korvel serve --queue ... (or run) inside a namespace, ready once the line
// that says it judges is out: serve's on stdout, run's on stderr.
class LiveServe {
public:
    TempDir dir;
    fs::path root;

    LiveServe(const std::string& ns, const std::vector<std::string>& extra,
              const std::string& command = "serve")
    {
        root = dir.path / "root";
        std::vector<std::string> args{"ip",          "netns", "exec",   ns,
                                      KORVEL_BINARY, command, "--root", root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn(args, dir.path / "out", dir.path / "err");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((out() + err()).find("judging") == std::string::npos) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "serve did not get ready";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~LiveServe()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveServe(const LiveServe&) = delete;
    LiveServe& operator=(const LiveServe&) = delete;

    bool running() const { return pid_ > 0; }
    int status() const { return status_; }
    std::string err() const { return read_text(dir.path / "err"); }
    std::string out() const { return read_text(dir.path / "out"); }

    int stop()
    {
        if (pid_ <= 0)
            return status_;
        ::kill(pid_, SIGTERM);
        status_ = wait_korvel(pid_, std::chrono::seconds(20));
        pid_ = -1;
        return status_;
    }

    Ran ctl(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"ctl", "--root", root.string()};
        all.insert(all.end(), args.begin(), args.end());
        return korvel(all);
    }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::error_code ignored;
        for (const auto& entry :
             fs::directory_iterator(root / "SystemRoot" / "security" / "logs", ignored))
            for (std::string& line : lines_of(read_text(entry.path())))
                lines.push_back(line);
        return lines;
    }

    // The figures serve printed last, by queue: judged, forwarded, dropped,
    // malformed.
    std::map<unsigned, std::vector<uint64_t>> figures() const
    {
        std::map<unsigned, std::vector<uint64_t>> by_queue;
        for (const std::string& text : lines_of(err())) {
            std::istringstream words(text);
            std::string korvel_word, serve_word, queue_word, judged, forwarded, dropped, malformed;
            unsigned queue = 0;
            char colon = 0;
            std::vector<uint64_t> values(4);
            if (words >> korvel_word >> serve_word >> queue_word >> queue >> colon >> judged >>
                    values[0] >> forwarded >> values[1] >> dropped >> values[2] >> malformed >>
                    values[3] &&
                queue_word == "queue" && judged == "judged")
                by_queue[queue] = values;
        }
        return by_queue;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;

    static pid_t spawn(const std::vector<std::string>& args, const fs::path& out,
                       const fs::path& err)
    {
        std::vector<std::string> text = args;
        std::vector<char*> argv;
        for (std::string& a : text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out_fd);
        ::close(err_fd);
        return pid;
    }
};

// serve --queue 48 inside ns as uid 65534 without capabilities.
Ran korvel_as_nobody(const std::string& ns, const fs::path& root)
{
    TempDir io;
    ::chown(io.path.c_str(), 65534, 65534);
    Ran ran;
    ran.status = sh("ip netns exec " + ns +
                    " setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all " +
                    KORVEL_BINARY + " serve --root " + root.string() + " --queue 48 >" +
                    (io.path / "out").string() + " 2>" + (io.path / "err").string() + "; exit $?");
    ran.out = read_text(io.path / "out");
    ran.err = read_text(io.path / "err");
    return ran;
}

uint16_t checksum(const uint8_t* bytes, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One echo request of 8 + payload bytes from a to b; true when its reply
// comes within the time.
bool ping(const LiveNet& net, size_t payload, int wait_ms)
{
    int fd = socket_in(net.a, SOCK_RAW, IPPROTO_ICMP);
    std::vector<uint8_t> echo(8 + payload, 0x5A);
    echo[0] = 8;
    echo[1] = 0;
    echo[2] = echo[3] = 0;
    echo[4] = 0x12;
    echo[5] = 0x34;
    echo[6] = 0;
    echo[7] = 1;
    uint16_t sum = checksum(echo.data(), echo.size());
    echo[2] = static_cast<uint8_t>(sum >> 8);
    echo[3] = static_cast<uint8_t>(sum);
    sockaddr_in to = address("10.77.0.2", 0);
    EXPECT_EQ(::sendto(fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(echo.size()));
    bool replied = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!replied) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        uint8_t reply[1500];
        ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        size_t header = n > 0 ? static_cast<size_t>(reply[0] & 0x0F) * 4 : 0;
        replied = n > 0 && static_cast<size_t>(n) > header && reply[header] == 0;
    }
    ::close(fd);
    return replied;
}

enum class Reach { connected, refused, silent };

// A TCP connect from a to b's port, waited for up to wait_ms.
Reach connect_to_port(const LiveNet& net, uint16_t port, int wait_ms)
{
    int fd = socket_in(net.a, SOCK_STREAM | SOCK_NONBLOCK);
    sockaddr_in to = address("10.77.0.2", port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    Reach reach = Reach::silent;
    if (rc == 0) {
        reach = Reach::connected;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, wait_ms) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            reach = error == 0 ? Reach::connected
                               : (error == ECONNREFUSED ? Reach::refused : Reach::silent);
        }
    }
    ::close(fd);
    return reach;
}

int listener_in(const std::string& ns, uint16_t port)
{
    int fd = socket_in(ns, SOCK_STREAM);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at = address("0.0.0.0", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
}

// UDP datagrams from a (from the source address given) to b's port.
void send_udp(const LiveNet& net, const std::string& from, uint16_t port, size_t count)
{
    int fd = socket_in(net.a, SOCK_DGRAM);
    sockaddr_in local = address(from, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to = address("10.77.0.2", port);
    const char payload[8] = "korvel!";
    for (size_t i = 0; i < count; ++i)
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

size_t receive_all(int fd, int quiet_ms)
{
    size_t got = 0;
    char buffer[64];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quiet_ms) == 1 && ::recv(fd, buffer, sizeof buffer, 0) > 0)
        ++got;
    return got;
}

int udp_listener_in(const std::string& ns, uint16_t port)
{
    int fd = socket_in(ns, SOCK_DGRAM);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in at = address("0.0.0.0", port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
}

uint64_t counter(const std::string& listing, const std::string& number, const char* which)
{
    for (const std::string& line : lines_of(listing))
        if (line.rfind("number=" + number + " ", 0) == 0) {
            size_t at = line.find(std::string(" ") + which + "=");
            if (at != std::string::npos)
                return std::stoull(line.substr(at + std::strlen(which) + 2));
        }
    ADD_FAILURE() << "no rule " << number << " in " << listing;
    return 0;
}

size_t count_containing(const std::vector<std::string>& lines, const std::string& piece)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(piece) != std::string::npos;
    }));
}

// Bad queue options are usage errors, found before anything is bound.
TEST(QueueOptions, BadValuesAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--queue", "x"}, "--queue \"x\": expected a queue number N or a range N-M, 0-65535"},
        {{"--queue", "5-3"}, "--queue \"5-3\": expected a queue number N or a range N-M"},
        {{"--queue", "65536"}, "--queue \"65536\": expected a queue number"},
        {{"--queue", "1-"}, "--queue \"1-\": expected a queue number"},
        {{"--queue", "0-64"}, "--queue \"0-64\": at most 64 queues"},
        {{"--queue", "0", "--queue-rcvbuf", "0"}, "--queue-rcvbuf \"0\": expected a size"},
        {{"--queue", "0", "--queue-rcvbuf", "2G"}, "--queue-rcvbuf \"2G\": at most 1G"},
        {{"--fail-closed"}, "--fail-closed requires --queue"},
    };
    TempDir dir;
    for (const char* command : {"serve", "run"})
        for (const Case& c : cases) {
            std::vector<std::string> args{command, "--root", (dir.path / "root").string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Ran ran = korvel(args);
            EXPECT_EQ(ran.status, 2) << command << " " << c.args[1] << ": " << ran.err;
            EXPECT_NE(ran.err.find(c.message), std::string::npos) << command << ": " << ran.err;
            EXPECT_FALSE(fs::exists(dir.path / "root")) << "nothing is booted for " << c.args[1];
        }
}

TEST(LiveQueue, JudgesRealTrafficAsTheRulesSay)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    ASSERT_TRUE(net.iptables(net.b, "-A INPUT -i " + net.b_if + " -j NFQUEUE --queue-num 41"));
    LiveServe serve(net.b, {"--queue", "41"});
    ASSERT_TRUE(serve.running()) << serve.err();
    TempDir files;
    write_text(files.path / "rules.txt", "number=100 action=count log proto=icmp\n"
                                         "number=200 action=deny log proto=tcp dport=9090\n"
                                         "number=300 action=accept proto=tcp dport=8080\n");
    ASSERT_EQ(serve.ctl({"load", (files.path / "rules.txt").string()}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);

    int open_port = listener_in(net.b, 8080);
    int denied_port = listener_in(net.b, 9090);
    EXPECT_TRUE(ping(net, 56, 2000));
    EXPECT_TRUE(ping(net, 100, 2000));
    EXPECT_EQ(connect_to_port(net, 8080, 2000), Reach::connected);
    // Below the first retransmission, so that exactly one SYN is refused.
    EXPECT_EQ(connect_to_port(net, 9090, 400), Reach::silent);
    EXPECT_EQ(connect_to_port(net, 8081, 2000), Reach::refused);
    ::close(open_port);
    ::close(denied_port);

    Ran list = serve.ctl({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // Two echo requests of 84 and 128 bytes with their IP headers.
    EXPECT_EQ(counter(list.out, "100", "packets"), 2u) << list.out;
    EXPECT_EQ(counter(list.out, "100", "bytes"), 84u + 128u) << list.out;
    EXPECT_EQ(counter(list.out, "200", "packets"), 0u) << "a deny rule counts nothing";
    EXPECT_GE(counter(list.out, "300", "packets"), 2u) << list.out;

    EXPECT_EQ(serve.stop(), 0) << serve.err();
    std::vector<std::string> log = serve.log_lines();
    char via[32];
    std::snprintf(via, sizeof via, " in via if%x", net.b_index());
    EXPECT_EQ(count_containing(log, "100 Count ICMP:8.0 10.77.0.1 10.77.0.2" + std::string(via)),
              2u)
        << read_text(serve.root / "SystemRoot" / "security" / "logs");
    EXPECT_EQ(count_containing(log, "200 Deny TCP 10.77.0.1:"), 1u);
    EXPECT_EQ(count_containing(log, "10.77.0.2:9090" + std::string(via)), 1u);

    auto figures = serve.figures();
    ASSERT_EQ(figures.count(41), 1u) << serve.err();
    const std::vector<uint64_t>& q = figures[41];
    EXPECT_EQ(q[0], q[1] + q[2]) << serve.err();
    EXPECT_EQ(q[2], 1u) << "only the SYN to 9090 is dropped: " << serve.err();
    EXPECT_EQ(q[3], 0u);
}

TEST(LiveQueue, RunJudgesUntilSigtermAndReports)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    ASSERT_TRUE(
        net.iptables(net.b, "-A INPUT -i " + net.b_if + " -p icmp -j NFQUEUE --queue-num 49"));
    TempDir files;
    write_text(files.path / "rules.txt", "number=7 action=deny log proto=icmp\n");
    LiveServe run(net.b, {"--rules", (files.path / "rules.txt").string(), "--queue", "49"}, "run");
    ASSERT_TRUE(run.running()) << run.err();
    EXPECT_FALSE(ping(net, 8, 300));
    EXPECT_FALSE(ping(net, 8, 300));
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_NE(
        run.out().find(
            "number=7 action=deny log proto=icmp # packets=0 bytes=0 (deny rules count nothing)"),
        std::string::npos)
        << run.out();
    EXPECT_NE(run.out().find("live traffic:\n  queue 49: judged 2 forwarded 0 dropped 2 "
                             "malformed 0"),
              std::string::npos)
        << run.out();
    EXPECT_EQ(count_containing(run.log_lines(), "7 Deny ICMP:8.0 10.77.0.1 10.77.0.2 in via if"),
              2u);
}

TEST(LiveQueue, TwoBalancedQueuesBothJudgeAndAddUp)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    // The kernel spreads by addresses: sixteen sources leave all on one
    // queue once in 30,000 runs.
    constexpr unsigned sources = 16;
    for (unsigned s = 0; s < sources; ++s)
        ASSERT_EQ(sh("ip -n " + net.a + " addr add 10.77.0." + std::to_string(10 + s) +
                     "/24 dev kva"),
                  0);
    ASSERT_TRUE(net.iptables(net.b, "-A INPUT -i " + net.b_if +
                                        " -p udp -j NFQUEUE --queue-balance 42:43"));
    LiveServe serve(net.b, {"--queue", "42-43"});
    ASSERT_TRUE(serve.running()) << serve.err();
    ASSERT_EQ(serve.ctl({"add", "action=count", "proto=udp"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);

    int sink = udp_listener_in(net.b, 5000);
    constexpr size_t each = 50;
    for (unsigned s = 0; s < sources; ++s)
        send_udp(net, "10.77.0." + std::to_string(10 + s), 5000, each);
    EXPECT_EQ(receive_all(sink, 500), sources * each);
    ::close(sink);

    Ran list = serve.ctl({"list"});
    EXPECT_EQ(counter(list.out, "100", "packets"), sources * each) << list.out;
    // The running filter shows the same figures in its status, a section a queue.
    Ran status = serve.ctl({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    nlohmann::json shown = nlohmann::json::parse(status.out)["sections"];
    ASSERT_TRUE(shown.contains("queue_42") && shown.contains("queue_43")) << status.out;
    EXPECT_EQ(shown["queue_42"]["judged"].get<uint64_t>() +
                  shown["queue_43"]["judged"].get<uint64_t>(),
              sources * each)
        << status.out;
    EXPECT_EQ(shown["queue_42"]["dropped"].get<uint64_t>() +
                  shown["queue_43"]["dropped"].get<uint64_t>(),
              0u)
        << status.out;
    EXPECT_NE(serve.ctl({"status"}).out.find("queue 43"), std::string::npos);
    EXPECT_EQ(serve.stop(), 0) << serve.err();
    auto figures = serve.figures();
    ASSERT_EQ(figures.size(), 2u) << serve.err();
    EXPECT_GT(figures[42][0], 0u) << serve.err();
    EXPECT_GT(figures[43][0], 0u) << serve.err();
    EXPECT_EQ(figures[42][0] + figures[43][0], sources * each) << serve.err();
    EXPECT_EQ(figures[42][1] + figures[43][1], sources * each) << serve.err();
}

TEST(LiveQueue, SigtermUnderTrafficEndsCleanAndFreesTheQueue)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    ASSERT_TRUE(
        net.iptables(net.b, "-A INPUT -i " + net.b_if + " -p udp -j NFQUEUE --queue-num 44"));
    LiveServe serve(net.b, {"--queue", "44"});
    ASSERT_TRUE(serve.running()) << serve.err();
    ASSERT_EQ(serve.ctl({"add", "action=count", "log", "proto=udp"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);

    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending.load())
            send_udp(net, "10.77.0.1", 5001, 200);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = serve.stop();
    sending.store(false);
    sender.join();
    EXPECT_EQ(status, 0) << serve.err();
    EXPECT_EQ(serve.err().find("left behind"), std::string::npos) << serve.err();
    EXPECT_GT(serve.figures()[44][0], 0u) << serve.err();

    LiveServe again(net.b, {"--queue", "44"});
    EXPECT_TRUE(again.running()) << "the queue was not released: " << again.err();
    EXPECT_EQ(again.stop(), 0) << again.err();
}

TEST(LiveQueue, MalformedPacketIsDroppedAndJudgingGoesOn)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    // Sent from a's own stack: the receiving side would discard a header
    // length under 5 before any hook.
    ASSERT_TRUE(net.iptables(net.a, "-A OUTPUT -o kva -j NFQUEUE --queue-num 45"));
    LiveServe serve(net.a, {"--queue", "45"});
    ASSERT_TRUE(serve.running()) << serve.err();
    ASSERT_EQ(serve.ctl({"start"}).status, 0);

    // A header length under 5, which newer kernels refuse to send (EINVAL),
    // and a version other than 4, which they send as it is.
    int raw = socket_in(net.a, SOCK_RAW, IPPROTO_RAW);
    uint64_t sent = 0;
    for (uint8_t first : {uint8_t{0x44}, uint8_t{0x55}}) {
        uint8_t packet[28] = {first, 0, 0,  28, 0, 0, 0,  0,  64, 17,
                              0,     0, 10, 77, 0, 1, 10, 77, 0,  2};
        sockaddr_in to = address("10.77.0.2", 0);
        if (::sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof packet))
            ++sent;
        else
            EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    }
    ::close(raw);
    ASSERT_GE(sent, 1u);
    // A good packet after it still passes.
    EXPECT_TRUE(ping(net, 8, 2000));

    EXPECT_EQ(serve.stop(), 0) << serve.err();
    auto figures = serve.figures();
    ASSERT_EQ(figures.count(45), 1u) << serve.err();
    EXPECT_EQ(figures[45][3], sent) << serve.err();
    EXPECT_EQ(figures[45][2], sent) << serve.err();
    EXPECT_GE(figures[45][1], 1u) << serve.err();
}

TEST(LiveQueue, BindFailuresAreOneLineAndStatusOne)
{
    SKIP_UNLESS_LIVE();
    LiveNet net;
    ASSERT_TRUE(net.made);
    LiveServe holder(net.b, {"--queue", "46-47"});
    ASSERT_TRUE(holder.running()) << holder.err();
    LiveServe second(net.b, {"--queue", "47"});
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.status(), 1);
    EXPECT_EQ(second.err(), "korvel serve: cannot bind queue 47: another process holds it\n");

    TempDir nobody;
    ASSERT_EQ(::chown(nobody.path.c_str(), 65534, 65534), 0);
    Ran unprivileged = korvel_as_nobody(net.b, nobody.path / "root");
    EXPECT_EQ(unprivileged.status, 1);
    EXPECT_EQ(unprivileged.err, "korvel serve: cannot bind queue 48: binding a queue needs "
                                "CAP_NET_ADMIN (run as root)\n");
    EXPECT_EQ(holder.stop(), 0) << holder.err();
}

}  // namespace
