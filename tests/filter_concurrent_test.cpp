// The verdict on several emulated processors at once: counters shared by
// every walk stay exact totals, and a count rule's flag word replaced in
// the middle of other walks leaves a consistent outcome.
#include "filter_test_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace {

using namespace filter_test;

constexpr int WALKERS = 4;
constexpr int PACKETS = 20000;  // per walker
constexpr int BATCH = 64;       // walks per stay at DISPATCH_LEVEL

struct RawPacket {
    Packet p;
    unsigned recv_if, send_if;
};

// Runs every walker over its share of the packets and returns how many
// walks ended in each verdict.
std::array<uint64_t, 2> run_walkers(const std::vector<RawPacket>& packets)
{
    platform::set_processor_count(std::max<unsigned>(WALKERS + 1, 2));
    std::atomic<uint64_t> outcome[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WALKERS; w++) {
        threads.emplace_back([&, w] {
            std::vector<RawPacket> mine = packets;  // private, writable copies
            uint64_t local[2] = {0, 0};
            for (int done = 0; done < PACKETS; done += BATCH) {
                platform::run_at_irql(DISPATCH_LEVEL, [&] {
                    for (int i = done; i < done + BATCH && i < PACKETS; i++) {
                        RawPacket& r = mine[(size_t)(i + w) % mine.size()];
                        PF_FORWARD_ACTION v = filter_packet(r.p.header.data(), r.p.transport.data(),
                                                            (unsigned)r.p.transport.size(),
                                                            r.recv_if, r.send_if, 0, 0);
                        local[v == PF_DROP]++;
                    }
                });
            }
            outcome[0] += local[0];
            outcome[1] += local[1];
        });
    }
    for (std::thread& t : threads)
        t.join();
    return {outcome[0].load(), outcome[1].load()};
}

RuleRecord with_protocol(RuleRecord r, uint8_t protocol)
{
    r.protocol = protocol;
    return r;
}

using VerdictConcurrent = Rules;

TEST_F(VerdictConcurrent, SharedCountersStayExact)
{
    const uint32_t a = addr(10, 0, 0, 5), b = addr(10, 0, 0, 9);
    add(with_protocol(rule(100, ACTION_COUNT), 17));
    add(rule(200, ACTION_COUNT));
    add(with_protocol(rule(300, ACTION_DENY), 6));
    add(rule(400, ACTION_ACCEPT));
    // Even walks send UDP of 100 bytes, odd ones TCP of 1000.
    const std::vector<RawPacket> packets = {
        {udp(a, 1, b, 2, 100), 2, INBOUND},
        {tcp(a, 1, b, 2, TCPFLAG_ACK, {}, {}, 1000), 2, 3},
    };
    auto outcome = run_walkers(packets);

    const uint64_t total = (uint64_t)WALKERS * PACKETS, half = total / 2;
    EXPECT_EQ(outcome[0], half);
    EXPECT_EQ(outcome[1], half);
    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].packet_count, half);
    EXPECT_EQ(s[0].byte_count, half * 100);
    EXPECT_EQ(s[1].packet_count, total);
    EXPECT_EQ(s[1].byte_count, half * 100 + half * 1000);
    EXPECT_EQ(s[2].packet_count, 0u);
    EXPECT_EQ(s[3].packet_count, half);
    EXPECT_EQ(s[3].byte_count, half * 100);
}

// Walks that still read the old flag word while another walk replaces it
// may count a few packets past the limit; still every packet is either
// counted by both rules and forwarded, or counted by neither and dropped.
TEST_F(VerdictConcurrent, ByteLimitReplacementUnderLoad)
{
    const uint32_t a = addr(10, 0, 0, 5), b = addr(10, 0, 0, 9);
    RuleRecord limited = rule(100, ACTION_COUNT | RF_IN | RF_SRC_RANGE);
    limited.byte_limit = 50000;
    set_ports(limited, {1, 9}, {});
    add(limited);
    add(rule(200, ACTION_ACCEPT));
    const std::vector<RawPacket> packets = {{udp(a, 1, b, 2, 100), 2, INBOUND}};
    auto outcome = run_walkers(packets);

    std::vector<RuleRecord> s = stored();
    EXPECT_EQ(s[0].flags, 3u);
    EXPECT_EQ(s[0].packet_count, s[1].packet_count);
    EXPECT_EQ(outcome[0], s[1].packet_count);
    EXPECT_EQ(outcome[0] + outcome[1], (uint64_t)WALKERS * PACKETS);
    EXPECT_GT(s[0].byte_count, limited.byte_limit);
    // Each walker can be at most one packet behind the replacement.
    EXPECT_LE(s[0].byte_count, limited.byte_limit + 100 * (1 + WALKERS));
}

}  // namespace
