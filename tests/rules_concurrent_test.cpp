// The rule-list guard under load: packet walks at DISPATCH_LEVEL on every
// emulated processor while other threads add, delete, zero, list and flush.
// A freed rule met by a walk shows as a use after free (the pool poisons
// what it frees); a lost or torn count shows in the one rule that stays.
#include "filter/filter.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rule_atomic.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "tests/support/packet_builder.h"
#include "tests/support/system_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t COUNT_RULE = 1000;
constexpr uint8_t IP_PROTOCOL_UDP = 17;

size_t rule_blocks()
{
    size_t n = 0;
    for (const auto& block : platform::pool_outstanding())
        if (block.tag == RULE_POOL_TAG)
            n++;
    return n;
}

RuleRecord make_rule(uint16_t number, uint32_t flags)
{
    RuleRecord r;
    std::memset(&r, 0, sizeof r);
    r.number = number;
    r.flags = flags;
    return r;
}

void add(const RuleRecord& rule)
{
    RuleRecord r = rule;
    ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
}

// Rules for the threads that change the list. Below the count rule none of
// them decides a packet or skips past it; above it anything goes.
RuleRecord churn_rule(std::mt19937& rng)
{
    static const uint16_t below[] = {300, 700};
    static const uint16_t above[] = {1300, 1700, 2300};
    switch (rng() % 7) {
    case 0: return make_rule(below[rng() % 2], ACTION_COUNT);
    case 1: {
        RuleRecord r = make_rule(below[rng() % 2], ACTION_DENY);
        r.protocol = 99;  // never matches the walkers' packets
        return r;
    }
    case 2: {
        RuleRecord r = make_rule(700, ACTION_SKIPTO);
        r.skipto = COUNT_RULE;
        return r;
    }
    case 3: return make_rule(above[rng() % 3], ACTION_DENY);
    case 4: return make_rule(above[rng() % 3], ACTION_ACCEPT);
    case 5: {
        // Soon over its limit: the verdict replaces its flag word.
        RuleRecord r = make_rule(above[rng() % 3], ACTION_COUNT | RF_SRC_RANGE);
        r.byte_limit = 1;
        return r;
    }
    default: return make_rule(above[rng() % 3], ACTION_COUNT);
    }
}

ULONG churn_number(std::mt19937& rng)
{
    static const ULONG numbers[] = {300, 700, 1300, 1700, 2300, 70000, 65836};
    return numbers[rng() % 7];
}

struct WalkTotals {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t bad_results = 0;
};

// UDP packets of varying total length, judged in batches at DISPATCH_LEVEL
// until told to stop.
void walk_packets(unsigned seed, const std::atomic<bool>* walking, WalkTotals* totals)
{
    std::mt19937 rng(seed);
    using namespace packet_builder;
    Bytes header = ipv4_header(
        {.protocol = IP_PROTOCOL_UDP, .src = address(10, 0, 0, 5), .dst = address(10, 0, 0, 1)});
    Bytes udp = udp_header(1024, 53, 8);

    while (walking->load()) {
        platform::run_at_irql(DISPATCH_LEVEL, [&] {
            for (unsigned i = 0; i < 16; i++) {
                uint16_t total = (uint16_t)(28 + rng() % 1473);
                set_total_length(header.data(), total);
                PF_FORWARD_ACTION result = filter_packet(header.data(), udp.data(),
                                                         (unsigned)udp.size(), 2,
                                                         INVALID_PF_IF_INDEX, 0, 0);
                if (result != PF_FORWARD && result != PF_DROP)
                    totals->bad_results++;
                totals->packets++;
                totals->bytes += total;
            }
        });
    }
}

struct Plan {
    unsigned processors;
    unsigned walkers;
    unsigned changes;  // per changing thread
};

class RulesConcurrentTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_test_system_root("rules-concurrent", &root_));
        log_start();
        rules_init();
    }

    void TearDown() override
    {
        rules_flush();
        EXPECT_EQ(rule_blocks(), 0u);
        log_stop();
        remove_test_system_root(root_);
    }

    // Walkers run from before the first change until after the last one.
    WalkTotals run(const Plan& plan, bool with_flushes)
    {
        platform::set_processor_count(plan.processors);
        std::atomic<bool> walking{true};
        std::vector<WalkTotals> totals(plan.walkers);
        std::vector<std::thread> walkers;
        for (unsigned w = 0; w < plan.walkers; w++)
            walkers.emplace_back(walk_packets, 1 + w, &walking, &totals[w]);

        std::vector<std::thread> changers;
        for (unsigned t = 0; t < 2; t++) {
            changers.emplace_back([&, t] {
                std::mt19937 rng(100 + t);
                for (unsigned i = 0; i < plan.changes; i++) {
                    RuleRecord r = churn_rule(rng);
                    if (rule_add(&r) != STATUS_SUCCESS)
                        ADD_FAILURE() << "add failed";
                    if (rng() % 2 || rules_count() > 40)
                        rule_delete(churn_number(rng));
                }
            });
        }
        changers.emplace_back([&] {
            std::mt19937 rng(200);
            std::vector<RuleRecord> listed(4);
            for (unsigned i = 0; i < plan.changes; i++) {
                rules_zero(churn_number(rng));
                rules_list(listed.data(), (ULONG)(listed.size() * sizeof(RuleRecord)));
                (void)rules_count();
            }
        });
        if (with_flushes) {
            changers.emplace_back([&] {
                for (unsigned i = 0; i < plan.changes / 4; i++) {
                    rules_flush();
                    add(make_rule(COUNT_RULE, ACTION_COUNT));
                }
            });
        }
        for (auto& t : changers)
            t.join();
        walking.store(false);
        for (auto& t : walkers)
            t.join();

        WalkTotals sum;
        for (const WalkTotals& t : totals) {
            sum.packets += t.packets;
            sum.bytes += t.bytes;
            sum.bad_results += t.bad_results;
        }
        return sum;
    }

    std::filesystem::path root_;
};

// One walk stands on a rule that a delete takes out: the delete must not
// return, nor free the rule, until the walk is over, and the walk still
// finds its way on into the list.
TEST_F(RulesConcurrentTest, DeleteWaitsForTheWalkStandingOnItsRule)
{
    platform::set_processor_count(2);
    add(make_rule(100, ACTION_COUNT));
    add(make_rule(200, ACTION_COUNT));
    add(make_rule(300, ACTION_COUNT));

    std::atomic<int> stage{0};
    std::atomic<bool> deleted{false};
    uint16_t seen_next = 0;
    uint16_t seen_self = 0;
    std::thread walker([&] {
        platform::run_at_irql(DISPATCH_LEVEL, [&] {
            RuleWalk walk;
            const RuleRecord* rule = rule_walk_next(rules_walk_enter(&walk));
            stage.store(1);
            while (stage.load() != 2)
                YieldProcessor();
            seen_self = rule->number;
            seen_next = rule_walk_next(rule)->number;
            rules_walk_exit(&walk);
        });
    });
    while (stage.load() != 1)
        std::this_thread::yield();

    std::thread changer([&] {
        rule_delete(200);
        deleted.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted.load());
    stage.store(2);
    walker.join();
    changer.join();

    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(seen_self, 200);
    EXPECT_EQ(seen_next, 300);
    EXPECT_EQ(rules_count(), 2u);
}

TEST_F(RulesConcurrentTest, FlushWaitsForAWalkOnTheOldList)
{
    platform::set_processor_count(4);
    add(make_rule(100, ACTION_COUNT));
    add(make_rule(200, ACTION_COUNT));

    std::atomic<int> stage{0};
    std::atomic<bool> flushed{false};
    uint16_t seen = 0;
    std::thread walker([&] {
        platform::run_at_irql(DISPATCH_LEVEL, [&] {
            RuleWalk walk;
            const RuleRecord* rule = rules_walk_enter(&walk);
            stage.store(1);
            while (stage.load() != 2)
                YieldProcessor();
            seen = rule_walk_next(rule)->number;
            rules_walk_exit(&walk);
        });
    });
    while (stage.load() != 1)
        std::this_thread::yield();

    std::thread changer([&] {
        rules_flush();
        flushed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(flushed.load());
    stage.store(2);
    walker.join();
    changer.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(seen, 200);
}

// The count rule stays in place through every change around it, so its
// counters must come out as exactly the packets judged and their bytes,
// also when they carry from the low 32 bits into the high ones.
TEST_F(RulesConcurrentTest, CountRuleStaysExactWhileTheListChanges)
{
    struct Case {
        Plan plan;
        uint64_t packets_before;
        uint64_t bytes_before;
    };
    const Case cases[] = {
        {{8, 3, 2000}, 0, 0},  // more processors than walkers
        {{2, 4, 2000}, 0, 0},  // walkers queue for processors
        {{1, 2, 1000}, 0, 0},
        // The first packet carries both: every packet is at least 28 bytes.
        {{4, 3, 2000}, 0xFFFFFFFFull, 0xFFFFFFFFull - 27},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plan.processors << " processors, " << c.plan.walkers
                                        << " walkers, from " << c.packets_before);
        rules_flush();
        RuleRecord start = make_rule(COUNT_RULE, ACTION_COUNT);
        start.packet_count = c.packets_before;
        start.byte_count = c.bytes_before;
        add(start);
        const RuleRecord* count_rule = rule_head;

        WalkTotals totals = run(c.plan, false);

        EXPECT_EQ(totals.bad_results, 0u);
        EXPECT_GT(totals.packets, 0u);
        EXPECT_EQ(counter_read(&count_rule->packet_count), c.packets_before + totals.packets);
        EXPECT_EQ(counter_read(&count_rule->byte_count), c.bytes_before + totals.bytes);
        EXPECT_EQ(flags_load(count_rule), ACTION_COUNT);
    }
}

// With flushes the count rule comes and goes; what matters is that no walk
// ever meets a freed rule and that nothing is left behind.
TEST_F(RulesConcurrentTest, FlushesNeverFreeARuleUnderAWalk)
{
    const Plan plans[] = {
        {4, 3, 2000},
        {2, 4, 2000},
    };
    for (const Plan& plan : plans) {
        SCOPED_TRACE(testing::Message()
                     << plan.processors << " processors, " << plan.walkers << " walkers");
        WalkTotals totals = run(plan, true);
        EXPECT_EQ(totals.bad_results, 0u);
        EXPECT_GT(totals.packets, 0u);
        rules_flush();
        EXPECT_EQ(rule_blocks(), 0u);
    }
}

}  // namespace
