// rules_internal.h: the list's two ends, for the rule module and its tests,
// and what the guard's waits have met, for the benchmarks.
//
// Nothing else reads them: packet walks get the first rule from
// rules_walk_enter, and the commands walk the list themselves.
#pragma once

#include "include/korvel.h"

// Declarations only: the definitions have constant initializers.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
// Stored with rule_publish_head under rule_mutex; walks load it only in
// rules_walk_enter.
extern RuleRecord* rule_head;
// rule_mutex.
extern RuleRecord* rule_tail;
// NOLINTEND(bugprone-dynamic-static-initializers)

// Counted under rule_mutex by every wait for walks since the start: the
// waits, the processors found inside a walk, the spins on them and the
// sleeps once the spins ran out.
struct RuleWaitCounts {
    ULONG waits;
    ULONG busy;
    ULONG spins;
    ULONG sleeps;
};

// PASSIVE_LEVEL.
void rules_wait_counts(RuleWaitCounts* counts);
