// rules.cpp: the rule list, its commands, and the guard that lets packet
// walks run over it without a lock.
//
// Changes and the listing walks take rule_mutex at PASSIVE_LEVEL. Packet
// walks take nothing: each marks its own processor's sequence odd while it
// runs, and a change frees what it unlinked only after every processor has
// been seen outside a walk since the unlinking store (docs/rule-guard.md).
// The rule index (rules/rule_index.h) follows every change under the same
// mutex and is published and freed by the same rules.
#include "rules/rules.h"

#include "log/log.h"
#include "rules/rule_atomic.h"
#include "rules/rule_index.h"
#include "rules/rules_internal.h"

#define RULE_FIRST_NUMBER 100
#define RULE_NUMBER_STEP  100

// Spins on a busy slot before sleeping: walks last microseconds.
#define RULE_WAIT_SPINS 1000
// 1 ms, relative.
#define RULE_WAIT_INTERVAL (-10000)

// rule_delete frees every run of matches after one wait, unless the list
// holds more separate runs than this (only possible after a number wrap).
#define RULE_DELETE_RUNS 8

RuleRecord* rule_head;  // published: walks read it lock-free
RuleRecord* rule_tail;  // rule_mutex
// The index of the list as it stands, or null when walks follow the list
// instead. Replaced under rule_mutex by one store, after the list change it
// describes; a replaced index is freed only after the walks have moved on.
static RuleIndex* rule_index;  // published: walks read it lock-free

// One cache line per processor, so that walks on different processors never
// write a shared line.
struct RuleWalkSlot {
    alignas(64) uint32_t sequence;  // odd while a walk runs on the processor
};

static RuleWalkSlot rule_walk_slots[RULE_WALK_SLOTS];

// Serialises add, delete, flush and the count, list and zero walks.
static KMUTEX rule_mutex;

static RuleWaitCounts rule_wait_counts;  // rule_mutex

void rules_init(void)
{
    IRQL_AT_MOST(PASSIVE_LEVEL);
    KeInitializeMutex(&rule_mutex, 0);
    rule_index_init();
}

static void rules_lock(void)
{
    KeWaitForSingleObject(&rule_mutex, Executive, KernelMode, FALSE, NULL);
}

static void rules_unlock(void)
{
    KeReleaseMutex(&rule_mutex, FALSE);
}

// --- Packet side -------------------------------------------------------------

// DISPATCH_LEVEL: the walk owns its processor until rules_walk_exit, so no
// one else writes this slot meanwhile. The head is read only after the slot
// is odd; the entry's locked add orders the two.
RuleRecord* rules_walk_enter(RuleWalk* walk)
{
    walk->processor = KeGetCurrentProcessorNumber();
    walk_sequence_enter(&rule_walk_slots[walk->processor].sequence);
    return rule_walk_head(&rule_head);
}

// As rules_walk_enter, but the walk takes the index when there is one;
// head is then null, and the walk reads the rules through the index alone,
// so that it sees the one list the index describes.
const RuleIndex* rules_walk_enter_indexed(RuleWalk* walk, RuleRecord** head)
{
    RuleIndex* index;

    walk->processor = KeGetCurrentProcessorNumber();
    walk_sequence_enter(&rule_walk_slots[walk->processor].sequence);
    index = index_walk_load(&rule_index);
    *head = index != NULL ? NULL : rule_walk_head(&rule_head);
    return index;
}

void rules_walk_exit(const RuleWalk* walk)
{
    walk_sequence_exit(&rule_walk_slots[walk->processor].sequence);
}

// PASSIVE_LEVEL, under rule_mutex, after the stores that unlinked what the
// caller is about to free. A walk that was still able to reach those nodes
// had its slot odd before the stores became visible; once that value has
// changed, the walk is over. A slot seen even holds no such walk: any walk
// that starts later reads rule_head after the stores.
static void rules_wait_for_walks(void)
{
    ULONG processors = (ULONG)(UCHAR)KeNumberProcessors;
    ULONG processor;

    if (processors > RULE_WALK_SLOTS)
        processors = RULE_WALK_SLOTS;

    full_barrier();
    rule_wait_counts.waits++;
    for (processor = 0; processor < processors; processor++) {
        uint32_t* sequence = &rule_walk_slots[processor].sequence;
        uint32_t seen = walk_sequence_load(sequence);
        ULONG spins = 0;

        if ((seen & 1) == 0)
            continue;
        rule_wait_counts.busy++;
        while (walk_sequence_load(sequence) == seen) {
            if (spins < RULE_WAIT_SPINS) {
                YieldProcessor();
                spins++;
            } else {
                LARGE_INTEGER interval;

                interval.QuadPart = RULE_WAIT_INTERVAL;
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
                rule_wait_counts.sleeps++;
            }
        }
        rule_wait_counts.spins += spins;
    }
}

void rules_wait_counts(RuleWaitCounts* counts)
{
    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    *counts = rule_wait_counts;
    rules_unlock();
}

// --- The index ---------------------------------------------------------------

// Under rule_mutex, after a change of the list: publishes the index of the
// list as it now stands (null when it cannot be built, and walks follow the
// list) and frees the one it replaces once no walk can read it.
static void rules_reindex(void)
{
    RuleIndex* old = rule_index;

    index_publish(&rule_index, rule_index_build(rule_head));
    if (old != NULL) {
        rules_wait_for_walks();
        rule_index_free(old);
    }
}

// Under rule_mutex: walks follow the list from here on; the index returned
// is freed by the caller after its next rules_wait_for_walks.
static RuleIndex* rules_unpublish_index(void)
{
    RuleIndex* old = rule_index;

    index_publish(&rule_index, NULL);
    return old;
}

ULONG rules_index_bytes(void)
{
    ULONG bytes;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    bytes = rule_index != NULL ? rule_index->bytes : 0;
    rules_unlock();
    return bytes;
}

// --- Control side ------------------------------------------------------------

// A copy of a stored rule for the caller. The words that walks write are
// read atomically, so a counter is never seen half advanced; the rest of
// the record does not change while it is in the list. Under rule_mutex.
static void rule_snapshot(const RuleRecord* node, RuleRecord* copy)
{
    const ULONG fixed = __builtin_offsetof(RuleRecord, byte_limit);

    RtlCopyMemory((UCHAR*)copy + fixed, (const UCHAR*)node + fixed, RULE_RECORD_SIZE - fixed);
    copy->next = link_locked_load(&node->next);
    copy->flags = flags_load(node);
    copy->packet_count = counter_read(&node->packet_count);
    copy->byte_count = counter_read(&node->byte_count);
}

static void rule_insert_sorted(RuleRecord* node);
static void rule_unlink(RuleRecord* predecessor, RuleRecord* node);

NTSTATUS rule_add(RuleRecord* record)
{
    RuleRecord* node;
    RuleRecord stored;
    ULONG port_entries = (ULONG)(record->port_counts & 0x0F) + (ULONG)(record->port_counts >> 4);

    IRQL_AT_MOST(PASSIVE_LEVEL);
    // Longer lists would read the option bytes behind the port area as ports.
    if (port_entries > RULE_PORT_ENTRIES)
        return STATUS_INVALID_PARAMETER;

    node = (RuleRecord*)ExAllocatePoolWithTag(NonPagedPool, RULE_RECORD_SIZE, RULE_POOL_TAG);
    if (node == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Complete before any store can make it reachable.
    RtlCopyMemory(node, record, RULE_RECORD_SIZE);
    node->next = 0;

    rules_lock();
    if (rule_tail == NULL) {
        if (node->number == 0)
            node->number = RULE_FIRST_NUMBER;
        rule_tail = node;
        rule_publish_head(&rule_head, node);
        rules_reindex();
    } else if (node->number != 0 && node->number < rule_tail->number) {
        rule_insert_sorted(node);
        rules_reindex();
    } else {
        // An automatic number wraps past 65535 and is still appended.
        if (node->number == 0)
            node->number = (USHORT)(rule_tail->number + RULE_NUMBER_STEP);
        rule_publish_next(rule_tail, node);
        rule_tail = node;
        // Behind the last rule the index describes: its tail takes it
        // until full, and the index is built anew then.
        if (rule_index == NULL || !rule_index_append(rule_index, node))
            rules_reindex();
    }
    rule_snapshot(node, &stored);
    rules_unlock();

    RtlCopyMemory(record, &stored, RULE_RECORD_SIZE);
    return STATUS_SUCCESS;
}

// Under rule_mutex: in front of the first rule numbered above the node.
static void rule_insert_sorted(RuleRecord* node)
{
    RuleRecord* predecessor = NULL;
    RuleRecord* rule = rule_head;

    while (rule != NULL && rule->number <= node->number) {
        predecessor = rule;
        rule = rule_locked_next(rule);
    }

    node->next = rule_to_link(rule);
    if (predecessor == NULL)
        rule_publish_head(&rule_head, node);
    else
        rule_publish_next(predecessor, node);
    // rule_add always leaves a greater number behind; without one the node
    // is the new tail.
    if (rule == NULL)
        rule_tail = node;
}

// Under rule_mutex; the predecessor is null or the node itself for the
// head. The node is not freed here: walks may still stand on it, so
// rule_delete frees it only after they have all moved on. It keeps its own
// link, so a walk standing on it goes on into the list as it was.
static void rule_unlink(RuleRecord* predecessor, RuleRecord* node)
{
    RuleRecord* after = rule_locked_next(node);

    if (node == rule_head) {
        rule_publish_head(&rule_head, after);
        if (node == rule_tail)
            rule_tail = NULL;
        return;
    }
    rule_publish_next(predecessor, after);
    if (node == rule_tail)
        rule_tail = predecessor;
}

// Each removed run stays chained through its own links, so it is freed by
// following them for its length.
struct RuleRun {
    RuleRecord* first;
    ULONG length;
};

static void rules_free_runs(const RuleRun* runs, ULONG count)
{
    ULONG run;

    rules_wait_for_walks();
    for (run = 0; run < count; run++) {
        RuleRecord* rule = runs[run].first;
        ULONG left;

        for (left = runs[run].length; left > 0; left--) {
            RuleRecord* next = rule_locked_next(rule);

            ExFreePool(rule);
            rule = next;
        }
    }
}

// Under rule_mutex: after the index has vacated their places, unlinks the
// matches it found, in list order, each behind the predecessor it named.
// Consecutive matches form one run, chained through their own links.
static ULONG rules_unlink_matches(const RuleIndexMatch* matches, ULONG count, RuleRun* runs)
{
    ULONG run_count = 0;
    ULONG at;

    for (at = 0; at < count; at++) {
        const RuleIndexMatch* m = &matches[at];

        if (at == 0 || m->predecessor != matches[at - 1].predecessor) {
            runs[run_count].first = m->rule;
            runs[run_count].length = 0;
            run_count++;
        }
        rule_unlink(m->predecessor, m->rule);
        runs[run_count - 1].length++;
    }
    return run_count;
}

void rule_delete(ULONG number)
{
    RuleRun runs[RULE_DELETE_RUNS];
    RuleIndexMatch matches[RULE_DELETE_RUNS];
    ULONG run_count = 0;
    ULONG found = RULE_INDEX_CANNOT;
    int in_run = 0;
    RuleIndex* old_index = NULL;
    RuleIndex* index;
    int compact = 0;
    RuleRecord* predecessor = NULL;
    RuleRecord* rule;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    // Rule numbers are 16 bits: a wider argument selects nothing.
    if (number > 0xFFFF)
        return;

    rules_lock();
    // Before anything is unlinked, walks that take the index stop finding
    // the rules about to go: the index finds them and vacates their places
    // itself, so that neither the list nor the index is walked whole.
    index = rule_index;
    if (index != NULL)
        found = rule_index_vacate(index, (USHORT)number, matches, RULE_DELETE_RUNS, &compact);
    if (found == 0) {
        rules_unlock();
        return;
    }
    if (found != RULE_INDEX_CANNOT) {
        run_count = rules_unlink_matches(matches, found, runs);
        goto unlinked;
    }

    for (rule = rule_head; rule != NULL && rule->number != number; rule = rule_locked_next(rule))
        ;
    if (rule == NULL) {
        rules_unlock();
        return;
    }
    // When the index cannot vacate them, a copy without them replaces it;
    // when no copy can be made either, walks follow the list until the
    // index is built anew.
    if (index != NULL) {
        old_index = index;
        index = rule_index_without(old_index, (USHORT)number);
        index_publish(&rule_index, index);
    }

    rule = rule_head;
    while (rule != NULL) {
        RuleRecord* next = rule_locked_next(rule);

        if (rule->number != number) {
            in_run = 0;
            predecessor = rule;
            rule = next;
            continue;
        }
        if (!in_run) {
            if (run_count == RULE_DELETE_RUNS) {
                rules_free_runs(runs, run_count);
                run_count = 0;
            }
            runs[run_count].first = rule;
            runs[run_count].length = 0;
            run_count++;
            in_run = 1;
        }
        rule_unlink(predecessor, rule);
        runs[run_count - 1].length++;
        rule = next;
    }

unlinked:
    if (index == NULL) {
        index_publish(&rule_index, rule_index_build(rule_head));
    } else if (compact) {
        // Built while walks still use the vacated index, which stays when
        // the pool has no room for the new one: exact, only less sharp.
        RuleIndex* rebuilt = rule_index_build(rule_head);

        if (rebuilt != NULL) {
            index_publish(&rule_index, rebuilt);
            old_index = index;
        }
    }
    // Its wait also covers the index replaced before it.
    rules_free_runs(runs, run_count);
    rule_index_free(old_index);
    rules_unlock();
}

// Under rule_mutex, after the wait: frees the rules that the index held
// when it was unpublished, which are the list's. Its arrays give every
// address at once, where the list gives each only after the one before.
static void rules_free_indexed(const RuleIndex* index)
{
    ULONG at;

    for (at = 0; at < index->rule_count; at++) {
        if (index->rules[at] != &rule_index_vacant)
            ExFreePool(index->rules[at]);
    }
    for (at = 0; at < index->tail_length; at++) {
        if (index->tail[at] != &rule_index_vacant)
            ExFreePool(index->tail[at]);
    }
}

void rules_flush(void)
{
    RuleRecord* rule;
    RuleIndex* old_index;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    rule = rule_head;
    old_index = rules_unpublish_index();
    rule_publish_head(&rule_head, NULL);
    rule_tail = NULL;
    if (rule != NULL) {
        rules_wait_for_walks();
        if (old_index != NULL) {
            rules_free_indexed(old_index);
        } else {
            while (rule != NULL) {
                RuleRecord* next = rule_locked_next(rule);

                ExFreePool(rule);
                rule = next;
            }
        }
    }
    rule_index_free(old_index);
    rules_unlock();
}

ULONG rules_count(void)
{
    ULONG count = 0;
    RuleRecord* rule;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    for (rule = rule_head; rule != NULL; rule = rule_locked_next(rule))
        count++;
    rules_unlock();
    return count;
}

void rules_list(void* buffer, ULONG length)
{
    UCHAR* out = (UCHAR*)buffer;
    ULONG left = length;
    RuleRecord* rule;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    for (rule = rule_head; rule != NULL && left >= RULE_RECORD_SIZE;
         rule = rule_locked_next(rule)) {
        RuleRecord copy;

        rule_snapshot(rule, &copy);
        RtlCopyMemory(out, &copy, RULE_RECORD_SIZE);
        out += RULE_RECORD_SIZE;
        left -= RULE_RECORD_SIZE;
    }
    rules_unlock();
}

// Under rule_mutex: zeroes the rules numbered number, or all for 0, found
// through the index, which holds the list's rules: one bisection for a
// number, the rule pointers in a row for all. Returns how many.
static ULONG rules_zero_indexed(const RuleIndex* index, ULONG number)
{
    ULONG cleared = 0;
    ULONG first = 0;
    ULONG end = index->rule_count;
    ULONG at;

    if (number != 0)
        rule_index_range(index, (USHORT)number, &first, &end);
    for (at = first; at < end + index->tail_length; at++) {
        RuleRecord* rule = at < end ? index->rules[at] : index->tail[at - end];

        if (rule == &rule_index_vacant || (number != 0 && rule->number != number))
            continue;
        counter_clear(&rule->packet_count);
        counter_clear(&rule->byte_count);
        cleared++;
    }
    return cleared;
}

void rules_zero(ULONG number)
{
    ULONG cleared = 0;
    RuleRecord* rule;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    rules_lock();
    if (rule_index != NULL) {
        cleared = rules_zero_indexed(rule_index, number);
    } else {
        for (rule = rule_head; rule != NULL; rule = rule_locked_next(rule)) {
            if (number != 0 && rule->number != number)
                continue;
            counter_clear(&rule->packet_count);
            counter_clear(&rule->byte_count);
            cleared++;
        }
    }
    rules_unlock();

    // Logged outside the guard, so the lines go straight to the file at
    // PASSIVE_LEVEL and file_lock never nests inside rule_mutex. A nonzero
    // argument selects only rules that bear it, so the count says it all.
    if (number == 0) {
        log_message("Accounting cleared.");
        return;
    }
    for (; cleared > 0; cleared--)
        log_message("Entry %d cleared.", (int)number);
}
