// The listing's reading of the driver's copies, against the real rule list:
// a copy ends at the first record whose link is 0, a cut copy is taken again
// in a larger buffer, and what cannot be settled is an error.
#include "filter_test_support.h"
#include "host/rule_listing.h"
#include "host/wire.h"

#include <functional>

namespace {

using namespace filter_test;

using Listing = Rules;

struct Device {
    std::function<void()> before_count = [] {};
    std::function<void()> before_list = [] {};
    unsigned lists = 0;

    RuleListResult take(uint32_t max_bytes, std::vector<RuleRecord>* records, uint32_t* seen)
    {
        auto count = [&](uint32_t* n) {
            before_count();
            *n = rules_count();
            return true;
        };
        auto list = [&](uint32_t length, std::vector<uint8_t>* bytes) {
            before_list();
            ++lists;
            // Zero-filled first, as the driver's dispatch does.
            bytes->assign(length, 0);
            rules_list(bytes->data(), length);
            return true;
        };
        return rule_list_take(count, list, max_bytes, records, seen);
    }
};

std::vector<uint16_t> numbers_of(const std::vector<RuleRecord>& records)
{
    std::vector<uint16_t> numbers;
    for (const RuleRecord& r : records)
        numbers.push_back(r.number);
    return numbers;
}

TEST_F(Listing, TheCopyEndsAtTheRecordWithoutALink)
{
    Device device;
    std::vector<RuleRecord> records;
    uint32_t seen;
    ASSERT_EQ(device.take(WIRE_MAX_BUFFER, &records, &seen), RuleListResult::listed);
    EXPECT_TRUE(records.empty());

    for (uint16_t n : {100, 200, 300})
        add(rule(n, ACTION_ACCEPT));
    ASSERT_EQ(device.take(WIRE_MAX_BUFFER, &records, &seen), RuleListResult::listed);
    EXPECT_EQ(numbers_of(records), (std::vector<uint16_t>{100, 200, 300}));
    EXPECT_EQ(records.back().next, 0u);
    EXPECT_EQ(device.lists, 2u);
}

// Rules added between the count and the copy cut it short: it is taken
// again in a buffer sized by a fresh count.
TEST_F(Listing, ACutCopyIsTakenAgainLarger)
{
    Device device;
    uint16_t next = 1;
    bool grow = true;
    device.before_list = [&] {
        for (int i = 0; grow && i < 40; ++i)
            add(rule(next++, ACTION_ACCEPT));
        grow = false;
    };
    std::vector<RuleRecord> records;
    uint32_t seen;
    ASSERT_EQ(device.take(WIRE_MAX_BUFFER, &records, &seen), RuleListResult::listed);
    EXPECT_EQ(records.size(), 40u);
    EXPECT_EQ(device.lists, 2u);
}

TEST_F(Listing, MoreRulesThanTheLargestBufferHoldsIsAnError)
{
    for (uint16_t n = 1; n <= 5; ++n)
        add(rule(n, ACTION_ACCEPT));
    Device device;
    std::vector<RuleRecord> records;
    uint32_t seen = 0;
    EXPECT_EQ(device.take(4 * RULE_RECORD_SIZE, &records, &seen), RuleListResult::too_many);
    EXPECT_EQ(seen, 5u);
    add(rule(6, ACTION_ACCEPT));
    rule_delete(6);
    rule_delete(5);
    EXPECT_EQ(device.take(4 * RULE_RECORD_SIZE, &records, &seen), RuleListResult::listed);
    EXPECT_EQ(records.size(), 4u);
}

// A stored rule may be all zeros: a deny rule numbered 0 after the
// numbering wrapped, alone once the rule before it is deleted. Its copy is
// that of the empty list; the counts tell them apart.
TEST_F(Listing, AnAllZeroFirstSlotIsTheEmptyListOrOneZeroRule)
{
    add(rule(65436, ACTION_ACCEPT));
    add(rule(0, ACTION_DENY));
    rule_delete(65436);
    ASSERT_EQ(rules_count(), 1u);
    Device device;
    std::vector<RuleRecord> records;
    uint32_t seen;
    ASSERT_EQ(device.take(WIRE_MAX_BUFFER, &records, &seen), RuleListResult::listed);
    ASSERT_EQ(records.size(), 1u);
    static const RuleRecord zero{};
    EXPECT_EQ(std::memcmp(&records[0], &zero, sizeof zero), 0);

    // An empty copy between counts that differ is no listing.
    rules_flush();
    unsigned counts = 0;
    device.before_count = [&] {
        rules_flush();
        for (unsigned i = 0; i <= counts % 2; ++i)
            add(rule(0, ACTION_ACCEPT));
        ++counts;
    };
    device.before_list = [] { rules_flush(); };
    EXPECT_EQ(device.take(WIRE_MAX_BUFFER, &records, &seen), RuleListResult::unsettled);
}

}  // namespace
