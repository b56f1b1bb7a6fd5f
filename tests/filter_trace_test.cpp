// The deciding rule that each walk leaves on its processor, and the trace:
// the same walk without effects, which must agree with the verdict on what
// decides and leave every stored byte as it was.
#include "filter_test_support.h"

#include <functional>
#include <random>

namespace {

using namespace filter_test;

const uint32_t A = addr(10, 0, 0, 5);
const uint32_t B = addr(10, 0, 0, 255);
const uint32_t C = addr(192, 168, 1, 7);
const uint32_t HOST = addr(255, 255, 255, 255);

struct Judged {
    PF_FORWARD_ACTION result;
    ULONG rule;
};

// The verdict, and the deciding rule read on the same processor before it
// is left, as the stand-in IP stack's caller reads it.
Judged judge(const Packet& p, unsigned recv_if, unsigned send_if)
{
    Bytes whole = p.header;
    whole.insert(whole.end(), p.transport.begin(), p.transport.end());
    Judged j{PF_PASS, 0};
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        filter_forget_deciding_rule();
        j.result = filter_packet(whole.data(), whole.data() + p.header.size(),
                                 (unsigned)p.transport.size(), recv_if, send_if, 0, 0);
        j.rule = filter_deciding_rule();
    });
    return j;
}

std::vector<FilterTraceStep> trace(const Packet& p, unsigned recv_if, unsigned send_if,
                                   PF_FORWARD_ACTION* result)
{
    std::vector<FilterTraceStep> steps(256);
    ULONG made = 0;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        made = filter_trace_packet(p.header.data(), p.transport.data(),
                                   (unsigned)p.transport.size(), recv_if, send_if, steps.data(),
                                   (ULONG)steps.size(), result);
    });
    EXPECT_LE(made, steps.size());
    steps.resize(made);
    return steps;
}

std::vector<uint8_t> stored_bytes()
{
    std::vector<RuleRecord> records = stored();
    const uint8_t* at = reinterpret_cast<const uint8_t*>(records.data());
    return std::vector<uint8_t>(at, at + records.size() * sizeof(RuleRecord));
}

// The deciding step's number, or FILTER_NO_RULE when the walk ran past the end.
ULONG trace_decider(const std::vector<FilterTraceStep>& steps)
{
    if (steps.empty() || steps.back().outcome < FILTER_STEP_DENIED)
        return FILTER_NO_RULE;
    return steps.back().number;
}

RuleRecord with(RuleRecord r, const std::function<void(RuleRecord&)>& change)
{
    change(r);
    return r;
}

class Trace : public Rules {};

TEST_F(Trace, AgreesWithTheVerdictAndChangesNothing)
{
    add(rule(100, ACTION_COUNT));
    add(with(rule(200, ACTION_DENY | RF_LOG), [](RuleRecord& r) {
        r.protocol = 6;
        set_ports(r, {}, {22});
    }));
    add(with(rule(300, ACTION_SKIPTO | RF_OUT), [](RuleRecord& r) { r.skipto = 500; }));
    add(with(rule(400, ACTION_ACCEPT), [](RuleRecord& r) { r.protocol = 17; }));
    // Past its limit from the start: it drops what it matches, and the
    // verdict replaces its flag word; the trace must not.
    add(with(rule(500, ACTION_COUNT | RF_OUT | RF_SEND_IF), [](RuleRecord& r) {
        r.send_if = 3;
        r.byte_limit = 10;
        r.byte_count = 11;
    }));
    add(with(rule(600, ACTION_DENY), [](RuleRecord& r) {
        r.src_addr = C;
        r.src_mask = HOST;
    }));

    const struct {
        const char* what;
        Packet packet;
        unsigned recv_if, send_if;
        PF_FORWARD_ACTION result;
        ULONG decider;
        std::vector<std::pair<USHORT, UCHAR>> steps;  // number, outcome
        UCHAR first_miss;                             // of the second step
    } cases[] = {
        {"deny by ports",
         tcp(A, 4000, B, 22),
         1,
         INBOUND,
         PF_DROP,
         200,
         {{100, FILTER_STEP_COUNTED}, {200, FILTER_STEP_DENIED}},
         FILTER_MATCH},
        {"accept by protocol",
         udp(A, 53, B, 53),
         1,
         INBOUND,
         PF_FORWARD,
         400,
         {{100, FILTER_STEP_COUNTED},
          {200, FILTER_STEP_MISSED},
          {300, FILTER_STEP_MISSED},
          {400, FILTER_STEP_ACCEPTED}},
         FILTER_MISS_PROTOCOL},
        {"past the end",
         tcp(A, 4000, B, 80),
         1,
         INBOUND,
         PF_FORWARD,
         FILTER_NO_RULE,
         {{100, FILTER_STEP_COUNTED},
          {200, FILTER_STEP_MISSED},
          {300, FILTER_STEP_MISSED},
          {400, FILTER_STEP_MISSED},
          {500, FILTER_STEP_MISSED},
          {600, FILTER_STEP_MISSED}},
         FILTER_MISS_DESTINATION_PORT},
        {"cut before its ports",
         tcp(C, 4000, B, 22).cut(2),
         1,
         INBOUND,
         PF_DROP,
         600,
         {{100, FILTER_STEP_COUNTED},
          {200, FILTER_STEP_MISSED},
          {300, FILTER_STEP_MISSED},
          {400, FILTER_STEP_MISSED},
          {500, FILTER_STEP_MISSED},
          {600, FILTER_STEP_DENIED}},
         FILTER_MISS_SHORT},
        {"skip-to, then the rule past its limit",
         tcp(A, 4000, B, 80),
         INBOUND,
         3,
         PF_DROP,
         500,
         {{100, FILTER_STEP_COUNTED},
          {200, FILTER_STEP_MISSED},
          {300, FILTER_STEP_SKIPPED},
          {500, FILTER_STEP_OVER_LIMIT}},
         FILTER_MISS_DESTINATION_PORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> before = stored_bytes();
        PF_FORWARD_ACTION traced = PF_PASS;
        std::vector<FilterTraceStep> steps = trace(c.packet, c.recv_if, c.send_if, &traced);
        // Counters, flag words, everything: as it was.
        EXPECT_EQ(stored_bytes(), before);
        EXPECT_EQ(traced, c.result);
        ASSERT_EQ(steps.size(), c.steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].number, c.steps[i].first) << i;
            EXPECT_EQ(steps[i].outcome, c.steps[i].second) << i;
            EXPECT_EQ(steps[i].miss == FILTER_MATCH, steps[i].outcome != FILTER_STEP_MISSED) << i;
        }
        EXPECT_EQ(steps[1].miss, c.first_miss);
        EXPECT_EQ(steps[1].logs, steps[1].outcome != FILTER_STEP_MISSED);

        Judged j = judge(c.packet, c.recv_if, c.send_if);
        EXPECT_EQ(j.result, c.result);
        EXPECT_EQ(j.rule, c.decider);
        EXPECT_EQ(trace_decider(steps), c.decider);
    }
    // The verdict, unlike the trace, replaced rule 500's flag word (the
    // last case, since from then on it matches every packet).
    EXPECT_EQ(stored()[4].flags, (ULONG)ACTION_COUNT);
    EXPECT_EQ(stored()[4].byte_count, 11u);
}

TEST_F(Trace, ARoomTooSmallStillCountsEveryStep)
{
    for (USHORT n = 1; n <= 5; ++n)
        add(rule(n, ACTION_COUNT));
    Packet p = udp(A, 1, B, 2);
    FilterTraceStep two[2];
    PF_FORWARD_ACTION result = PF_PASS;
    ULONG made = 0;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        made = filter_trace_packet(p.header.data(), p.transport.data(),
                                   (unsigned)p.transport.size(), 1, INBOUND, two, 2, &result);
    });
    EXPECT_EQ(made, 5u);
    EXPECT_EQ(two[1].number, 2);
    EXPECT_EQ(result, PF_FORWARD);
    for (const RuleRecord& r : stored())
        EXPECT_EQ(r.packet_count, 0u);
}

// With enough rules for the index, the indexed walk leaves the same
// deciding rule as the plain one, which the trace follows.
TEST_F(Trace, TheIndexedWalkLeavesTheSameDecidingRule)
{
    std::mt19937 random(14);
    for (USHORT n = 1; n <= 200; ++n) {
        RuleRecord r = rule((USHORT)(n * 10), n % 5 == 0 ? ACTION_ACCEPT : ACTION_DENY);
        r.protocol = n % 3 == 0 ? 6 : 17;
        r.dst_addr = addr(10, 0, (int)(n % 4), (int)(n % 50));
        r.dst_mask = HOST;
        if (n % 2 == 0)
            set_ports(r, {}, {(uint16_t)(1000 + n % 7)});
        add(r);
    }
    size_t decided = 0;
    for (int i = 0; i < 2000; ++i) {
        uint32_t dst = addr(10, 0, (int)(random() % 4), (int)(random() % 50));
        uint16_t port = (uint16_t)(1000 + random() % 8);
        Packet p = random() % 2 ? tcp(A, 4000, dst, port) : udp(A, 4000, dst, port);
        PF_FORWARD_ACTION traced = PF_PASS;
        ULONG expected = trace_decider(trace(p, 1, INBOUND, &traced));
        Judged j = judge(p, 1, INBOUND);
        ASSERT_EQ(j.rule, expected) << i;
        ASSERT_EQ(j.result, traced) << i;
        decided += expected != FILTER_NO_RULE;
    }
    EXPECT_GT(decided, 100u);
    EXPECT_LT(decided, 2000u);
}

}  // namespace
