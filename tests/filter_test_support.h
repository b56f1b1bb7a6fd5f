// filter_test_support.h: packets, rules and a log directory for the
// verdict's tests.
#pragma once

#include "filter/filter.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rule_atomic.h"
#include "rules/rules.h"
#include "tests/support/packet_builder.h"
#include "tests/support/system_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace filter_test {

using Bytes = std::vector<uint8_t>;

inline constexpr unsigned INBOUND = INVALID_PF_IF_INDEX;  // the send index of an incoming packet

using packet_builder::address;

// An address as its four bytes stand in the header, read as the record
// stores it.
inline uint32_t addr(int a, int b, int c, int d)
{
    return address((unsigned)a, (unsigned)b, (unsigned)c, (unsigned)d);
}

struct Packet {
    Bytes header;     // the IP header, options included
    Bytes transport;  // the bytes after it

    // Cut the transport bytes to n, as a short capture would.
    Packet cut(size_t n) const
    {
        Packet p = *this;
        p.transport.resize(n);
        return p;
    }
};

inline Bytes ip_header(uint8_t protocol, uint32_t src, uint32_t dst, uint16_t total_length,
                       const Bytes& options = {})
{
    return packet_builder::ipv4_header({.protocol = protocol,
                                        .src = src,
                                        .dst = dst,
                                        .options = options,
                                        .total_length = total_length});
}

// Total length from the real sizes unless given.
inline Packet ipv4(uint8_t protocol, uint32_t src, uint32_t dst, Bytes transport,
                   int total_length = -1, const Bytes& ip_options = {})
{
    packet_builder::Ipv4 ip{.protocol = protocol,
                            .src = src,
                            .dst = dst,
                            .options = ip_options,
                            .total_length = total_length};
    return Packet{packet_builder::ipv4_header(ip, transport.size()), std::move(transport)};
}

inline Packet tcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                  uint8_t flags = TCPFLAG_ACK, const Bytes& options = {},
                  const Bytes& ip_options = {}, int total_length = -1)
{
    Bytes t = packet_builder::tcp_header(
        {.sport = sport, .dport = dport, .flags = flags, .options = options});
    return ipv4(6, src, dst, std::move(t), total_length, ip_options);
}

inline Packet udp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, int total_length = -1,
                  const Bytes& ip_options = {})
{
    return ipv4(17, src, dst, packet_builder::udp_header(sport, dport, 8), total_length,
                ip_options);
}

inline Packet icmp(uint32_t src, uint32_t dst, uint8_t type, uint8_t code = 0,
                   int total_length = -1)
{
    return ipv4(1, src, dst, packet_builder::icmp_header(type, code), total_length);
}

inline Packet other(uint8_t protocol, uint32_t src, uint32_t dst, int total_length = -1)
{
    return ipv4(protocol, src, dst, Bytes(24, 0xEE), total_length);
}

// Runs the verdict at DISPATCH_LEVEL, as the IP Filter Driver does, on
// copies of exactly the packet's size so that any read past either part is
// caught by AddressSanitizer.
inline PF_FORWARD_ACTION verdict(const Packet& p, unsigned recv_if, unsigned send_if)
{
    std::unique_ptr<uint8_t[]> header(new uint8_t[p.header.size()]);
    std::unique_ptr<uint8_t[]> transport(p.transport.empty() ? nullptr
                                                             : new uint8_t[p.transport.size()]);
    std::memcpy(header.get(), p.header.data(), p.header.size());
    if (!p.transport.empty())
        std::memcpy(transport.get(), p.transport.data(), p.transport.size());
    PF_FORWARD_ACTION result = PF_PASS;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        result = filter_packet(header.get(), transport.get(), (unsigned)p.transport.size(), recv_if,
                               send_if, 0, 0);
    });
    return result;
}

inline RuleRecord rule(uint16_t number, uint32_t flags)
{
    RuleRecord r;
    std::memset(&r, 0, sizeof(r));
    r.number = number;
    r.flags = flags;
    return r;
}

inline void set_ports(RuleRecord& r, const std::vector<uint16_t>& src,
                      const std::vector<uint16_t>& dst)
{
    size_t i = 0;
    for (uint16_t p : src)
        r.ports[i++] = p;
    for (uint16_t p : dst)
        r.ports[i++] = p;
    r.port_counts = (uint8_t)(src.size() | (dst.size() << 4));
}

inline void add(RuleRecord r)
{
    ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
}

// The stored rules in list order, as the list command copies them.
inline std::vector<RuleRecord> stored()
{
    std::vector<RuleRecord> out(rules_count());
    if (!out.empty())
        rules_list(out.data(), (ULONG)(out.size() * sizeof(RuleRecord)));
    return out;
}

// A rule list of its own for each test.
class Rules : public testing::Test {
protected:
    void SetUp() override { rules_init(); }
    void TearDown() override { rules_flush(); }
};

// A system root whose day file the log writer fills, at a fixed date.
class LoggedRules : public Rules {
protected:
    void SetUp() override
    {
        Rules::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_test_system_root("filter-test", &root_));
        platform::clock_set(platform::ticks_from_local(2004, 3, 7, 12, 0, 0));
        ASSERT_EQ(log_start(), STATUS_SUCCESS);
        started_ = true;
    }

    void TearDown() override
    {
        if (started_)
            log_stop();
        Rules::TearDown();
        remove_test_system_root(root_);
    }

    // The messages of the day file's log lines, without number and stamp.
    std::vector<std::string> messages() const
    {
        std::ifstream in(root_ / "security" / "logs" / "korvel20040307.log", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::vector<std::string> out;
        std::string contents = all.str();
        size_t at = 0;
        for (size_t end; (end = contents.find("\r\n", at)) != std::string::npos; at = end + 2) {
            std::string line = contents.substr(at, end - at);
            size_t tab = line.find('\t');
            if (tab == 34)
                out.push_back(line.substr(tab + 1));
        }
        return out;
    }

    // Everything the verdict has queued so far, in file order. A marker
    // queued behind it shows when the writer thread has written it all;
    // then the service stops, so that nothing more can arrive.
    std::vector<std::string> logged()
    {
        platform::run_at_irql(DISPATCH_LEVEL, [] { log_message("-- marker --"); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> out;
        while ((out = messages()).empty() || out.back() != "-- marker --") {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the writer thread did not write the marker";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        log_stop();
        started_ = false;
        if (!out.empty() && out.back() == "-- marker --")
            out.pop_back();
        return out;
    }

    std::filesystem::path root_;
    bool started_ = false;
};

// Seeded choices for the randomized cases, so that a failure repeats.
struct Random {
    std::mt19937 gen;
    explicit Random(uint32_t seed) : gen(seed) {}
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen); }
    bool chance(int percent) { return below(100) < (uint32_t)percent; }
    template <typename T>
    T pick(std::initializer_list<T> values)
    {
        return *(values.begin() + below((uint32_t)values.size()));
    }
};

}  // namespace filter_test
