// verdict_fuzz.cpp: a small rule table and a run of packets through
// filter_packet at DISPATCH_LEVEL.
//
// Input: a rule count (mod 9), then per rule the fields the verdict reads,
// then packets until the input ends. Each packet's transport bytes sit in a
// heap block of exactly PacketLength bytes and its header in one of exactly
// its declared length (at least 20), so a read past either is reported.
// After every packet the stored rules may differ from before only in what
// the verdict is allowed to write: the counters, by one packet at most, and
// a count rule's flag word, replaced whole by 3.
#include "fuzz/verdict_script.h"

#include "filter/filter.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rules.h"
#include "rules/rules_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned MAX_RULES = 8;
constexpr unsigned MAX_PACKETS = 64;

[[noreturn]] void fail(const char* what, unsigned rule_index)
{
    std::fprintf(stderr, "verdict fuzz: %s (rule %u)\n", what, rule_index);
    std::abort();
}

std::vector<RuleRecord> stored_rules()
{
    std::vector<RuleRecord> out;
    for (const RuleRecord* r = rule_head; r != nullptr;
         r = reinterpret_cast<const RuleRecord*>(static_cast<uintptr_t>(r->next)))
        out.push_back(*r);
    return out;
}

// What one packet may have changed in one rule.
void check_rule(const RuleRecord& before, const RuleRecord& after, uint16_t total_length,
                unsigned index)
{
    constexpr size_t fixed = offsetof(RuleRecord, byte_limit);
    if (std::memcmp(reinterpret_cast<const uint8_t*>(&before) + fixed,
                    reinterpret_cast<const uint8_t*>(&after) + fixed, sizeof before - fixed) != 0)
        fail("a field the verdict never writes changed", index);
    if (before.next != after.next)
        fail("the verdict relinked a rule", index);
    if (after.flags != before.flags &&
        !(after.flags == ACTION_COUNT && (before.flags & RF_ACTION_MASK) == ACTION_COUNT))
        fail("the flag word changed other than to 3 on a count rule", index);
    uint64_t packets = after.packet_count - before.packet_count;
    uint64_t bytes = after.byte_count - before.byte_count;
    if (packets > 1 || bytes != packets * total_length)
        fail("a counter moved by other than one packet's total length", index);
}

void judge(fuzz::Input& in)
{
    fuzz::ScriptPacket p = fuzz::read_packet(in);
    std::vector<RuleRecord> before = stored_rules();
    PF_FORWARD_ACTION result = PF_FORWARD;
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        result = filter_packet(p.header.get(), p.transport.get(), static_cast<unsigned>(p.length),
                               p.recv_if, p.send_if, 0, 0);
    });
    if (result != PF_FORWARD && result != PF_DROP)
        fail("a verdict other than forward or drop", 0);

    std::vector<RuleRecord> after = stored_rules();
    if (after.size() != before.size())
        fail("the verdict changed the number of rules", 0);
    for (size_t i = 0; i < before.size(); ++i)
        check_rule(before[i], after[i], p.total_length, static_cast<unsigned>(i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start_verdict_machine("korvel-fuzz-verdict");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);

    unsigned rules = in.u8() % (MAX_RULES + 1);
    for (unsigned i = 0; i < rules; ++i) {
        RuleRecord r = fuzz::read_rule(in);
        rule_add(&r);
    }
    for (unsigned i = 0; i < MAX_PACKETS && !in.empty(); ++i)
        judge(in);

    rules_flush();
    if (!platform::pool_outstanding().empty())
        fail("pool blocks left after the flush", 0);
    return 0;
}
