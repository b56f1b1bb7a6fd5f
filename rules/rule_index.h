// rule_index.h: the rule index, a read-only description of the rule list
// that tells a packet walk which rules can match its packet, in list order.
//
// Built at PASSIVE_LEVEL under rule_mutex from the list as it stands, and
// published as a whole with one store (rules.cpp); a walk reads it between
// rules_walk_enter_indexed and rules_walk_exit and never writes it. It
// holds pointers to the stored records, never copies of their counters or
// flag words. docs/rule-index.md explains the design.
//
// For each field that it indexes (protocol, source address, destination
// address, source port, destination port) the index keeps:
//   - the rules that make no test on the field, as one bit vector in list
//     order ("any");
//   - the field's value space cut at every bound of every other rule into
//     elementary intervals, each naming the set of those rules that cover
//     it. A set is sparse: a summary with one bit per block of 64 rules,
//     then one 64-bit word for each block its summary names; and, when
//     many rules share one interval, a group of them (below), named by the
//     sets of the intervals it covers instead of its rules one by one.
// The rules that can match a packet are, field by field, any | set(value),
// intersected. Every candidate still runs the verdict's full tests, so a
// rule may be described wider than it is (an inverted address as any, a
// value-and-mask port pair as the range that holds it), never narrower.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

// "Irok" in memory.
#define RULE_INDEX_POOL_TAG 0x6B6F7249u

// Below this many rules a plain walk is as fast as a lookup.
#define RULE_INDEX_MIN_RULES 16
// Block numbers are 16 bits; beyond this the list is walked.
#define RULE_INDEX_MAX_RULES 65536

#define RULE_INDEX_BLOCK_BITS 64
// Rules that share one interval of a field, when there are many of them,
// are one group with a dense bit vector of its own, so that the pieces
// the interval covers name the group instead of every rule in it. At most
// this many groups a field, of at least RULE_INDEX_GROUP_MIN rules each.
#define RULE_INDEX_GROUPS_MAX 64
#define RULE_INDEX_GROUP_MIN  32

// Summary words at the most: one bit per block.
#define RULE_INDEX_SUMMARY_MAX (RULE_INDEX_MAX_RULES / RULE_INDEX_BLOCK_BITS / 64)

enum RuleIndexFieldId {
    RULE_FIELD_PROTOCOL,
    RULE_FIELD_SRC_ADDR,
    RULE_FIELD_DST_ADDR,
    RULE_FIELD_SRC_PORT,
    RULE_FIELD_DST_PORT,
    RULE_INDEX_FIELDS
};

// The tail's entries at the most (a bit each in a ULONG), and the buckets
// that name them by address.
#define RULE_INDEX_TAIL_MAX     32
#define RULE_INDEX_TAIL_BUCKETS 64

// The bucket of an address prefix (the address shifted right by 8 or 16).
static inline ULONG rule_index_tail_bucket(ULONG prefix)
{
    return (prefix * 0x9E3779B1u) >> 26;
}

// A skip-to rule whose target no indexed rule bears: the walk looks in the
// tail, else goes on with the next rule.
#define RULE_INDEX_NO_TARGET 0xFFFFFFFFu

struct RuleIndexField {
    // 0: the field is not indexed (its sets would not fit the memory
    // allowed), and every rule passes it.
    ULONG intervals;
    const ULONG* lows;               // ascending; lows[0] is 0
    const ULONG* interval_sets;      // the set of each interval; set 0 is empty
    const ULONG* set_first;          // set s's entries: [set_first[s], set_first[s + 1])
    const ULONGLONG* set_summaries;  // summary_words per set
    const USHORT* entry_blocks;
    const ULONGLONG* entry_words;
    // The dense vectors (any, the groups' bits and their summaries) lose
    // the bits of places that a delete vacates (rule_atomic.h); the rest of
    // the field stays as the build wrote it.
    ULONGLONG* any;          // block_count words
    ULONGLONG* any_summary;  // summary_words
    // The groups: group g's rules are group_bits[g * block_count ...], its
    // summary group_summaries[g * summary_words ...]. A set names the groups
    // that cover its interval in one last entry, whose block number is
    // block_count (one past the rules' blocks) and whose word has bit g.
    ULONG group_count;
    ULONGLONG* group_bits;
    ULONGLONG* group_summaries;
    // A head over lows: the value's bucket, (value - head_base) >>
    // head_shift, gives in head[bucket] the interval that holds the
    // bucket's first value, so that the bisection runs between two
    // neighbouring heads. Values below head_base lie in interval 0.
    ULONG head_buckets;
    ULONG head_base;
    ULONG head_shift;
    const ULONG* head;
    void* storage;  // the one allocation behind the arrays
    ULONG bytes;
};

struct RuleIndex {
    ULONG rule_count;  // the indexed rules, positions 0 to rule_count - 1
    ULONG block_count;
    ULONG summary_words;
    // By position, list order. A deleted rule's position is vacated in
    // place (index_rule_vacate); walks load each entry once.
    RuleRecord** rules;
    ULONG* skip_target;  // by position: a skip-to rule's target position
    USHORT* numbers;     // by position: the number that stood there at the build
    int ascending;       // the numbers ascend (no automatic number wrapped)
    ULONG live_end;      // one past the last position not vacant (rule_mutex)
    RuleIndexField fields[RULE_INDEX_FIELDS];
    // Rules appended behind the last indexed rule since the build, tested
    // one by one after the indexed ones. tail_length only grows, by a
    // release store once the entry is written; walks load it once.
    ULONG tail_capacity;
    ULONG tail_length;
    RuleRecord** tail;
    // By tail entry: the source and destination intervals that hold every
    // address its rule can match (host order: source low, high,
    // destination low, high), written before the entry is published. A
    // walk passes over an entry whose intervals miss the packet.
    ULONG* tail_bounds;
    // The tail's entries by address, bit i naming entry i, so that a walk
    // tests only the entries that can hold its packet's addresses. Per
    // address (source, destination): an entry whose interval lies within
    // one /24 is named in that /24's bucket (tail_near[a][0]), else within
    // one /16 in that /16's bucket (tail_near[a][1]), else in tail_wide[a].
    // Written before the entry's length is published; bits past the length
    // are the walk's to ignore.
    ULONG tail_near[2][2][RULE_INDEX_TAIL_BUCKETS];
    ULONG tail_wide[2];
    ULONG bytes;      // pool bytes the index holds
    ULONG vacant;     // positions and tail entries whose rule was deleted
    int fields_lent;  // the fields now belong to a later copy
};

// Stands at the position of a deleted rule: its inverted test of source 0
// never holds, so it matches no packet and is never written.
// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a declaration; zero at load
extern RuleRecord rule_index_vacant;

// PASSIVE_LEVEL, from rules_init.
void rule_index_init(void);
// PASSIVE_LEVEL, under rule_mutex. Null when the pool has no room, or when
// the list is too short or too long to be worth indexing; the walk then
// follows the list.
RuleIndex* rule_index_build(RuleRecord* head);
// PASSIVE_LEVEL, under rule_mutex, once no walk can still read it.
void rule_index_free(RuleIndex* index);
// PASSIVE_LEVEL, under rule_mutex: the positions [*first, *end) outside
// which no indexed rule bears number (all of them when the numbers do not
// ascend). Vacant places within are the caller's to pass over; the tail is
// not included.
void rule_index_range(const RuleIndex* index, USHORT number, ULONG* first, ULONG* end);

// A rule that a delete takes out, and the rule in front of it once the
// rules of its number before it are gone (null: it is the head then).
struct RuleIndexMatch {
    RuleRecord* rule;
    RuleRecord* predecessor;
};

// rule_index_vacate cannot do the delete.
#define RULE_INDEX_CANNOT 0xFFFFFFFFu

// PASSIVE_LEVEL, under rule_mutex, before the rules numbered number are
// unlinked: finds them through the index (the list is the index's rules in
// position order, then its tail, the vacant places left out), puts each
// with its predecessor into matches in list order, and stores the vacant
// record in their places of the published index itself. Returns how many
// (0: the list holds none), or RULE_INDEX_CANNOT, having changed nothing,
// when there are more than max, when the numbers do not ascend (a skip-to
// target on a vacated place may then have to move past lower numbers), or
// when the last rule still indexed would go (a target there would have to
// become none). The caller then walks the list and makes a copy. Sets
// *compact when so many places stand vacant that the index should be
// built anew.
ULONG rule_index_vacate(RuleIndex* index, USHORT number, RuleIndexMatch* matches, ULONG max,
                        int* compact);
// PASSIVE_LEVEL, under rule_mutex, before the rules numbered number are
// unlinked: a copy of index without them that shares its fields (index
// then no longer frees them). Null when the pool has no room or when too
// many positions would stand vacant; the caller then builds anew.
RuleIndex* rule_index_without(RuleIndex* index, USHORT number);
// PASSIVE_LEVEL, under rule_mutex: node has just been linked behind the
// last rule that index describes. 1 when the tail took it, 0 when it is full.
int rule_index_append(RuleIndex* index, RuleRecord* node);
