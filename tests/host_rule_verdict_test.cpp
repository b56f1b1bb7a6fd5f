// Rules written in the rule text, judged by the real verdict: what a line
// says is what the driver tests.
#include "filter_test_support.h"
#include "host/rule_syntax.h"

namespace {

using namespace filter_test;

using RuleTextVerdict = Rules;

// The driver takes a stored address of 0 as any, whatever the mask; the
// text's 0.0.0.0/8 must still mean that net and no other address.
TEST_F(RuleTextVerdict, ZeroNetUnderAMaskIsThatNet)
{
    const uint32_t inside = addr(0, 1, 2, 3);
    const uint32_t edge = addr(0, 255, 255, 255);
    const uint32_t outside = addr(10, 0, 0, 1);
    const uint32_t other = addr(192, 168, 1, 7);
    const struct {
        const char* rule;
        uint32_t src;
        uint32_t dst;
        bool dropped;
    } rows[] = {
        {"action=deny src=0.0.0.0/8", inside, other, true},
        {"action=deny src=0.0.0.0/8", edge, other, true},
        {"action=deny src=0.0.0.0/8", outside, other, false},
        {"action=deny src=0.0.0.0/8", other, inside, false},
        {"action=deny dst=0.0.0.0/8", other, inside, true},
        {"action=deny dst=0.0.0.0/8", other, outside, false},
        {"action=deny dst=0.0.0.0/8", inside, other, false},
        {"action=deny src=!0.0.0.0/8", inside, other, false},
        {"action=deny src=!0.0.0.0/8", outside, other, true},
        {"action=deny dst=!0.0.0.0/8", other, edge, false},
        {"action=deny dst=!0.0.0.0/8", other, outside, true},
        {"action=deny dst=0.0.0.0/255.0.0.0", other, inside, true},
        {"action=deny dst=0.0.0.0/255.0.0.0", other, outside, false},
        {"action=deny dst=0.0.0.0/31", other, addr(0, 0, 0, 1), true},
        {"action=deny dst=0.0.0.0/31", other, addr(0, 0, 0, 2), false},
        {"action=deny dst=0.0.0.1/8", other, inside, true},
        {"action=deny dst=0.0.0.1/8", other, outside, false},
        {"action=deny src=0.0.0.0/0", outside, other, true},
        {"action=deny src=any", outside, other, true},
        {"action=deny src=!any", outside, other, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        RuleLine line = rule_text_parse_line(row.rule, 1);
        ASSERT_EQ(line.kind, RuleLineKind::rule) << rule_text_error_message(line.error);
        // The listing's text is what a saved listing loads back as.
        RuleLine listed = rule_text_parse_line(rule_text_format(line.record), 1);
        ASSERT_EQ(listed.kind, RuleLineKind::rule);
        for (const RuleRecord& record : {line.record, listed.record}) {
            rules_flush();
            add(record);
            EXPECT_EQ(verdict(udp(row.src, 1025, row.dst, 53), 2, INBOUND),
                      row.dropped ? PF_DROP : PF_FORWARD);
        }
    }
}

}  // namespace
