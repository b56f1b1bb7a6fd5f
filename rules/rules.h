// rules.h: the rule list and the commands behind the control codes.
//
// A singly linked list of 192-byte RuleRecord nodes in ascending number,
// walked lock-free by the packet verdict on every processor and changed by
// control requests at PASSIVE_LEVEL. See docs/rule-guard.md for the guard.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

// "Ddk " in memory: the tag of the platform's untagged allocation.
#define RULE_POOL_TAG 0x206B6444u

// PASSIVE_LEVEL, once, before any other operation of this module.
void rules_init(void);

// --- Control side: PASSIVE_LEVEL; changes are serialised by the guard ------
// STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, or STATUS_INVALID_PARAMETER
// for a record whose port counts overrun its port area. On failure nothing
// is stored and the record is left as it was.
NTSTATUS rule_add(RuleRecord* record);
void rule_delete(ULONG number);
void rules_flush(void);
ULONG rules_count(void);
// Copies as many whole records as fit; bytes behind them are not touched.
void rules_list(void* buffer, ULONG length);
// 0 clears every rule's counters.
void rules_zero(ULONG number);

// --- Packet side: DISPATCH_LEVEL, never waits -----------------------------
// A walk runs between rules_walk_enter and rules_walk_exit on one processor,
// which it owns throughout; no rule it can reach is freed before it exits.
// rules_walk_enter returns the first rule (null for an empty list); the walk
// goes on with rule_walk_next (rules/rule_atomic.h). Walks do not nest.
struct RuleWalk {
    ULONG processor;
};

RuleRecord* rules_walk_enter(RuleWalk* walk);
void rules_walk_exit(const RuleWalk* walk);

// Processors the guard can follow; the 32-bit kernels run at most 32.
#define RULE_WALK_SLOTS 64
