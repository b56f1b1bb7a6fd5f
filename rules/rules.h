// rules.h: the rule list and the commands behind the control codes.
//
// A singly linked list of 192-byte RuleRecord nodes in ascending number,
// walked lock-free by the packet verdict on every processor and changed by
// control requests at PASSIVE_LEVEL. See docs/rule-guard.md for the guard.
#pragma once

#include "include/korvel.h"
#include "platform/kernel.h"

// "Ddk " in memory: the tag of the platform's untagged allocation.
#define RULE_POOL_TAG 0x206B6444u

extern RuleRecord* rule_head;
extern RuleRecord* rule_tail;

// PASSIVE_LEVEL, once, before any other operation of this module.
void rules_init(void);

// --- Control side: PASSIVE_LEVEL; changes are serialised by the guard ------
NTSTATUS rule_add(RuleRecord* record);
void rule_insert_sorted(RuleRecord* node);
void rule_delete(ULONG number);
void rule_unlink(RuleRecord* predecessor, RuleRecord* node);
void rules_flush(void);
ULONG rules_count(void);
void rules_list(void* buffer, ULONG length);
void rules_zero(ULONG number);

// --- Packet side: DISPATCH_LEVEL, never waits -----------------------------
// A walk runs between rules_walk_enter and rules_walk_exit on one processor;
// no rule it can reach is freed before it exits.
ULONG rules_walk_enter(void);
void rules_walk_exit(ULONG processor);
