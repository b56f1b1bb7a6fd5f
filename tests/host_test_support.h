// host_test_support.h: the korvel program run as users run it, a serving
// host in a directory of its own, raw socket frames, and small packets and
// captures made on the spot.
#pragma once

#include "host/client.h"
#include "host/wire.h"
#include "include/korvel.h"
#include "tests/support/packet_builder.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace host_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char pattern[] = "/tmp/korvel-host-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Spawns korvel with its output in files; the time zone is the test's
// unless given.
inline pid_t spawn_korvel(const std::vector<std::string>& args, const fs::path& out,
                          const fs::path& err, const std::string& cwd = "",
                          const std::string& tz = "UTC")
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0)
            env.push_back(*e);
    env.push_back("TZ=" + tz);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{KORVEL_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    return pid;
}

// Waits for the process, killing it after the time limit.
inline int wait_korvel(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "korvel did not end in time";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline Ran korvel(const std::vector<std::string>& args, const std::string& cwd = "",
                  const std::string& tz = "UTC")
{
    TempDir io;
    Ran ran;
    pid_t pid = spawn_korvel(args, io.path / "out", io.path / "err", cwd, tz);
    ran.status = wait_korvel(pid);
    ran.out = read_text(io.path / "out");
    ran.err = read_text(io.path / "err");
    return ran;
}

// `korvel serve` on a root of its own, ready once both sockets exist.
class Serve {
public:
    TempDir dir;
    fs::path root;

    explicit Serve(const std::vector<std::string>& extra = {}, const std::string& tz = "UTC")
    {
        root = dir.path / "root";
        std::vector<std::string> args{"serve", "--root", root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = spawn_korvel(args, dir.path / "serve.out", dir.path / "serve.err", "", tz);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(fs::exists(ipstack_path()) && fs::exists(device_path()))) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "serve ended at start: " << stderr_text();
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "serve did not get ready";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ~Serve()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    Serve(const Serve&) = delete;
    Serve& operator=(const Serve&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string root_text() const { return root.string(); }
    fs::path ipstack_path() const { return root / "ipstack"; }
    fs::path device_path() const { return root / "dosdevices" / "kor_vel"; }
    fs::path logs() const { return root / "SystemRoot" / "security" / "logs"; }
    std::string stderr_text() const { return read_text(dir.path / "serve.err"); }

    // SIGTERM and the exit status.
    int stop(int signal = SIGTERM)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, signal);
        int status = wait_korvel(pid_);
        pid_ = -1;
        return status;
    }

    Ran ctl(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"ctl", "--root", root.string()};
        all.insert(all.end(), args.begin(), args.end());
        return korvel(all);
    }

    Ran inject(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"inject", "--root", root.string()};
        all.insert(all.end(), args.begin(), args.end());
        return korvel(all);
    }

    // Every line of every day file, in file name order.
    std::vector<std::string> log_lines() const
    {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(logs(), ignored))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const fs::path& f : files)
            for (std::string& line : lines_of(read_text(f)))
                lines.push_back(line);
        return lines;
    }

private:
    pid_t pid_ = -1;
};

// A socket with a receive time-out, so that a host that never answers
// fails the test instead of hanging it.
inline int connect_to(const fs::path& path)
{
    std::string why;
    int fd = client_connect(path.string(), &why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) {
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

// True when the host closed the connection without sending a byte.
inline bool closed_silently(int fd)
{
    uint8_t byte;
    ssize_t n;
    do
        n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    // A host that closes with our bytes still unread resets the stream.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline void put_frame_u32(std::vector<uint8_t>* frame, uint32_t value)
{
    uint8_t bytes[4];
    wire_put_u32(bytes, value);
    frame->insert(frame->end(), bytes, bytes + 4);
}

inline std::vector<uint8_t> request_frame(uint32_t code, const std::vector<uint8_t>& in,
                                          uint32_t out_length)
{
    std::vector<uint8_t> frame;
    put_frame_u32(&frame, code);
    put_frame_u32(&frame, static_cast<uint32_t>(in.size()));
    put_frame_u32(&frame, out_length);
    frame.insert(frame.end(), in.begin(), in.end());
    return frame;
}

inline std::vector<uint8_t> packet_frame(uint32_t recv_if, uint32_t send_if,
                                         const std::vector<uint8_t>& packet, uint64_t time = 0)
{
    std::vector<uint8_t> frame(WIRE_PACKET_HEADER + packet.size());
    wire_put_packet_frame(frame.data(), recv_if, send_if, time, packet.data(),
                          static_cast<uint32_t>(packet.size()));
    return frame;
}

inline bool send_bytes(int fd, const std::vector<uint8_t>& bytes)
{
    return wire_write(fd, bytes.data(), bytes.size());
}

// A device connection opened with this access; -1 when the open failed.
inline int open_device(const fs::path& path, uint32_t access, uint32_t* status = nullptr)
{
    int fd = connect_to(path);
    if (fd < 0)
        return -1;
    uint32_t s = 0xFFFFFFFF;
    std::string why;
    bool answered = client_open(fd, access, &s, &why);
    EXPECT_TRUE(answered) << why;
    if (status != nullptr)
        *status = s;
    if (!answered || s != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline DeviceReply request(int fd, uint32_t code, const std::vector<uint8_t>& in = {},
                           uint32_t out_length = 0)
{
    DeviceReply reply;
    std::string why;
    EXPECT_TRUE(client_request(fd, code, in.data(), static_cast<uint32_t>(in.size()), out_length,
                               &reply, &why))
        << why;
    return reply;
}

inline std::vector<uint8_t> record_bytes(const RuleRecord& record)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

inline std::vector<uint8_t> number_bytes(uint32_t number)
{
    std::vector<uint8_t> bytes(4);
    wire_put_u32(bytes.data(), number);
    return bytes;
}

// --- Packets and captures ------------------------------------------------------

using packet_builder::address;
using packet_builder::CapturePacket;
using packet_builder::ethernet_frame;
using packet_builder::sll2_frame;
using packet_builder::sll_frame;
using packet_builder::write_pcap;
using packet_builder::write_pcapng;

struct PacketSpec {
    uint8_t protocol = 17;  // UDP
    const char* src = "10.0.0.1";
    const char* dst = "10.0.0.2";
    uint16_t sport = 1025;
    uint16_t dport = 53;
    uint8_t tcp_flags = 0x10;  // ACK
    uint8_t icmp_type = 8;
    size_t payload = 0;
};

// An IPv4 packet with a UDP, TCP or ICMP header and zero payload bytes.
inline std::vector<uint8_t> ipv4_packet(const PacketSpec& spec)
{
    using namespace packet_builder;
    Bytes transport = spec.protocol == 1 ? icmp_header(spec.icmp_type)
                      : spec.protocol == 6
                          ? tcp_header(
                                {.sport = spec.sport, .dport = spec.dport, .flags = spec.tcp_flags})
                          : udp_header(spec.sport, spec.dport);
    transport.resize(transport.size() + spec.payload, 0);
    Ipv4 ip{.protocol = spec.protocol, .src = address(spec.src), .dst = address(spec.dst)};
    return join(ipv4_header(ip, transport.size()), transport);
}

struct ReadPacket {
    std::vector<uint8_t> bytes;
    int64_t seconds;
    uint32_t nanoseconds;
};

inline std::vector<ReadPacket> read_capture(const fs::path& path, int* link_type)
{
    char error[PCAP_ERRBUF_SIZE];
    std::vector<ReadPacket> packets;
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO,
                                                        error);
    EXPECT_NE(p, nullptr) << error;
    if (p == nullptr)
        return packets;
    *link_type = pcap_datalink(p);
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(p, &header, &bytes) == 1)
        packets.push_back(ReadPacket{std::vector<uint8_t>(bytes, bytes + header->caplen),
                                     header->ts.tv_sec, static_cast<uint32_t>(header->ts.tv_usec)});
    pcap_close(p);
    return packets;
}

}  // namespace host_test
