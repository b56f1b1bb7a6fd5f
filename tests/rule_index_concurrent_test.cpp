// The indexed verdict on several emulated processors while a control thread
// keeps changing a list long enough to be indexed: appends into the index's
// tail, inserts and deletes that rebuild it, zeroes, and pool faults that
// leave no index for a while. Walks must never read a freed index or rule
// (AddressSanitizer, ThreadSanitizer), and the rules that never change must
// give every packet the verdict and the counts that they always give.
#include "filter_test_support.h"

#include "rules/rule_index.h"

#include <atomic>
#include <random>

namespace {

using namespace filter_test;

constexpr int WALKERS = 4;
constexpr int PACKETS = 8192;  // per walker at least, a multiple of BATCH
constexpr int CHANGES = 200;   // the walkers go on until the writer has made them
constexpr int BATCH = 32;      // walks per stay at DISPATCH_LEVEL

struct RawPacket {
    Packet p;
    unsigned recv_if, send_if;
};

// Zeroing a rule logs, so the log service runs.
using IndexConcurrent = LoggedRules;

// Rules that no packet of the walkers matches: the churn.
RuleRecord churn_rule(std::mt19937& gen, uint16_t number)
{
    RuleRecord r = rule(number, gen() % 2 ? ACTION_DENY : ACTION_ACCEPT);
    r.protocol = (uint8_t)(gen() % 2 ? 6 : 17);
    r.src_addr = addr(172, 16, (int)(gen() % 256), (int)(gen() % 256));
    r.src_mask = addr(255, 255, 255, gen() % 2 ? 255 : 0);
    set_ports(r, {}, {(uint16_t)(gen() % 65536)});
    return r;
}

TEST_F(IndexConcurrent, WalksStayExactWhileTheIndexIsRebuilt)
{
    const uint32_t a = addr(10, 0, 0, 5), b = addr(10, 0, 0, 1), c = addr(10, 0, 0, 2);
    std::mt19937 gen(12);
    add(rule(10, ACTION_COUNT));  // every packet
    for (uint16_t n = 20; n < 2000; n += 10)
        add(churn_rule(gen, n));
    RuleRecord deny = rule(30000, ACTION_DENY);
    deny.protocol = 17;
    deny.dst_addr = b;
    deny.dst_mask = addr(255, 255, 255, 255);
    add(deny);
    RuleRecord accept = rule(30010, ACTION_ACCEPT);
    accept.protocol = 6;
    set_ports(accept, {}, {80});
    add(accept);
    ASSERT_NE(rules_index_bytes(), 0u);

    platform::set_processor_count(WALKERS + 2);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0};
    std::atomic<uint64_t> judged{0};
    std::vector<std::thread> walkers;
    for (int w = 0; w < WALKERS; w++) {
        walkers.emplace_back([&, w] {
            // UDP to b is dropped, TCP to c port 80 accepted; both counted
            // by rule 10 first.
            std::vector<RawPacket> mine = {{udp(a, 1, b, 53, 100), 2, INBOUND},
                                           {tcp(a, 1, c, 80, TCPFLAG_ACK, {}, {}, 1000), 2, 3}};
            int done = 0;
            for (; done < PACKETS || !stop.load(); done += BATCH) {
                platform::run_at_irql(DISPATCH_LEVEL, [&] {
                    for (int i = done; i < done + BATCH; i++) {
                        RawPacket& r = mine[(size_t)(i + w) % 2];
                        PF_FORWARD_ACTION v = filter_packet(r.p.header.data(), r.p.transport.data(),
                                                            (unsigned)r.p.transport.size(),
                                                            r.recv_if, r.send_if, 0, 0);
                        if (v != ((i + w) % 2 == 0 ? PF_DROP : PF_FORWARD))
                            wrong++;
                    }
                });
            }
            judged += (uint64_t)done;
        });
    }

    std::thread writer([&] {
        std::mt19937 wgen(34);
        for (int changes = 0; changes < CHANGES; changes++) {
            uint32_t op = wgen() % 100;
            if (op < 40) {
                RuleRecord r = churn_rule(wgen, (uint16_t)(2000 + wgen() % 20000));
                rule_add(&r);  // in the middle: a rebuild
            } else if (op < 70) {
                RuleRecord r = churn_rule(wgen, 0);
                r.number = 0;
                // Numbered behind the tail: into the index's tail, until a
                // number above 30010 would wrap; then rule_delete trims.
                rule_add(&r);
            } else if (op < 95) {
                rule_delete(2000 + wgen() % 20000);
                rule_delete(30010 + 100 * (1 + wgen() % 50));
            } else if (op < 98) {
                rules_zero(20 + 10 * (wgen() % 100));
            } else {
                // A rebuild that the pool refuses: the walks follow the list.
                platform::pool_fail_tag(RULE_INDEX_POOL_TAG);
                RuleRecord r = churn_rule(wgen, (uint16_t)(2000 + wgen() % 20000));
                rule_add(&r);
                platform::pool_fail_tag(0);
            }
        }
        stop = true;
    });

    writer.join();
    for (std::thread& t : walkers)
        t.join();

    EXPECT_EQ(wrong.load(), 0u);
    std::vector<RuleRecord> s = stored();
    ASSERT_FALSE(s.empty());
    const uint64_t total = judged.load();
    EXPECT_EQ(s[0].number, 10);
    EXPECT_EQ(s[0].packet_count, total);
    EXPECT_EQ(s[0].byte_count, total / 2 * 100 + total / 2 * 1000);
}

}  // namespace
