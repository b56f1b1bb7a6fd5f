// rule_index.cpp: building the rule index from the list (rule_index.h).
//
// Everything here runs at PASSIVE_LEVEL under rule_mutex: builds are
// serialised, so the sort's count table may be static. The packet side
// only reads what is built here, through rule_index_* in filter.cpp.
//
// A field is built by a sweep over its value space: every rule that tests
// the field gives one or more closed intervals [lo, hi]; each lo opens the
// rule and each hi + 1 closes it. The events are sorted by value and
// applied in order, a rule being in the running set while it has an open
// interval; wherever the set changes, a new elementary interval starts and
// its set is written out. The sweep runs twice, first to count what the
// field needs, then, in one allocation of that size, to fill it in.
#include "rules/rule_index.h"

#include "rules/rule_atomic.h"

// Port lists hold at most ten entries, with a pair or two among them.
#define RULE_FIELD_MAX_INTERVALS 12
#define RULE_FIELD_ANY           0xFFu

// The fields together may take this much; while they would take more, the
// dearest is built with its widest intervals counted as any, and in the
// end left unindexed: the index stays within its memory on any rule set.
#define RULE_FIELD_BYTES_PER_RULE 440u
#define RULE_FIELD_BYTES_SLACK    32768u

// Appended rules tested one by one before the index is built anew: an
// eighth of the indexed rules, 4 to 32. Small lists are cheap to build and
// their walks feel the tail most.
#define RULE_INDEX_TAIL_MIN 4

// Never linked into the list; the index only points at it.
RuleRecord rule_index_vacant;

void rule_index_init(void)
{
    flags_store(&rule_index_vacant, ACTION_DENY | RF_SRC_INVERT);
}

// Deleted rules' places are vacated (in place, or in a copy) until more
// than one in this many stands vacant; then the index is built anew, so
// that the walks' candidates are not mostly vacant places and the build's
// cost is spread over many deletes.
#define RULE_INDEX_VACANT_SHARE 4

static ULONG rule_index_sort_counts[256];
// Per field, the try that fitted at the last build: the next build starts
// there, since a list grows by one rule at a time, and every sixteenth
// build starts over from the exact form in case the list has shrunk.
static ULONG rule_index_field_try[RULE_INDEX_FIELDS];
static ULONG rule_index_builds;

static void* index_alloc(ULONG bytes)
{
    return ExAllocatePoolWithTag(NonPagedPool, bytes, RULE_INDEX_POOL_TAG);
}

static inline ULONG host_order32(ULONG network)
{
    return __builtin_bswap32(network);
}

// A rule whose flag word the verdict may replace by 3 (a count rule with a
// byte limit) is described in its widest form: the replacement drops its
// inversion and port-pair bits, and reads its port area as single ports.
static inline int rule_may_widen(const RuleRecord* rule, ULONG flags)
{
    return (flags & RF_ACTION_MASK) == ACTION_COUNT && rule->byte_limit != 0;
}

// The port list as match_ports reads it: the pair is tried whenever the
// count is not 0, even when it is too small to hold it.
static ULONG port_intervals(const USHORT* entries, LONG count, ULONG range_flag, ULONG mask_flag,
                            ULONG* lo, ULONG* hi)
{
    ULONG n = 0;

    if (count == 0)
        return RULE_FIELD_ANY;
    if (mask_flag) {
        // Every port that agrees with the value in the mask's bits lies
        // between the value with the free bits clear and with them set.
        ULONG base = (ULONG)(entries[0] & entries[1]);
        lo[n] = base;
        hi[n] = base | (~(ULONG)entries[1] & 0xFFFFu);
        n++;
        entries += 2;
        count -= 2;
    }
    if (range_flag) {
        if (entries[0] <= entries[1]) {
            lo[n] = entries[0];
            hi[n] = entries[1];
            n++;
        }
        entries += 2;
        count -= 2;
    }
    for (; count > 0; count--, entries++) {
        lo[n] = *entries;
        hi[n] = *entries;
        n++;
    }
    return n;
}

static ULONG address_interval(ULONG addr, ULONG mask, ULONG inverted, ULONG* lo, ULONG* hi)
{
    ULONG a = host_order32(addr);
    ULONG m = host_order32(mask);

    if (addr == 0 || inverted || m == 0)
        return RULE_FIELD_ANY;
    // For a prefix this is exact; for any other mask it holds every address
    // that agrees with the rule's in the mask's bits.
    lo[0] = a & m;
    hi[0] = (a & m) | ~m;
    return 1;
}

// The intervals of field for rule, RULE_FIELD_ANY when the rule makes no
// test there, 0 when it can never pass the field's test.
static ULONG rule_field_exact(const RuleRecord* rule, ULONG flags, int field, ULONG* lo, ULONG* hi)
{
    int wide = rule_may_widen(rule, flags);
    const USHORT* entries = (const USHORT*)((const UCHAR*)rule +
                                            __builtin_offsetof(RuleRecord, ports));
    LONG src_count = rule->port_counts & 0x0F;
    LONG dst_count = rule->port_counts >> 4;

    switch (field) {
    case RULE_FIELD_PROTOCOL:
        if (rule->protocol == 0)
            return RULE_FIELD_ANY;
        lo[0] = rule->protocol;
        hi[0] = rule->protocol;
        return 1;
    case RULE_FIELD_SRC_ADDR:
        return address_interval(rule->src_addr, rule->src_mask, flags & RF_SRC_INVERT, lo, hi);
    case RULE_FIELD_DST_ADDR:
        return address_interval(rule->dst_addr, rule->dst_mask, flags & RF_DST_INVERT, lo, hi);
    case RULE_FIELD_SRC_PORT:
        if (wide)
            return RULE_FIELD_ANY;
        return port_intervals(entries, src_count, flags & RF_SRC_RANGE, flags & RF_SRC_MASK, lo,
                              hi);
    default:
        if (wide)
            return RULE_FIELD_ANY;
        return port_intervals(entries + src_count, dst_count, flags & RF_DST_RANGE,
                              flags & RF_DST_MASK, lo, hi);
    }
}

// As rule_field_exact, but a rule with an interval wider than 2^width_bits
// values counts as making no test: wide intervals cover many elementary
// intervals, and their rule would be written into the set of each.
static ULONG rule_field_intervals(const RuleRecord* rule, ULONG flags, int field, ULONG width_bits,
                                  ULONG* lo, ULONG* hi)
{
    ULONG n = rule_field_exact(rule, flags, field, lo, hi);
    ULONG k;

    if (n == RULE_FIELD_ANY || width_bits >= 32)
        return n;
    for (k = 0; k < n; k++) {
        if (hi[k] - lo[k] >= (1u << width_bits) - 1)
            return RULE_FIELD_ANY;
    }
    return n;
}

// Sorts keys by their bits from first_shift up (32: an event's value, the
// order among equal values not mattering to the sweep; 0: the whole key).
static void sort_keys(ULONGLONG* events, ULONGLONG* scratch, ULONG count, ULONG first_shift)
{
    ULONGLONG* from = events;
    ULONGLONG* to = scratch;
    ULONG shift;

    for (shift = first_shift; shift < 64; shift += 8) {
        ULONG i;
        ULONG sum = 0;

        RtlZeroMemory(rule_index_sort_counts, sizeof(rule_index_sort_counts));
        for (i = 0; i < count; i++)
            rule_index_sort_counts[(ULONG)(from[i] >> shift) & 0xFF]++;
        // A byte that every value shares (the high bytes of ports and
        // protocols) needs no pass.
        if (count == 0 || rule_index_sort_counts[(ULONG)(from[0] >> shift) & 0xFF] == count)
            continue;
        for (i = 0; i < 256; i++) {
            ULONG c = rule_index_sort_counts[i];
            rule_index_sort_counts[i] = sum;
            sum += c;
        }
        for (i = 0; i < count; i++)
            to[rule_index_sort_counts[(ULONG)(from[i] >> shift) & 0xFF]++] = from[i];
        to = from;
        from = to == events ? scratch : events;
    }
    if (from != events)
        RtlCopyMemory(events, from, (SIZE_T)count * sizeof(ULONGLONG));
}

// An event: the value above, the position and whether it opens or closes
// an interval below.
static inline ULONGLONG make_event(ULONG value, ULONG position, int opens)
{
    return ((ULONGLONG)value << 32) | ((ULONGLONG)position << 1) | (ULONGLONG)(opens ? 1 : 0);
}

struct FieldSweep {
    ULONG block_count;
    ULONG summary_words;
    // The sweep's own positions go on past the rules' with one per group,
    // in one more block: its running set names the groups that cover the
    // value as well as the rules.
    ULONG sweep_words;
    UCHAR* open;         // per rule and group: its open intervals
    ULONGLONG* running;  // block_count + 1: the running set
    ULONGLONG* summary;  // sweep_words: its nonzero blocks
    ULONGLONG* any;      // block_count: the rules that make no test
    // The groups, their intervals as lo << 32 | hi, ascending.
    ULONG group_count;
    ULONGLONG group_keys[RULE_INDEX_GROUPS_MAX];
    // What the field needs, counted by the first pass.
    ULONG intervals;
    ULONG sets;
    ULONG entries;
};

struct FieldLayout {
    ULONG lows, interval_sets, set_first, set_summaries, entry_blocks, entry_words, any,
        any_summary, group_bits, group_summaries, head, head_buckets, bytes;
};

// About two intervals a bucket, 16 to 4,096 buckets.
static ULONG head_buckets(ULONG intervals)
{
    ULONG buckets = 16;

    while (buckets < 4096 && buckets * 2 < intervals)
        buckets *= 2;
    return buckets;
}

// One field's first pass, kept until its build: the events sorted, what
// the sets need, its groups and its rules without a test.
struct FieldPlan {
    ULONGLONG* events;
    ULONG event_count;
    FieldLayout layout;
    ULONG group_count;
    ULONGLONG group_keys[RULE_INDEX_GROUPS_MAX];
    ULONGLONG* any;  // block_count
};

static ULONG align8(ULONG n)
{
    return (n + 7) & ~7u;
}

static void field_layout(const FieldSweep* s, FieldLayout* l)
{
    ULONG at = 0;

    l->set_summaries = at;
    at += s->sets * s->summary_words * 8;
    l->entry_words = at;
    at += s->entries * 8;
    l->any = at;
    at += s->block_count * 8;
    l->any_summary = at;
    at += s->summary_words * 8;
    l->group_bits = at;
    at += s->group_count * s->block_count * 8;
    l->group_summaries = at;
    at += s->group_count * s->summary_words * 8;
    l->lows = at;
    at += s->intervals * 4;
    l->interval_sets = at;
    at = align8(at + s->intervals * 4);
    l->set_first = at;
    at = align8(at + (s->sets + 1) * 4);
    l->entry_blocks = at;
    at = align8(at + s->entries * 2);
    l->head_buckets = head_buckets(s->intervals);
    l->head = at;
    at += l->head_buckets * 4;
    l->bytes = at;
}

// Applies the events of one value; 1 when the running set changed.
static int sweep_apply(FieldSweep* s, const ULONGLONG* events, ULONG first, ULONG end)
{
    int changed = 0;
    ULONG i;

    for (i = first; i < end; i++) {
        ULONG position = (ULONG)(events[i] >> 1) & 0x7FFFFFFF;
        ULONG block = position / RULE_INDEX_BLOCK_BITS;
        ULONGLONG bit = 1ull << (position % RULE_INDEX_BLOCK_BITS);
        UCHAR before = s->open[position];

        if (events[i] & 1)
            s->open[position] = (UCHAR)(before + 1);
        else
            s->open[position] = (UCHAR)(before - 1);
        if ((before == 0) == (s->open[position] == 0))
            continue;
        changed = 1;
        s->running[block] ^= bit;
        if (s->running[block] != 0)
            s->summary[block / 64] |= 1ull << (block % 64);
        else
            s->summary[block / 64] &= ~(1ull << (block % 64));
    }
    return changed;
}

// One pass of the sweep. Without out it only counts; with it, it fills out
// from the counts of the first pass.
static void field_sweep(FieldSweep* s, const ULONGLONG* events, ULONG event_count,
                        RuleIndexField* out)
{
    ULONG* lows = out ? (ULONG*)out->lows : NULL;
    ULONG* interval_sets = out ? (ULONG*)out->interval_sets : NULL;
    ULONG* set_first = out ? (ULONG*)out->set_first : NULL;
    ULONGLONG* summaries = out ? (ULONGLONG*)out->set_summaries : NULL;
    USHORT* blocks = out ? (USHORT*)out->entry_blocks : NULL;
    ULONGLONG* words = out ? (ULONGLONG*)out->entry_words : NULL;
    ULONG intervals = 0;
    ULONG sets = 1;  // set 0 is the empty set
    ULONG entries = 0;
    ULONG i = 0;
    ULONG w;

    RtlZeroMemory(s->running, (SIZE_T)(s->block_count + 1) * 8);
    RtlZeroMemory(s->summary, (SIZE_T)s->sweep_words * 8);
    if (out) {
        set_first[0] = 0;
        set_first[1] = 0;
        for (w = 0; w < s->summary_words; w++)
            summaries[w] = 0;
    }

    while (i < event_count || intervals == 0) {
        ULONG value = i < event_count ? (ULONG)(events[i] >> 32) : 0;
        ULONG end = i;
        int changed;
        int empty = 1;

        // The first interval starts at 0, whether or not an event lies there.
        if (intervals == 0 && (i == event_count || value != 0)) {
            value = 0;
            changed = 1;
        } else {
            while (end < event_count && (ULONG)(events[end] >> 32) == value)
                end++;
            changed = sweep_apply(s, events, i, end) || intervals == 0;
            i = end;
        }
        if (!changed)
            continue;

        for (w = 0; w < s->sweep_words; w++) {
            if (s->summary[w] != 0)
                empty = 0;
        }
        if (out) {
            lows[intervals] = value;
            interval_sets[intervals] = empty ? 0 : sets;
        }
        intervals++;
        if (empty)
            continue;

        for (w = 0; w < s->sweep_words; w++) {
            ULONGLONG bits = s->summary[w];

            // The stored summary names the rules' blocks only.
            if (out && w < s->summary_words) {
                ULONGLONG rule_blocks = bits;

                if (w == s->block_count / 64)
                    rule_blocks &= (1ull << (s->block_count % 64)) - 1;
                summaries[sets * s->summary_words + w] = rule_blocks;
            }
            while (bits != 0) {
                ULONG block = w * 64 + (ULONG)__builtin_ctzll(bits);

                bits &= bits - 1;
                if (out) {
                    blocks[entries] = (USHORT)block;
                    words[entries] = s->running[block];
                }
                entries++;
            }
        }
        if (out)
            set_first[sets + 1] = entries;
        sets++;
    }
    s->intervals = intervals;
    s->sets = sets;
    s->entries = entries;
}

static inline ULONGLONG interval_key(ULONG lo, ULONG hi)
{
    return ((ULONGLONG)lo << 32) | hi;
}

// The group of the interval [lo, hi], or RULE_INDEX_GROUPS_MAX.
static ULONG group_of(const FieldSweep* s, ULONG lo, ULONG hi)
{
    ULONGLONG key = interval_key(lo, hi);
    ULONG low = 0;
    ULONG high = s->group_count;

    while (low < high) {
        ULONG middle = low + (high - low) / 2;

        if (s->group_keys[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low < s->group_count && s->group_keys[low] == key ? low : RULE_INDEX_GROUPS_MAX;
}

// Chooses the field's groups: the intervals that most rules share, at
// least RULE_INDEX_GROUP_MIN rules each. keys and scratch hold one entry
// per interval.
static void field_groups(const RuleIndex* index, int field, ULONG width_bits, FieldSweep* s,
                         ULONGLONG* keys, ULONGLONG* scratch)
{
    ULONG counts[RULE_INDEX_GROUPS_MAX];
    ULONG key_count = 0;
    ULONG position;
    ULONG i;
    ULONG j;

    s->group_count = 0;
    for (position = 0; position < index->rule_count; position++) {
        const RuleRecord* rule = index->rules[position];
        ULONG lo[RULE_FIELD_MAX_INTERVALS];
        ULONG hi[RULE_FIELD_MAX_INTERVALS];
        ULONG n = rule_field_intervals(rule, flags_load(rule), field, width_bits, lo, hi);
        ULONG k;

        if (n == RULE_FIELD_ANY)
            continue;
        for (k = 0; k < n; k++)
            keys[key_count++] = interval_key(lo[k], hi[k]);
    }
    sort_keys(keys, scratch, key_count, 0);

    // The largest runs of one key, kept in descending size.
    for (i = 0; i < key_count; i = j) {
        ULONG size;
        ULONG at;

        for (j = i + 1; j < key_count && keys[j] == keys[i]; j++)
            ;
        size = j - i;
        if (size < RULE_INDEX_GROUP_MIN)
            continue;
        if (s->group_count == RULE_INDEX_GROUPS_MAX && counts[s->group_count - 1] >= size)
            continue;
        if (s->group_count < RULE_INDEX_GROUPS_MAX)
            s->group_count++;
        for (at = s->group_count - 1; at > 0 && counts[at - 1] < size; at--) {
            counts[at] = counts[at - 1];
            s->group_keys[at] = s->group_keys[at - 1];
        }
        counts[at] = size;
        s->group_keys[at] = keys[i];
    }
    // Ascending by key, for group_of's bisection.
    for (i = 1; i < s->group_count; i++) {
        ULONGLONG key = s->group_keys[i];

        for (j = i; j > 0 && s->group_keys[j - 1] > key; j--)
            s->group_keys[j] = s->group_keys[j - 1];
        s->group_keys[j] = key;
    }
}

// The events of field: each rule's intervals opened and closed, unsorted,
// but a group's interval once for the group, at its place behind the
// rules; the rules that make no test there go into any. With group_bits,
// the groups' rules are set there.
static ULONG field_events(const RuleIndex* index, int field, ULONG width_bits, const FieldSweep* s,
                          ULONGLONG* events, ULONGLONG* any, ULONGLONG* group_bits)
{
    ULONG event_count = 0;
    ULONG position;
    ULONG g;

    RtlZeroMemory(any, (SIZE_T)index->block_count * 8);
    for (position = 0; position < index->rule_count; position++) {
        const RuleRecord* rule = index->rules[position];
        ULONG lo[RULE_FIELD_MAX_INTERVALS];
        ULONG hi[RULE_FIELD_MAX_INTERVALS];
        ULONG n = rule_field_intervals(rule, flags_load(rule), field, width_bits, lo, hi);
        ULONG k;

        if (n == RULE_FIELD_ANY) {
            any[position / RULE_INDEX_BLOCK_BITS] |= 1ull << (position % RULE_INDEX_BLOCK_BITS);
            continue;
        }
        for (k = 0; k < n; k++) {
            g = s->group_count != 0 ? group_of(s, lo[k], hi[k]) : RULE_INDEX_GROUPS_MAX;
            if (g != RULE_INDEX_GROUPS_MAX) {
                if (group_bits != NULL)
                    group_bits[g * index->block_count + position / RULE_INDEX_BLOCK_BITS] |=
                        1ull << (position % RULE_INDEX_BLOCK_BITS);
                continue;
            }
            events[event_count++] = make_event(lo[k], position, 1);
            if (hi[k] != 0xFFFFFFFFu)
                events[event_count++] = make_event(hi[k] + 1, position, 0);
        }
    }
    for (g = 0; g < s->group_count; g++) {
        ULONG lo = (ULONG)(s->group_keys[g] >> 32);
        ULONG hi = (ULONG)s->group_keys[g];
        ULONG at = index->block_count * RULE_INDEX_BLOCK_BITS + g;

        events[event_count++] = make_event(lo, at, 1);
        if (hi != 0xFFFFFFFFu)
            events[event_count++] = make_event(hi + 1, at, 0);
    }
    return event_count;
}

// Fills the field's head: the buckets cover the values from the second
// interval's start to the last's, in steps of a power of two.
static void field_head(RuleIndexField* out, ULONG* head, ULONG buckets)
{
    const ULONG* lows = out->lows;
    ULONG last = out->intervals - 1;
    ULONG base = last > 0 ? lows[1] : 0;
    ULONG span = lows[last] - base;
    ULONG shift = 0;
    ULONG at = 0;
    ULONG b;

    while (shift < 32 && (span >> shift) >= buckets)
        shift++;
    for (b = 0; b < buckets; b++) {
        ULONGLONG first = (ULONGLONG)base + ((ULONGLONG)b << shift);

        while (at < last && lows[at + 1] <= first)
            at++;
        head[b] = at;
    }
    out->head_buckets = buckets;
    out->head_base = base;
    out->head_shift = shift;
    out->head = head;
}

// Each try leaves wider intervals out of the sets; after the last the
// field stays unindexed.
static const ULONG field_widths[] = {32, 20, 16, 12, 8};
#define RULE_FIELD_TRIES (sizeof(field_widths) / sizeof(field_widths[0]))

// The first pass of field's build at try attempt: its groups, its events
// sorted in events, and what it needs counted into s and *l. The bytes it
// needs (0 for the try that leaves it unindexed).
static ULONG field_plan(const RuleIndex* index, int field, ULONG attempt, FieldSweep* s,
                        FieldPlan* p, ULONGLONG* scratch)
{
    if (attempt == RULE_FIELD_TRIES)
        return 0;
    field_groups(index, field, field_widths[attempt], s, p->events, scratch);
    p->event_count = field_events(index, field, field_widths[attempt], s, p->events, p->any, NULL);
    sort_keys(p->events, scratch, p->event_count, 32);
    RtlZeroMemory(s->open, (SIZE_T)(s->block_count + 1) * RULE_INDEX_BLOCK_BITS);
    field_sweep(s, p->events, p->event_count, NULL);
    field_layout(s, &p->layout);
    p->group_count = s->group_count;
    RtlCopyMemory(p->group_keys, s->group_keys, sizeof(p->group_keys));
    return p->layout.bytes;
}

// Builds one field into its place from its plan at try attempt. 0 when
// the pool failed.
static int field_build(RuleIndex* index, int field, ULONG attempt, FieldSweep* s,
                       const FieldPlan* p, ULONGLONG* scratch)
{
    const FieldLayout* l = &p->layout;
    const ULONGLONG* events = p->events;
    RuleIndexField* out = &index->fields[field];
    ULONG width_bits = attempt < RULE_FIELD_TRIES ? field_widths[attempt] : 32;
    ULONG block;
    ULONGLONG* any;
    ULONGLONG* any_summary;
    UCHAR* base;

    out->intervals = 0;
    out->storage = NULL;
    out->bytes = 0;
    // No rule tests the field (or those that do can never pass it, which
    // the full tests see): every rule passes it, and it is not looked up.
    if (attempt == RULE_FIELD_TRIES || p->event_count == 0)
        return 1;
    s->any = p->any;
    s->group_count = p->group_count;
    RtlCopyMemory(s->group_keys, p->group_keys, sizeof(s->group_keys));

    base = (UCHAR*)index_alloc(l->bytes);
    if (base == NULL)
        return 0;
    out->storage = base;
    out->bytes = l->bytes;
    out->lows = (const ULONG*)(base + l->lows);
    out->interval_sets = (const ULONG*)(base + l->interval_sets);
    out->set_first = (const ULONG*)(base + l->set_first);
    out->set_summaries = (const ULONGLONG*)(base + l->set_summaries);
    out->entry_blocks = (const USHORT*)(base + l->entry_blocks);
    out->entry_words = (const ULONGLONG*)(base + l->entry_words);
    any = (ULONGLONG*)(base + l->any);
    any_summary = (ULONGLONG*)(base + l->any_summary);
    out->any = any;
    out->any_summary = any_summary;
    out->group_count = s->group_count;
    out->group_bits = (ULONGLONG*)(base + l->group_bits);
    out->group_summaries = (ULONGLONG*)(base + l->group_summaries);
    if (s->group_count != 0) {
        ULONGLONG* bits = out->group_bits;
        ULONGLONG* summaries = out->group_summaries;
        ULONG g;

        RtlZeroMemory(bits, (SIZE_T)s->group_count * s->block_count * 8);
        RtlZeroMemory(summaries, (SIZE_T)s->group_count * s->summary_words * 8);
        (void)field_events(index, field, width_bits, s, scratch, s->any, bits);
        for (g = 0; g < s->group_count; g++) {
            for (block = 0; block < s->block_count; block++) {
                if (bits[g * s->block_count + block] != 0)
                    summaries[g * s->summary_words + block / 64] |= 1ull << (block % 64);
            }
        }
    }

    RtlCopyMemory(any, s->any, (SIZE_T)s->block_count * 8);
    RtlZeroMemory(any_summary, (SIZE_T)s->summary_words * 8);
    for (block = 0; block < s->block_count; block++) {
        if (any[block] != 0)
            any_summary[block / 64] |= 1ull << (block % 64);
    }

    RtlZeroMemory(s->open, (SIZE_T)(s->block_count + 1) * RULE_INDEX_BLOCK_BITS);
    field_sweep(s, events, p->event_count, out);
    out->intervals = s->intervals;
    field_head(out, (ULONG*)(base + l->head), l->head_buckets);
    return 1;
}

// The first rule after position whose number is at least the skip-to
// target. Numbers ascend unless an automatic number has wrapped, so the
// search is a bisection when they do.
static ULONG skip_target(const RuleIndex* index, ULONG position, int ascending)
{
    USHORT target = index->rules[position]->skipto;
    ULONG low = position + 1;
    ULONG high = index->rule_count;

    if (!ascending) {
        for (; low < high; low++) {
            if (index->rules[low]->number >= target)
                return low;
        }
        return RULE_INDEX_NO_TARGET;
    }
    while (low < high) {
        ULONG middle = low + (high - low) / 2;

        if (index->rules[middle]->number >= target)
            high = middle;
        else
            low = middle + 1;
    }
    return low < index->rule_count ? low : RULE_INDEX_NO_TARGET;
}

void rule_index_free(RuleIndex* index)
{
    int field;

    if (index == NULL)
        return;
    for (field = 0; field < RULE_INDEX_FIELDS && !index->fields_lent; field++) {
        if (index->fields[field].storage != NULL)
            ExFreePool(index->fields[field].storage);
    }
    if (index->rules != NULL)
        ExFreePool(index->rules);
    ExFreePool(index);
}

// The index's rules, skip-to targets and tail in one allocation.
static int index_alloc_fixed(RuleIndex* index)
{
    ULONG count = index->rule_count;
    // Arrays of rule pointers: the sizes are a pointer's on purpose.
    ULONG pointer = (ULONG)sizeof(RuleRecord*);  // NOLINT(bugprone-sizeof-expression)
    ULONG bytes = count * pointer + count * 4 + index->tail_capacity * (pointer + 16) + count * 2;

    index->rules = (RuleRecord**)index_alloc(bytes);
    if (index->rules == NULL)
        return 0;
    index->tail = index->rules + count;
    index->skip_target = (ULONG*)(index->tail + index->tail_capacity);
    index->tail_bounds = index->skip_target + count;
    index->numbers = (USHORT*)(index->tail_bounds + (SIZE_T)4 * index->tail_capacity);
    index->bytes = (ULONG)sizeof(RuleIndex) + bytes;
    return 1;
}

void rule_index_range(const RuleIndex* index, USHORT number, ULONG* first, ULONG* end)
{
    ULONG low = 0;
    ULONG high = index->rule_count;

    if (!index->ascending) {
        *first = 0;
        *end = index->rule_count;
        return;
    }
    while (low < high) {
        ULONG middle = low + (high - low) / 2;

        if (index->numbers[middle] >= number)
            high = middle;
        else
            low = middle + 1;
    }
    *first = low;
    for (high = low; high < index->rule_count && index->numbers[high] == number; high++)
        ;
    *end = high;
}

// The word of the tail's buckets that names tail entry at, whose intervals
// are written, by its source (a = 0) or destination (a = 1) (rule_index.h).
static ULONG* tail_word(RuleIndex* index, ULONG at, ULONG a)
{
    ULONG lo = index->tail_bounds[(SIZE_T)4 * at + (SIZE_T)2 * a];
    ULONG hi = index->tail_bounds[(SIZE_T)4 * at + (SIZE_T)2 * a + 1];

    if (lo >> 8 == hi >> 8)
        return &index->tail_near[a][0][rule_index_tail_bucket(lo >> 8)];
    if (lo >> 16 == hi >> 16)
        return &index->tail_near[a][1][rule_index_tail_bucket(lo >> 16)];
    return &index->tail_wide[a];
}

static void tail_place(RuleIndex* index, ULONG at)
{
    index_mask_add(tail_word(index, at, 0), 1u << at);
    index_mask_add(tail_word(index, at, 1), 1u << at);
}

// Clears position's bit in one dense vector, and block's bit in its
// summary once the block has no bit left.
static void dense_forget(ULONGLONG* bits, ULONGLONG* summary, ULONG position)
{
    ULONG block = position / RULE_INDEX_BLOCK_BITS;
    ULONGLONG bit = 1ull << (position % RULE_INDEX_BLOCK_BITS);

    if ((bits[block] & bit) == 0)
        return;
    index_word_clear(&bits[block], bit);
    if (bits[block] == 0)
        index_word_clear(&summary[block / 64], 1ull << (block % 64));
}

// A vacated place leaves the dense vectors of every field (any and its
// groups), and a block's summary bit goes once no bit of the block is
// left there, so that walks no longer visit the vacant record. That
// matters most for a rule that tests few fields: it stood in the any of
// the others and kept its block alive through their lookups. Its bits in
// the sets of the intervals it covers stay until the next build.
static void index_forget(RuleIndex* index, ULONG position)
{
    int field;

    for (field = 0; field < RULE_INDEX_FIELDS; field++) {
        RuleIndexField* f = &index->fields[field];
        ULONG g;

        if (f->intervals == 0)
            continue;
        dense_forget(f->any, f->any_summary, position);
        for (g = 0; g < f->group_count; g++)
            dense_forget(&f->group_bits[(SIZE_T)g * index->block_count],
                         &f->group_summaries[(SIZE_T)g * index->summary_words], position);
    }
}

// The same for a vacated tail entry: it leaves the tail's buckets.
static void tail_forget(RuleIndex* index, ULONG at)
{
    index_mask_clear(tail_word(index, at, 0), 1u << at);
    index_mask_clear(tail_word(index, at, 1), 1u << at);
}

// The last rule before position (or, for the tail, before tail entry at)
// that stays: neither vacant nor numbered number. Null: the head's place.
static RuleRecord* kept_before(const RuleIndex* index, int in_tail, ULONG at, USHORT number)
{
    ULONG position;

    if (in_tail) {
        while (at > 0) {
            RuleRecord* rule = index->tail[--at];

            if (rule != &rule_index_vacant && rule->number != number)
                return rule;
        }
        at = index->live_end;
    }
    for (position = at; position > 0; position--) {
        RuleRecord* rule = index->rules[position - 1];

        if (rule != &rule_index_vacant && rule->number != number)
            return rule;
    }
    return NULL;
}

ULONG rule_index_vacate(RuleIndex* index, USHORT number, RuleIndexMatch* matches, ULONG max,
                        int* compact)
{
    ULONG low;
    ULONG end;
    ULONG position;
    ULONG at;
    ULONG count = 0;

    // With ascending numbers a skip-to target is the first place whose
    // number is at least the target, and every later place bears one too.
    // A walk that lands on a vacated target goes on to the next candidate,
    // which is then the first later rule still there that the target
    // admits: the targets stay as they are. Without that order a vacated
    // target may have lower numbers behind it, and the copy moves it. So
    // does a target with nothing but vacant places behind it, which must
    // become none (the tail's rules, or the next rule).
    if (!index->ascending)
        return RULE_INDEX_CANNOT;
    rule_index_range(index, number, &low, &end);
    if (end >= index->live_end && low < index->live_end)
        return RULE_INDEX_CANNOT;

    // Found and counted before anything changes, so that a refusal leaves
    // the index as it was.
    for (position = low; position < end; position++) {
        if (index->rules[position] == &rule_index_vacant)
            continue;
        if (count == max)
            return RULE_INDEX_CANNOT;
        matches[count].rule = index->rules[position];
        matches[count].predecessor = kept_before(index, 0, position, number);
        count++;
    }
    for (at = 0; at < index->tail_length; at++) {
        RuleRecord* rule = index->tail[at];

        if (rule == &rule_index_vacant || rule->number != number)
            continue;
        if (count == max)
            return RULE_INDEX_CANNOT;
        matches[count].rule = rule;
        matches[count].predecessor = kept_before(index, 1, at, number);
        count++;
    }

    // The vacant record's number, 0, is no tail skip-to's target but for a
    // target of 0, which any next entry meets alike.
    for (position = low; position < end; position++) {
        if (index->rules[position] != &rule_index_vacant) {
            index_rule_vacate(&index->rules[position], &rule_index_vacant);
            index_forget(index, position);
            index->vacant++;
        }
    }
    for (at = 0; at < index->tail_length; at++) {
        if (index->tail[at] != &rule_index_vacant && index->tail[at]->number == number) {
            index_rule_vacate(&index->tail[at], &rule_index_vacant);
            tail_forget(index, at);
            index->vacant++;
        }
    }
    *compact = index->vacant * RULE_INDEX_VACANT_SHARE > index->rule_count;
    return count;
}

RuleIndex* rule_index_without(RuleIndex* index, USHORT number)
{
    RuleIndex* copy;
    ULONG position;
    ULONG length = 0;
    ULONG at;
    int field;

    copy = (RuleIndex*)index_alloc(sizeof(RuleIndex));
    if (copy == NULL)
        return NULL;
    RtlCopyMemory(copy, index, sizeof(*copy));
    copy->rules = NULL;
    copy->fields_lent = 1;  // until the copy is complete
    RtlZeroMemory(copy->tail_near, sizeof(copy->tail_near));
    RtlZeroMemory(copy->tail_wide, sizeof(copy->tail_wide));
    if (!index_alloc_fixed(copy))
        goto fail;

    for (position = 0; position < copy->rule_count; position++) {
        RuleRecord* rule = index->rules[position];

        if (rule != &rule_index_vacant && rule->number == number) {
            rule = &rule_index_vacant;
            copy->vacant++;
        }
        copy->rules[position] = rule;
        copy->numbers[position] = index->numbers[position];
    }
    if (copy->vacant * RULE_INDEX_VACANT_SHARE > copy->rule_count)
        goto fail;
    copy->live_end = copy->rule_count;
    while (copy->live_end > 0 && copy->rules[copy->live_end - 1] == &rule_index_vacant)
        copy->live_end--;
    for (at = 0; at < index->tail_length; at++) {
        if (index->tail[at] == &rule_index_vacant)
            copy->vacant--;
        else if (index->tail[at]->number != number) {
            RtlCopyMemory(&copy->tail_bounds[(SIZE_T)4 * length],
                          &index->tail_bounds[(SIZE_T)4 * at], 16);
            copy->tail[length] = index->tail[at];
            tail_place(copy, length++);
        }
    }
    copy->tail_length = length;

    // A target that is now vacant moves on to the first later rule that
    // is not and bears a number at least the target.
    for (position = 0; position < copy->rule_count; position++) {
        ULONG target = index->skip_target[position];
        const RuleRecord* rule = copy->rules[position];

        if (target != RULE_INDEX_NO_TARGET) {
            while (target < copy->rule_count && (copy->rules[target] == &rule_index_vacant ||
                                                 copy->rules[target]->number < rule->skipto))
                target++;
            if (target == copy->rule_count)
                target = RULE_INDEX_NO_TARGET;
        }
        copy->skip_target[position] = target;
    }

    // The copy is complete: the places it vacated leave the fields it
    // shares with index, whose walks may meet them either way.
    for (position = 0; position < copy->rule_count; position++) {
        if (copy->rules[position] == &rule_index_vacant &&
            index->rules[position] != &rule_index_vacant)
            index_forget(copy, position);
    }
    for (field = 0; field < RULE_INDEX_FIELDS; field++)
        copy->bytes += copy->fields[field].bytes;
    copy->fields_lent = 0;
    index->fields_lent = 1;
    return copy;

fail:
    rule_index_free(copy);
    return NULL;
}

RuleIndex* rule_index_build(RuleRecord* head)
{
    RuleIndex* index;
    RuleRecord* rule;
    ULONG count = 0;
    ULONG position;
    ULONG events_max = 0;
    ULONG need[RULE_INDEX_FIELDS] = {0, 0, 0, 0, 0};
    ULONG budget;
    ULONG total;
    ULONG tries[RULE_INDEX_FIELDS];
    ULONG sizes[RULE_INDEX_FIELDS];
    ULONG plan_words = 0;
    FieldPlan plans[RULE_INDEX_FIELDS];
    int ascending = 1;
    int field;
    FieldSweep sweep;
    ULONGLONG* events = NULL;
    ULONGLONG* scratch = NULL;

    for (rule = head; rule != NULL; rule = rule_locked_next(rule)) {
        if (++count > RULE_INDEX_MAX_RULES)
            return NULL;
    }
    if (count < RULE_INDEX_MIN_RULES)
        return NULL;

    index = (RuleIndex*)index_alloc(sizeof(RuleIndex));
    if (index == NULL)
        return NULL;
    RtlZeroMemory(index, sizeof(*index));
    index->rule_count = count;
    index->block_count = (count + RULE_INDEX_BLOCK_BITS - 1) / RULE_INDEX_BLOCK_BITS;
    index->summary_words = (index->block_count + 63) / 64;
    index->tail_capacity = count / 8;
    if (index->tail_capacity < RULE_INDEX_TAIL_MIN)
        index->tail_capacity = RULE_INDEX_TAIL_MIN;
    if (index->tail_capacity > RULE_INDEX_TAIL_MAX)
        index->tail_capacity = RULE_INDEX_TAIL_MAX;

    if (!index_alloc_fixed(index))
        goto fail;

    position = 0;
    for (rule = head; rule != NULL; rule = rule_locked_next(rule)) {
        if (position > 0 && rule->number < index->rules[position - 1]->number)
            ascending = 0;
        index->numbers[position] = rule->number;
        index->rules[position++] = rule;
    }
    index->ascending = ascending;
    index->live_end = count;
    for (position = 0; position < count; position++) {
        RuleRecord* r = index->rules[position];

        index->skip_target[position] = (flags_load(r) & RF_ACTION_MASK) == ACTION_SKIPTO
                                           ? skip_target(index, position, ascending)
                                           : RULE_INDEX_NO_TARGET;
    }

    // Each field's events are kept from its plan to its build; the sort's
    // scratch needs room for the largest. The rules are read once for all
    // fields, each record while it is at hand.
    for (position = 0; position < count; position++) {
        const RuleRecord* r = index->rules[position];
        ULONG flags = flags_load(r);

        for (field = 0; field < RULE_INDEX_FIELDS; field++) {
            ULONG lo[RULE_FIELD_MAX_INTERVALS];
            ULONG hi[RULE_FIELD_MAX_INTERVALS];
            ULONG n = rule_field_exact(r, flags, field, lo, hi);

            if (n != RULE_FIELD_ANY)
                need[field] += 2 * n;
        }
    }
    // The groups' own events, besides.
    for (field = 0; field < RULE_INDEX_FIELDS; field++) {
        need[field] += 2 * RULE_INDEX_GROUPS_MAX;
        if (need[field] > events_max)
            events_max = need[field];
        plan_words += need[field] + index->block_count;
    }

    sweep.block_count = index->block_count;
    sweep.summary_words = index->summary_words;
    sweep.sweep_words = (index->block_count + 1 + 63) / 64;
    sweep.open = (UCHAR*)index_alloc((index->block_count + 1) * RULE_INDEX_BLOCK_BITS);
    sweep.running = (ULONGLONG*)index_alloc((index->block_count + 1) * 8);
    sweep.summary = (ULONGLONG*)index_alloc(sweep.sweep_words * 8);
    events = (ULONGLONG*)index_alloc(plan_words * 8);
    scratch = (ULONGLONG*)index_alloc(events_max * 8);
    if (sweep.open == NULL || sweep.running == NULL || sweep.summary == NULL || events == NULL ||
        scratch == NULL)
        goto fail_sweep;
    plan_words = 0;
    for (field = 0; field < RULE_INDEX_FIELDS; field++) {
        plans[field].events = events + plan_words;
        plans[field].any = events + plan_words + need[field];
        plan_words += need[field] + index->block_count;
    }

    // The fields share one allowance. Each starts at the try that fitted
    // last time; while they need more, the dearest is widened.
    budget = RULE_FIELD_BYTES_PER_RULE * count + RULE_FIELD_BYTES_SLACK;
    rule_index_builds++;
    total = 0;
    for (field = 0; field < RULE_INDEX_FIELDS; field++) {
        tries[field] = rule_index_builds % 16 == 0 ? 0 : rule_index_field_try[field];
        sizes[field] = field_plan(index, field, tries[field], &sweep, &plans[field], scratch);
        total += sizes[field];
    }
    while (total > budget) {
        int dearest = 0;

        for (field = 1; field < RULE_INDEX_FIELDS; field++) {
            if (sizes[field] > sizes[dearest])
                dearest = field;
        }
        total -= sizes[dearest];
        tries[dearest]++;
        sizes[dearest] = field_plan(index, dearest, tries[dearest], &sweep, &plans[dearest],
                                    scratch);
        total += sizes[dearest];
    }
    for (field = 0; field < RULE_INDEX_FIELDS; field++) {
        rule_index_field_try[field] = tries[field];
        if (!field_build(index, field, tries[field], &sweep, &plans[field], scratch))
            goto fail_sweep;
        index->bytes += index->fields[field].bytes;
    }

    ExFreePool(scratch);
    ExFreePool(events);
    ExFreePool(sweep.summary);
    ExFreePool(sweep.running);
    ExFreePool(sweep.open);
    return index;

fail_sweep:
    if (scratch != NULL)
        ExFreePool(scratch);
    if (events != NULL)
        ExFreePool(events);
    if (sweep.summary != NULL)
        ExFreePool(sweep.summary);
    if (sweep.running != NULL)
        ExFreePool(sweep.running);
    if (sweep.open != NULL)
        ExFreePool(sweep.open);
fail:
    rule_index_free(index);
    return NULL;
}

int rule_index_append(RuleIndex* index, RuleRecord* node)
{
    ULONG length = index->tail_length;

    ULONG* bounds = &index->tail_bounds[(SIZE_T)4 * length];
    ULONG flags = flags_load(node);
    int field;

    if (length == index->tail_capacity)
        return 0;
    // The addresses never change once a rule is stored, and a replaced
    // flag word only ever clears an inversion (an inverted address counts
    // as any here already).
    for (field = RULE_FIELD_SRC_ADDR; field <= RULE_FIELD_DST_ADDR; field++) {
        ULONG lo[RULE_FIELD_MAX_INTERVALS];
        ULONG hi[RULE_FIELD_MAX_INTERVALS];
        ULONG n = rule_field_exact(node, flags, field, lo, hi);
        ULONG* b = &bounds[(SIZE_T)2 * (ULONG)(field - RULE_FIELD_SRC_ADDR)];

        b[0] = n == RULE_FIELD_ANY ? 0 : lo[0];
        b[1] = n == RULE_FIELD_ANY ? 0xFFFFFFFFu : hi[0];
    }
    tail_place(index, length);
    index->tail[length] = node;
    index_count_publish(&index->tail_length, length + 1);
    return 1;
}
