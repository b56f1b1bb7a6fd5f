// The rule list and its commands: orders, numbering and its wrap, delete,
// zero with its messages, list and count, and the refusals that must leave
// everything as it was. Each case builds its list afresh; the messages are
// read back from the day's log file.
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rule_atomic.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"
#include "tests/support/system_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A rule is told apart from others of its number by an id in src_addr.
struct Entry {
    uint16_t number;
    uint32_t id;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    return out << e.number << "#" << e.id;
}

RuleRecord make_rule(uint16_t number, uint32_t id = 0)
{
    RuleRecord r;
    std::memset(&r, 0, sizeof r);
    r.number = number;
    r.src_addr = id;
    return r;
}

size_t rule_blocks()
{
    size_t n = 0;
    for (const auto& block : platform::pool_outstanding())
        if (block.tag == RULE_POOL_TAG)
            n++;
    return n;
}

// A system root of its own with security/logs in it, a fixed local day, the
// log service running and the rule list empty.
class RulesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(make_test_system_root("rules-test", &root_));
        platform::clock_set(platform::ticks_from_local(2004, 3, 7, 14, 5, 9));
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

    std::string day_file() const
    {
        return read_whole_file(root_ / "security" / "logs" / "korvel20040307.log");
    }

    // Adds rules with ids 1, 2, ... and returns the numbers stored.
    std::vector<uint16_t> add_all(const std::vector<uint16_t>& numbers)
    {
        std::vector<uint16_t> stored;
        for (uint16_t number : numbers) {
            RuleRecord r = make_rule(number, ++last_id_);
            EXPECT_EQ(rule_add(&r), STATUS_SUCCESS);
            stored.push_back(r.number);
        }
        return stored;
    }

    void reset_list()
    {
        rules_flush();
        last_id_ = 0;
    }

    // The list from rule_head, checking the shape it must always have.
    static std::vector<Entry> shape()
    {
        std::vector<Entry> out;
        const RuleRecord* last = nullptr;
        EXPECT_EQ(rule_head == nullptr, rule_tail == nullptr);
        for (const RuleRecord* r = rule_head; r != nullptr; r = rule_walk_next(r)) {
            out.push_back({r->number, r->src_addr});
            last = r;
        }
        EXPECT_EQ(last, rule_tail);
        if (rule_tail != nullptr) {
            EXPECT_EQ(rule_tail->next, 0u);
        }
        EXPECT_EQ(rules_count(), out.size());
        EXPECT_EQ(rule_blocks(), out.size());
        return out;
    }

    // Message texts written to the day file since the last call.
    std::vector<std::string> new_messages()
    {
        std::vector<std::string> all;
        std::string text = day_file();
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t tab = line.find('\t');
            if (tab != std::string::npos)
                all.push_back(line.substr(tab + 1));
            pos = end + 2;
        }
        std::vector<std::string> fresh(all.begin() + (long)seen_messages_, all.end());
        seen_messages_ = all.size();
        return fresh;
    }

    std::filesystem::path root_;
    uint32_t last_id_ = 0;
    size_t seen_messages_ = 0;
};

using Entries = std::vector<Entry>;
using Numbers = std::vector<uint16_t>;

TEST_F(RulesTest, AddKeepsNumberOrderAndNumbersAutomatically)
{
    struct Case {
        const char* what;
        Numbers added;
        Numbers stored;
        Entries list;
    };
    // clang-format off
    const Case cases[] = {
        {"first, automatic", {0}, {100}, {{100, 1}}},
        {"first, explicit", {7}, {7}, {{7, 1}}},
        {"automatic behind 300", {300, 0}, {300, 400}, {{300, 1}, {400, 2}}},
        {"tail's own number goes behind it", {300, 300}, {300, 300}, {{300, 1}, {300, 2}}},
        {"between", {100, 200, 200, 300, 250}, {100, 200, 200, 300, 250},
         {{100, 1}, {200, 2}, {200, 3}, {250, 5}, {300, 4}}},
        {"behind every equal number", {100, 200, 200, 300, 200}, {100, 200, 200, 300, 200},
         {{100, 1}, {200, 2}, {200, 3}, {200, 5}, {300, 4}}},
        {"new head", {100, 50}, {100, 50}, {{50, 2}, {100, 1}}},
        {"new head among equals", {100, 100, 0, 50, 100},
         {100, 100, 200, 50, 100}, {{50, 4}, {100, 1}, {100, 2}, {100, 5}, {200, 3}}},
        {"wrap past 65535 appends", {65500, 0}, {65500, 64}, {{65500, 1}, {64, 2}}},
        {"wrap to 0, then 100", {65436, 0, 0}, {65436, 0, 100},
         {{65436, 1}, {0, 2}, {100, 3}}},
        {"top number", {65535, 0}, {65535, 99}, {{65535, 1}, {99, 2}}},
        {"after a wrap, below every number: head", {100, 65500, 0, 50}, {100, 65500, 64, 50},
         {{50, 4}, {100, 1}, {65500, 2}, {64, 3}}},
        {"after a wrap, at or above the tail: appended", {100, 65500, 0, 80},
         {100, 65500, 64, 80}, {{100, 1}, {65500, 2}, {64, 3}, {80, 4}}},
        {"after a wrap, below the tail: before the first greater", {100, 65500, 0, 300, 200},
         {100, 65500, 64, 300, 200}, {{100, 1}, {200, 5}, {65500, 2}, {64, 3}, {300, 4}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_list();
        EXPECT_EQ(add_all(c.added), c.stored);
        EXPECT_EQ(shape(), c.list);
    }
}

// Everything but the link word, and a number of 0, is stored and handed
// back as sent, reserved bytes and unnamed bits included.
TEST_F(RulesTest, AddReplyAndListReturnTheRecordAsSent)
{
    RuleRecord sent;
    auto* bytes = reinterpret_cast<uint8_t*>(&sent);
    for (size_t i = 0; i < sizeof sent; i++)
        bytes[i] = (uint8_t)(i * 7 + 3);
    sent.port_counts = 0x55;
    sent.number = 500;

    RuleRecord reply = sent;
    ASSERT_EQ(rule_add(&reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.next, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&reply) + 4, bytes + 4, sizeof sent - 4), 0);

    // Inserted in front, its reply carries its link to the first rule.
    RuleRecord front = sent;
    front.number = 400;
    const RuleRecord* first = rule_head;
    ASSERT_EQ(rule_add(&front), STATUS_SUCCESS);
    EXPECT_EQ(front.next, rule_to_link(first));

    RuleRecord listed[2];
    rules_list(listed, sizeof listed);
    EXPECT_EQ(std::memcmp(&listed[0], &front, sizeof front), 0);
    EXPECT_EQ(std::memcmp(&listed[1], &reply, sizeof reply), 0);

    // Only a number of 0 is replaced.
    RuleRecord automatic = sent;
    automatic.number = 0;
    ASSERT_EQ(rule_add(&automatic), STATUS_SUCCESS);
    EXPECT_EQ(automatic.number, 600);
}

TEST_F(RulesTest, PortCountsBeyondTheAreaAreRefusedAndChangeNothing)
{
    struct Case {
        uint8_t port_counts;
        uint32_t flags;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0x00, 0, STATUS_SUCCESS},
        {0x55, 0, STATUS_SUCCESS},
        {0xA0, 0, STATUS_SUCCESS},
        {0x0A, 0, STATUS_SUCCESS},
        {0x19, 0, STATUS_SUCCESS},
        // Shorter than its pairs need: stored as sent.
        {0x01, RF_SRC_RANGE | RF_SRC_MASK, STATUS_SUCCESS},
        {0x30, RF_DST_MASK, STATUS_SUCCESS},
        {0x0B, 0, STATUS_INVALID_PARAMETER},
        {0xB0, 0, STATUS_INVALID_PARAMETER},
        {0x56, 0, STATUS_INVALID_PARAMETER},
        {0x65, 0, STATUS_INVALID_PARAMETER},
        {0xFF, 0, STATUS_INVALID_PARAMETER},
    };
    add_all({100});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "port_counts 0x" << std::hex << (int)c.port_counts);
        const Entries before = shape();
        const std::string file_before = day_file();
        const uint64_t allocations = platform::pool_allocation_count();

        RuleRecord sent = make_rule(0, 99);
        sent.port_counts = c.port_counts;
        sent.flags = c.flags;
        RuleRecord buffer = sent;
        EXPECT_EQ(rule_add(&buffer), c.status);

        if (c.status == STATUS_SUCCESS) {
            ASSERT_NE(rule_tail, nullptr);
            EXPECT_EQ(rule_tail->port_counts, c.port_counts);
            EXPECT_EQ(rule_tail->flags, c.flags);
            continue;
        }
        EXPECT_EQ(std::memcmp(&buffer, &sent, sizeof sent), 0);
        EXPECT_EQ(shape(), before);
        EXPECT_EQ(platform::pool_allocation_count(), allocations);
        EXPECT_EQ(day_file(), file_before);
    }
}

TEST_F(RulesTest, AddWithoutPoolLeavesListAndBufferAsTheyWere)
{
    add_all({100, 200});
    const Entries before = shape();

    RuleRecord sent = make_rule(0, 7);
    sent.packet_count = 5;
    RuleRecord buffer = sent;
    platform::pool_fail_next(1);
    EXPECT_EQ(rule_add(&buffer), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(std::memcmp(&buffer, &sent, sizeof sent), 0);
    EXPECT_EQ(shape(), before);

    // The pool back, the same record goes in.
    EXPECT_EQ(rule_add(&buffer), STATUS_SUCCESS);
    EXPECT_EQ(buffer.number, 300);
}

TEST_F(RulesTest, NodesAreTaggedPoolBlocksOfOneRecord)
{
    add_all({100});
    bool found = false;
    for (const auto& block : platform::pool_outstanding()) {
        if (block.address != rule_head)
            continue;
        found = true;
        EXPECT_EQ(block.size, RULE_RECORD_SIZE);
        EXPECT_EQ(block.tag, RULE_POOL_TAG);
        EXPECT_EQ(std::memcmp(&block.tag, "Ddk ", 4), 0);
    }
    EXPECT_TRUE(found);
}

TEST_F(RulesTest, DeleteRemovesEveryRuleOfTheNumberAndNothingElse)
{
    struct Case {
        const char* what;
        Numbers added;
        ULONG number;
        Entries left;
    };
    // Ten separate runs of 100, from repeated wraps.
    Numbers runs;
    Entries runs_left;
    for (int i = 0; i < 10; i++) {
        runs.insert(runs.end(), {100, 65500, 0});
        runs_left.push_back({65500, (uint32_t)(3 * i + 2)});
        runs_left.push_back({64, (uint32_t)(3 * i + 3)});
    }
    const Case cases[] = {
        {"shared number", {100, 200, 200, 300}, 200, {{100, 1}, {300, 4}}},
        {"not present", {100, 200}, 150, {{100, 1}, {200, 2}}},
        {"above 65535", {100, 200}, 70000, {{100, 1}, {200, 2}}},
        {"100 plus 65536", {100, 200}, 65636, {{100, 1}, {200, 2}}},
        {"the only rule", {100}, 100, {}},
        {"the tail", {100, 200, 300}, 300, {{100, 1}, {200, 2}}},
        {"the head", {100, 200, 300}, 100, {{200, 2}, {300, 3}}},
        {"every rule", {200, 200, 200}, 200, {}},
        {"number 0", {65436, 0, 0}, 0, {{65436, 1}, {100, 3}}},
        {"runs apart after a wrap", {100, 65500, 0, 100, 100}, 100, {{65500, 2}, {64, 3}}},
        {"more runs than one pass holds", runs, 100, runs_left},
        {"empty list", {}, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_list();
        add_all(c.added);
        rule_delete(c.number);
        EXPECT_EQ(shape(), c.left);
    }
    EXPECT_TRUE(new_messages().empty());
}

TEST_F(RulesTest, DeleteThenAddKeepsTheListWhole)
{
    add_all({100, 200, 300});
    rule_delete(300);
    add_all({0});
    rule_delete(100);
    add_all({50, 250});
    EXPECT_EQ(shape(), (Entries{{50, 5}, {200, 2}, {250, 6}, {300, 4}}));
}

TEST_F(RulesTest, ZeroClearsCountersOfTheSelectedRulesAndLogs)
{
    struct Case {
        const char* what;
        Numbers added;
        ULONG number;
        std::vector<bool> cleared;
        std::vector<std::string> messages;
    };
    // clang-format off
    const Case cases[] = {
        {"all, empty list", {}, 0, {}, {"Accounting cleared."}},
        {"all", {100, 200}, 0, {true, true}, {"Accounting cleared."}},
        {"shared number", {100, 200, 200, 300}, 200, {false, true, true, false},
         {"Entry 200 cleared.", "Entry 200 cleared."}},
        {"one", {100, 200}, 100, {true, false}, {"Entry 100 cleared."}},
        {"not present", {100, 200}, 150, {false, false}, {}},
        {"100 plus 65536", {100, 200}, 65636, {false, false}, {}},
        {"number 0 is every rule", {65436, 0}, 0, {true, true}, {"Accounting cleared."}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rules_flush();
        for (size_t i = 0; i < c.added.size(); i++) {
            RuleRecord r = make_rule(c.added[i], (uint32_t)i);
            r.flags = RF_LOG | ACTION_COUNT;
            r.packet_count = 10 + i;
            r.byte_count = 1000 + i;
            r.byte_limit = 5000;
            ASSERT_EQ(rule_add(&r), STATUS_SUCCESS);
        }
        rules_zero(c.number);

        size_t i = 0;
        for (const RuleRecord* r = rule_head; r != nullptr; r = rule_walk_next(r), i++) {
            ASSERT_LT(i, c.cleared.size());
            EXPECT_EQ(r->packet_count, c.cleared[i] ? 0u : 10 + i) << "rule " << i;
            EXPECT_EQ(r->byte_count, c.cleared[i] ? 0u : 1000 + i) << "rule " << i;
            EXPECT_EQ(r->byte_limit, 5000u);
            EXPECT_EQ(r->flags, RF_LOG | ACTION_COUNT);
        }
        EXPECT_EQ(i, c.cleared.size());
        EXPECT_EQ(new_messages(), c.messages);
    }
}

TEST_F(RulesTest, ListCopiesWholeRecordsOnlyAndTouchesNothingBehind)
{
    struct Case {
        ULONG length;
        size_t copied;
    };
    const Case cases[] = {
        {0, 0}, {191, 0}, {192, 1}, {383, 1}, {384, 2}, {600, 3}, {1000, 3},
    };
    add_all({100, 200, 300});
    std::vector<uint32_t> ids;
    for (const RuleRecord* r = rule_head; r != nullptr; r = rule_walk_next(r))
        ids.push_back(r->src_addr);

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length);
        std::vector<uint8_t> buffer(c.length + 16, 0xCC);
        rules_list(buffer.data(), c.length);

        const RuleRecord* node = rule_head;
        for (size_t i = 0; i < c.copied; i++, node = rule_walk_next(node)) {
            RuleRecord copy;
            std::memcpy(&copy, buffer.data() + i * RULE_RECORD_SIZE, sizeof copy);
            EXPECT_EQ(std::memcmp(&copy, node, sizeof copy), 0) << "record " << i;
        }
        for (size_t b = c.copied * RULE_RECORD_SIZE; b < buffer.size(); b++)
            ASSERT_EQ(buffer[b], 0xCC) << "byte " << b;
    }
    rules_list(nullptr, 0);
}

TEST_F(RulesTest, CountAndListOfAnEmptyList)
{
    EXPECT_EQ(rules_count(), 0u);
    uint8_t buffer[RULE_RECORD_SIZE];
    std::memset(buffer, 0xCC, sizeof buffer);
    rules_list(buffer, sizeof buffer);
    for (uint8_t b : buffer)
        ASSERT_EQ(b, 0xCC);
    rules_flush();
    rule_delete(100);
    EXPECT_EQ(rule_head, nullptr);
    EXPECT_EQ(rule_tail, nullptr);
}

// The commands and rules_init run only at PASSIVE_LEVEL: called above it,
// each is stopped at its entry, under its own name, before it touches the
// list.
TEST(RulesDeathTest, CommandsStopAbovePassiveLevel)
{
    struct Case {
        const char* routine;
        KIRQL irql;
        void (*call)();
    };
    static RuleRecord record;
    static uint8_t buffer[RULE_RECORD_SIZE];
    const Case cases[] = {
        {"rules_init", DISPATCH_LEVEL, [] { rules_init(); }},
        {"rule_add", DISPATCH_LEVEL, [] { (void)rule_add(&record); }},
        {"rule_delete", DISPATCH_LEVEL, [] { rule_delete(100); }},
        {"rules_flush", DISPATCH_LEVEL, [] { rules_flush(); }},
        {"rules_flush", APC_LEVEL, [] { rules_flush(); }},
        {"rules_count", DISPATCH_LEVEL, [] { (void)rules_count(); }},
        {"rules_list", DISPATCH_LEVEL, [] { rules_list(buffer, sizeof buffer); }},
        {"rules_zero", DISPATCH_LEVEL, [] { rules_zero(0); }},
    };
    rules_init();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.routine << " at IRQL " << (int)c.irql);
        EXPECT_DEATH(platform::run_at_irql(c.irql, c.call),
                     std::string("korvel verifier: driver routine called above the IRQL it "
                                 "allows \\(") +
                         c.routine + "\\)");
    }
}

}  // namespace
