// index_fuzz.cpp: the indexed verdict against the linear walk.
//
// Input: a rule count (mod 64), then per rule the fields of
// fuzz/verdict_script.h; the list is filled up to the size the index needs
// with rules derived from those. Then, until the input ends, an operation
// byte: a packet (judged once by filter_packet and once, from the same
// state put back, by filter_packet_linear; the verdicts and every stored
// byte but the link words must agree), an add, a delete or a zero. Rule
// numbers are never 0, so that the list stays ascending and putting it
// back gives the same list.
#include "fuzz/verdict_script.h"

#include "filter/filter.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rule_index.h"
#include "rules/rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr unsigned MAX_RULES = 63;
constexpr unsigned MAX_OPERATIONS = 64;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "index fuzz: %s\n", what);
    std::abort();
}

std::vector<RuleRecord> stored()
{
    std::vector<RuleRecord> out(rules_count());
    if (!out.empty())
        rules_list(out.data(), static_cast<ULONG>(out.size() * sizeof(RuleRecord)));
    return out;
}

void add(RuleRecord r)
{
    if (r.number == 0)
        r.number = 1;
    rule_add(&r);
}

void restore(const std::vector<RuleRecord>& saved)
{
    rules_flush();
    for (RuleRecord r : saved)
        add(r);
}

PF_FORWARD_ACTION run(const fuzz::ScriptPacket& p, bool indexed)
{
    PF_FORWARD_ACTION result = PF_FORWARD;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        auto hook = indexed ? filter_packet : filter_packet_linear;
        result = hook(p.header.get(), p.transport.get(), static_cast<unsigned>(p.length), p.recv_if,
                      p.send_if, 0, 0);
    });
    return result;
}

void judge(fuzz::Input& in)
{
    fuzz::ScriptPacket p = fuzz::read_packet(in);
    std::vector<RuleRecord> before = stored();
    PF_FORWARD_ACTION indexed = run(p, true);
    std::vector<RuleRecord> after_indexed = stored();
    restore(before);
    PF_FORWARD_ACTION linear = run(p, false);
    std::vector<RuleRecord> after_linear = stored();

    if (indexed != linear)
        fail("the verdicts differ");
    if (after_indexed.size() != after_linear.size())
        fail("the rule counts differ");
    for (size_t i = 0; i < after_indexed.size(); ++i) {
        if (std::memcmp(reinterpret_cast<const uint8_t*>(&after_indexed[i]) + 4,
                        reinterpret_cast<const uint8_t*>(&after_linear[i]) + 4,
                        sizeof(RuleRecord) - 4) != 0)
            fail("a rule's counters or flag word differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start_verdict_machine("korvel-fuzz-index");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);

    unsigned count = in.u8() % (MAX_RULES + 1);
    std::vector<RuleRecord> given;
    for (unsigned i = 0; i < count; ++i)
        given.push_back(fuzz::read_rule(in));
    for (const RuleRecord& r : given)
        add(r);
    // Filled up with variations of the given rules, numbered among them.
    // A given rule may be refused (port counts past the area), so the
    // filling is bounded.
    for (unsigned i = 0;
         !given.empty() && i < 4 * RULE_INDEX_MIN_RULES && rules_count() < RULE_INDEX_MIN_RULES + 8;
         ++i) {
        RuleRecord r = given[i % given.size()];
        r.number = static_cast<uint16_t>(r.number + 1 + i);
        r.src_addr ^= 0x01000000u * (i + 1);
        add(r);
    }

    for (unsigned i = 0; i < MAX_OPERATIONS && !in.empty(); ++i) {
        uint8_t op = in.u8();
        switch (op % 8) {
        case 5: add(fuzz::read_rule(in)); break;
        case 6: rule_delete(in.u16()); break;
        case 7: rules_zero(in.u8() == 0 ? 0 : in.u16()); break;
        default: judge(in); break;
        }
    }

    rules_flush();
    if (!platform::pool_outstanding().empty())
        fail("pool blocks left after the flush");
    return 0;
}
