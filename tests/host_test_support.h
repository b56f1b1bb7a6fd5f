// host_test_support.h: the korvel program run as users run it, a serving
// host in a directory of its own, raw socket frames, and small packets and
// captures made on the spot.
#pragma once

#include "host/client.h"
#include "host/wire.h"
#include "include/korvel.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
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
    std::vector<uint8_t> frame(WIRE_PACKET_HEADER);
    wire_put_u32(frame.data(), recv_if);
    wire_put_u32(frame.data() + 4, send_if);
    wire_put_u32(frame.data() + 8, static_cast<uint32_t>(packet.size()));
    wire_put_u64(frame.data() + 12, time);
    frame.insert(frame.end(), packet.begin(), packet.end());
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

// --- Packets -------------------------------------------------------------------

inline uint32_t address(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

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
    size_t transport = spec.protocol == 6 ? 20 : 8;
    size_t total = 20 + transport + spec.payload;
    std::vector<uint8_t> p(total, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = spec.protocol;
    uint32_t s = address(spec.src);
    uint32_t d = address(spec.dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    uint8_t* t = &p[20];
    if (spec.protocol == 1) {
        t[0] = spec.icmp_type;
        return p;
    }
    t[0] = static_cast<uint8_t>(spec.sport >> 8);
    t[1] = static_cast<uint8_t>(spec.sport);
    t[2] = static_cast<uint8_t>(spec.dport >> 8);
    t[3] = static_cast<uint8_t>(spec.dport);
    if (spec.protocol == 6) {
        t[12] = 0x50;
        t[13] = spec.tcp_flags;
    }
    return p;
}

// --- Captures ------------------------------------------------------------------

struct CapturePacket {
    std::vector<uint8_t> bytes;
    int64_t seconds = 1078668309;  // 2004-03-07 14:05:09 UTC
    uint32_t nanoseconds = 0;
};

inline void write_pcap(const fs::path& path, int link_type,
                       const std::vector<CapturePacket>& packets)
{
    pcap_t* dead = pcap_open_dead_with_tstamp_precision(link_type, 262144,
                                                        PCAP_TSTAMP_PRECISION_NANO);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const CapturePacket& p : packets) {
        pcap_pkthdr header{};
        header.ts.tv_sec = p.seconds;
        header.ts.tv_usec = p.nanoseconds;
        header.caplen = static_cast<bpf_u_int32>(p.bytes.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, p.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// pcapng by hand (libpcap writes pcap only): one section, one interface
// with microsecond times, enhanced packet blocks.
inline void write_pcapng(const fs::path& path, uint16_t link_type,
                         const std::vector<CapturePacket>& packets)
{
    std::vector<uint8_t> out;
    // clang-format off
    auto u32 = [&](uint32_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v),
                                            reinterpret_cast<uint8_t*>(&v) + 4); };
    auto u16 = [&](uint16_t v) { out.insert(out.end(), reinterpret_cast<uint8_t*>(&v),
                                            reinterpret_cast<uint8_t*>(&v) + 2); };
    u32(0x0A0D0D0A); u32(28); u32(0x1A2B3C4D); u16(1); u16(0);
    u32(0xFFFFFFFF); u32(0xFFFFFFFF); u32(28);
    u32(1); u32(20); u16(link_type); u16(0); u32(262144); u32(20);
    // clang-format on
    for (const CapturePacket& p : packets) {
        uint32_t padded = static_cast<uint32_t>((p.bytes.size() + 3) & ~size_t{3});
        uint32_t length = 32 + padded;
        uint64_t micros = static_cast<uint64_t>(p.seconds) * 1000000u + p.nanoseconds / 1000u;
        // clang-format off
        u32(6); u32(length); u32(0);
        u32(static_cast<uint32_t>(micros >> 32)); u32(static_cast<uint32_t>(micros));
        u32(static_cast<uint32_t>(p.bytes.size())); u32(static_cast<uint32_t>(p.bytes.size()));
        // clang-format on
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        out.insert(out.end(), padded - p.bytes.size(), 0);
        u32(length);
    }
    write_text(path, std::string(out.begin(), out.end()));
}

// A link-layer header followed by the payload, in one allocation.
inline std::vector<uint8_t> framed(const uint8_t* header, size_t length,
                                   const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> f(length + payload.size());
    std::memcpy(f.data(), header, length);
    if (!payload.empty())
        std::memcpy(f.data() + length, payload.data(), payload.size());
    return f;
}

inline std::vector<uint8_t> ethernet_frame(uint16_t ethertype, const std::vector<uint8_t>& payload,
                                           bool vlan = false)
{
    uint8_t h[18] = {0x00, 0x0c, 0x29, 0x4b, 0x7e, 0x01, 0x00, 0x50,
                     0x56, 0xc0, 0x00, 0x01, 0x81, 0x00, 0x00, 0x05};
    size_t length = vlan ? 18 : 14;
    h[length - 2] = static_cast<uint8_t>(ethertype >> 8);
    h[length - 1] = static_cast<uint8_t>(ethertype);
    return framed(h, length, payload);
}

inline std::vector<uint8_t> sll_frame(uint16_t packet_type, uint16_t protocol,
                                      const std::vector<uint8_t>& payload)
{
    // clang-format off
    const uint8_t h[16] = {static_cast<uint8_t>(packet_type >> 8),
                           static_cast<uint8_t>(packet_type), 0x00, 0x01, 0x00, 0x06,
                           0x00, 0x0c, 0x29, 0x4b, 0x7e, 0x01, 0x00, 0x00,
                           static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
    // clang-format on
    return framed(h, sizeof h, payload);
}

inline std::vector<uint8_t> sll2_frame(uint16_t protocol, uint32_t interface_index,
                                       uint8_t packet_type, const std::vector<uint8_t>& payload)
{
    // clang-format off
    const uint8_t h[20] = {static_cast<uint8_t>(protocol >> 8),
                           static_cast<uint8_t>(protocol),
                           0x00, 0x00,
                           static_cast<uint8_t>(interface_index >> 24),
                           static_cast<uint8_t>(interface_index >> 16),
                           static_cast<uint8_t>(interface_index >> 8),
                           static_cast<uint8_t>(interface_index),
                           0x00, 0x01, packet_type, 0x06,
                           0x00, 0x0c, 0x29, 0x4b, 0x7e, 0x01, 0x00, 0x00};
    // clang-format on
    return framed(h, sizeof h, payload);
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
