// filter.cpp: the packet verdict and the header tests it applies per rule.
//
// Everything here runs at DISPATCH_LEVEL on any processor, several at once.
// Rules are read in place under the rule-list guard; the only writes are the
// interlocked counters, on one path the flag word, and the deciding rule in
// the walk's own processor slot. The matchers and the walk share this file
// so that the walk's calls into them inline.
#include "filter/filter.h"

#include "log/log.h"
#include "rules/rule_atomic.h"
#include "rules/rule_index.h"
#include "rules/rules.h"

#define IP_PROTOCOL_ICMP 1
#define IP_PROTOCOL_TCP  6
#define IP_PROTOCOL_UDP  17

// MF_ESTABLISHED refuses a segment whose SYN, RST and ACK bits are SYN alone.
#define TCP_OPENING_MASK 0x16u
#define TCP_OPENING      0x02u

USHORT swap16(USHORT value)
{
    return (USHORT)((value << 8) | (value >> 8));
}

// Header fields may stand at any alignment.
static inline USHORT load16(const UCHAR* p)
{
    USHORT v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

static inline ULONG load32(const UCHAR* p)
{
    ULONG v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

int match_ports(const USHORT* entries, LONG count, USHORT port, ULONG range_flag, ULONG mask_flag)
{
    if (count == 0)
        return 1;
    // The pairs are tried whenever the count is not 0, even when it is too
    // small to hold them; the count then runs out before any single port.
    if (mask_flag) {
        if (((port ^ entries[0]) & entries[1]) == 0)
            return 1;
        entries += 2;
        count -= 2;
    }
    if (range_flag) {
        if (entries[0] <= port && port <= entries[1])
            return 1;
        entries += 2;
        count -= 2;
    }
    for (; count > 0; count--, entries++) {
        if (*entries == port)
            return 1;
    }
    return 0;
}

static inline UCHAR ip_option_class(UCHAR kind)
{
    switch (kind) {
    case 131: return IPOPT_BIT_LSRR;
    case 137: return IPOPT_BIT_SSRR;
    case 7: return IPOPT_BIT_RR;
    case 68: return IPOPT_BIT_TS;
    default: return 0;
    }
}

static inline UCHAR tcp_option_class(UCHAR kind)
{
    switch (kind) {
    case 2: return TCPOPT_BIT_MSS;
    case 3: return TCPOPT_BIT_WINDOW;
    case 4:
    case 5: return TCPOPT_BIT_SACK;
    case 8: return TCPOPT_BIT_TIMESTAMP;
    case 11:
    case 12:
    case 13: return TCPOPT_BIT_CC;
    default: return 0;
    }
}

int match_ip_options(const UCHAR* ip_header, const RuleRecord* rule)
{
    const UCHAR* option = ip_header + 20;
    LONG left = (LONG)(ip_header[0] & 0x0F) * 4 - 20;
    UCHAR required = rule->ipopt_required;
    UCHAR forbidden = rule->ipopt_forbidden;

    while (left > 0) {
        UCHAR kind = option[0];
        LONG length;
        if (kind == 0)
            break;
        if (kind == 1) {
            length = 1;
        } else {
            // A malformed option refuses the rule: its length byte would lie
            // past the header, or its length does not fit what is left.
            if (left == 1)
                return 0;
            length = option[1];
            if (length == 0 || length > left)
                return 0;
        }
        UCHAR seen = ip_option_class(kind);
        required &= (UCHAR)~seen;
        forbidden &= (UCHAR)~seen;
        // From here no well-formed option can change the judgement, so the
        // options behind this point are not looked at.
        if (required == forbidden)
            break;
        option += length;
        left -= length;
    }
    return required == 0 && forbidden == rule->ipopt_forbidden;
}

int match_tcp_options(const UCHAR* tcp_header, const RuleRecord* rule)
{
    const UCHAR* option = tcp_header + 20;
    LONG left = (LONG)(tcp_header[12] >> 4) * 4 - 20;
    UCHAR required = rule->tcpopt_required;
    UCHAR forbidden = rule->tcpopt_forbidden;

    while (left > 0) {
        UCHAR kind = option[0];
        LONG length;
        if (kind == 0)
            break;
        if (kind == 1 || left == 1) {
            // A kind in the area's last byte counts and ends the walk, as an
            // option running past the area does; its length byte lies beyond
            // the header and is not read.
            length = 1;
        } else {
            length = option[1];
            if (length == 0)
                break;
        }
        UCHAR seen = tcp_option_class(kind);
        required &= (UCHAR)~seen;
        forbidden &= (UCHAR)~seen;
        if (required == forbidden)
            break;
        option += length;
        left -= length;
    }
    return required == 0 && forbidden == rule->tcpopt_forbidden;
}

int match_tcp_flags(const UCHAR* tcp_header, const RuleRecord* rule)
{
    UCHAR flags = tcp_header[13];
    if ((rule->match_flags & MF_ESTABLISHED) && (flags & TCP_OPENING_MASK) == TCP_OPENING)
        return 0;
    if ((flags & rule->tcpflags_required) != rule->tcpflags_required)
        return 0;
    if (flags & rule->tcpflags_forbidden)
        return 0;
    return 1;
}

int match_icmp_type(const UCHAR* icmp_header, const RuleRecord* rule)
{
    if (!(flags_load(rule) & RF_ICMP_TYPES))
        return 1;
    UCHAR type = icmp_header[0];
    if (type >= 128)
        return 0;
    return (int)((rule->icmp_types[type >> 5] >> (type & 31)) & 1);
}

// ---------------------------------------------------------------------------
// The verdict

// What one call knows of its packet, read once before the walk. A transport
// field that lies beyond PacketLength is absent: a rule whose tests need it
// does not match, and the description shows "?" in its place.
struct PacketView {
    const UCHAR* header;
    const UCHAR* transport;
    ULONG length;    // bytes at transport
    ULONG src_addr;  // network order, as in the header
    ULONG dst_addr;
    unsigned int recv_if;  // as the hook receives them
    unsigned int send_if;
    ULONG wrong_direction;  // the RF_IN/RF_OUT pattern that excludes it
    USHORT total_length;    // host order
    USHORT src_port;        // host order, when there (2 bytes, 4 bytes)
    USHORT dst_port;
    UCHAR protocol;
    UCHAR has_ports;        // bytes 0-3
    UCHAR has_tcp_flags;    // byte 13
    UCHAR has_tcp_options;  // byte 12 and the whole declared header
    UCHAR has_icmp_type;    // byte 0
    UCHAR incoming;
};

static inline __attribute__((always_inline)) void view_packet(PacketView* view, const UCHAR* header,
                                                              const UCHAR* transport, ULONG length,
                                                              unsigned int recv_if,
                                                              unsigned int send_if)
{
    view->header = header;
    view->transport = transport;
    view->length = length;
    view->src_addr = load32(header + 12);
    view->dst_addr = load32(header + 16);
    view->recv_if = recv_if;
    view->send_if = send_if;
    view->incoming = send_if == INVALID_PF_IF_INDEX;
    view->wrong_direction = view->incoming ? RF_OUT : RF_IN;
    view->total_length = swap16(load16(header + 2));
    view->protocol = header[9];
    view->has_ports = length >= 4;
    view->src_port = length >= 2 ? swap16(load16(transport)) : 0;
    view->dst_port = view->has_ports ? swap16(load16(transport + 2)) : 0;
    view->has_tcp_flags = length >= 14;
    view->has_tcp_options = length >= 13 && length >= (ULONG)(transport[12] >> 4) * 4;
    view->has_icmp_type = length >= 1;
}

// A rule's tests in their fixed order: direction, interfaces, protocol,
// addresses, IP options, then the transport tests of the packet's protocol.
// The answer is FILTER_MATCH, or the first test that failed: the verdict
// only asks whether it is FILTER_MATCH, the trace says which.
// flags is the one snapshot of the flag word that this visit acts on, since
// another processor may replace the word meanwhile.
// Inlined into each walk: a call per rule would cost more than the tests.
static inline __attribute__((always_inline)) UCHAR rule_test(const RuleRecord* rule, ULONG flags,
                                                             const PacketView* view)
{
    if ((flags & (RF_IN | RF_OUT)) == view->wrong_direction)
        return FILTER_MISS_DIRECTION;
    if (flags & (RF_RECV_IF | RF_SEND_IF)) {
        if ((flags & RF_VIA) == RF_VIA) {
            if (rule->recv_if != view->recv_if && rule->recv_if != view->send_if)
                return FILTER_MISS_INTERFACE;
        } else {
            if ((flags & RF_RECV_IF) && rule->recv_if != view->recv_if)
                return FILTER_MISS_INTERFACE;
            if ((flags & RF_SEND_IF) && rule->send_if != view->send_if)
                return FILTER_MISS_INTERFACE;
        }
    }
    if (rule->protocol != 0 && rule->protocol != view->protocol)
        return FILTER_MISS_PROTOCOL;

    int holds = rule->src_addr == 0 || ((view->src_addr ^ rule->src_addr) & rule->src_mask) == 0;
    if (holds == ((flags & RF_SRC_INVERT) != 0))
        return FILTER_MISS_SOURCE;
    holds = rule->dst_addr == 0 || ((view->dst_addr ^ rule->dst_addr) & rule->dst_mask) == 0;
    if (holds == ((flags & RF_DST_INVERT) != 0))
        return FILTER_MISS_DESTINATION;

    if (rule->ipopt_required != rule->ipopt_forbidden && !match_ip_options(view->header, rule))
        return FILTER_MISS_IP_OPTIONS;

    switch (view->protocol) {
    case IP_PROTOCOL_ICMP:
        // Without RF_ICMP_TYPES every type passes and no byte is needed.
        if (flags & RF_ICMP_TYPES) {
            if (!view->has_icmp_type)
                return FILTER_MISS_SHORT;
            if (!match_icmp_type(view->transport, rule))
                return FILTER_MISS_ICMP_TYPE;
        }
        return FILTER_MATCH;
    case IP_PROTOCOL_TCP:
        if (rule->tcpopt_required != rule->tcpopt_forbidden) {
            if (!view->has_tcp_options)
                return FILTER_MISS_SHORT;
            if (!match_tcp_options(view->transport, rule))
                return FILTER_MISS_TCP_OPTIONS;
        }
        if (rule->tcpflags_required != rule->tcpflags_forbidden ||
            (rule->match_flags & MF_ESTABLISHED)) {
            if (!view->has_tcp_flags)
                return FILTER_MISS_SHORT;
            if (!match_tcp_flags(view->transport, rule))
                return FILTER_MISS_TCP_FLAGS;
        }
        break;
    case IP_PROTOCOL_UDP: break;
    default: return FILTER_MATCH;
    }

    LONG src_count = rule->port_counts & 0x0F;
    LONG dst_count = rule->port_counts >> 4;
    if ((src_count | dst_count) == 0)
        return FILTER_MATCH;
    if (!view->has_ports)
        return FILTER_MISS_SHORT;
    // The destination list starts right behind the source list; counts over
    // the ten entries read on into the record, never past it.
    const USHORT* entries = (const USHORT*)((const UCHAR*)rule +
                                            __builtin_offsetof(RuleRecord, ports));
    if (!match_ports(entries, src_count, view->src_port, flags & RF_SRC_RANGE, flags & RF_SRC_MASK))
        return FILTER_MISS_SOURCE_PORT;
    if (!match_ports(entries + src_count, dst_count, view->dst_port, flags & RF_DST_RANGE,
                     flags & RF_DST_MASK))
        return FILTER_MISS_DESTINATION_PORT;
    return FILTER_MATCH;
}

static int describe_port(char* out, int have, USHORT port)
{
    return have ? sprintf(out, "%d", port) : sprintf(out, "?");
}

// The description depends on the packet alone; the walk builds it at most
// once, for the first logged rule that matches.
static void describe_packet(char* description, const PacketView* view)
{
    const UCHAR* s = view->header + 12;
    const UCHAR* d = view->header + 16;
    char* out = description;

    switch (view->protocol) {
    case IP_PROTOCOL_ICMP:
        out += sprintf(out, "ICMP:");
        out += view->length >= 1 ? sprintf(out, "%d", view->transport[0]) : sprintf(out, "?");
        out += view->length >= 2 ? sprintf(out, ".%d", view->transport[1]) : sprintf(out, ".?");
        sprintf(out, " %d.%d.%d.%d %d.%d.%d.%d", s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
        return;
    case IP_PROTOCOL_TCP:
    case IP_PROTOCOL_UDP:
        out += sprintf(out, "%s %d.%d.%d.%d:", view->protocol == IP_PROTOCOL_TCP ? "TCP" : "UDP",
                       s[0], s[1], s[2], s[3]);
        // A packet cut inside the ports still shows the source port.
        out += describe_port(out, view->length >= 2, view->src_port);
        out += sprintf(out, " %d.%d.%d.%d:", d[0], d[1], d[2], d[3]);
        describe_port(out, view->has_ports, view->dst_port);
        return;
    default:
        sprintf(out, "PROTO %d  %d.%d.%d.%d %d.%d.%d.%d", view->protocol, s[0], s[1], s[2], s[3],
                d[0], d[1], d[2], d[3]);
        return;
    }
}

// What one walk keeps on its stack besides the view: the description,
// built at most once, and the number of the rule that decided the packet.
struct WalkScratch {
    char description[512];
    int described;
    ULONG decided;
};

static void log_match(const RuleRecord* rule, ULONG flags, const PacketView* view,
                      WalkScratch* scratch)
{
    char label[32];

    if (!scratch->described) {
        describe_packet(scratch->description, view);
        scratch->described = 1;
    }
    switch (flags & RF_ACTION_MASK) {
    case ACTION_DENY: sprintf(label, "Deny"); break;
    case ACTION_ACCEPT: sprintf(label, "Accept"); break;
    case ACTION_COUNT: sprintf(label, "Count"); break;
    case ACTION_SKIPTO: sprintf(label, "SkipTo %d", rule->skipto); break;
    default: label[0] = 0; break;
    }
    log_message("%d %s %s %s via if%x", rule->number, label, scratch->description,
                view->incoming ? "in" : "out", view->incoming ? view->recv_if : view->send_if);
}

// The first rule after rule whose number is at least its target, else the
// rule right after it: the walk never moves back.
static RuleRecord* skipto_target(const RuleRecord* rule)
{
    RuleRecord* next = rule_walk_next(rule);
    for (RuleRecord* r = next; r != NULL; r = rule_walk_next(r)) {
        if (r->number >= rule->skipto)
            return r;
    }
    return next;
}

// The limit judges the count before this packet: a count equal to the
// limit still lets one more packet through.
static inline __attribute__((always_inline)) int past_byte_limit(const RuleRecord* rule)
{
    return rule->byte_limit != 0 && counter_read(&rule->byte_count) > rule->byte_limit;
}

// What a visit to one rule tells the walk to do next.
enum RuleVisit { VISIT_NEXT, VISIT_SKIPTO, VISIT_DROP, VISIT_FORWARD };

// The full tests of one rule and, when it matches, its log line and its
// action. Both walks visit rules through here, so their effects agree.
static inline __attribute__((always_inline)) RuleVisit
rule_visit(RuleRecord* rule, const PacketView* view, WalkScratch* scratch)
{
    ULONG flags = flags_load(rule);
    if (rule_test(rule, flags, view) != FILTER_MATCH)
        return VISIT_NEXT;
    if (flags & RF_LOG)
        log_match(rule, flags, view, scratch);

    ULONG action = flags & RF_ACTION_MASK;
    if (action == ACTION_SKIPTO)
        return VISIT_SKIPTO;
    if (action == ACTION_DENY) {
        scratch->decided = rule->number;
        return VISIT_DROP;
    }
    if (past_byte_limit(rule)) {
        if (action == ACTION_COUNT)
            flags_store(rule, ACTION_COUNT);
        scratch->decided = rule->number;
        return VISIT_DROP;
    }
    counter_add(&rule->packet_count, 1);
    counter_add(&rule->byte_count, view->total_length);
    if (action == ACTION_COUNT)
        return VISIT_NEXT;
    scratch->decided = rule->number;
    return VISIT_FORWARD;
}

// The walk of the list itself, rule by rule from head.
static inline __attribute__((always_inline)) PF_FORWARD_ACTION
walk_list(RuleRecord* rule, const PacketView* view, WalkScratch* scratch)
{
    while (rule != NULL) {
        switch (rule_visit(rule, view, scratch)) {
        case VISIT_NEXT: rule = rule_walk_next(rule); break;
        case VISIT_SKIPTO: rule = skipto_target(rule); break;
        case VISIT_DROP: return PF_DROP;
        case VISIT_FORWARD: return PF_FORWARD;
        }
    }
    return PF_FORWARD;
}

// ---------------------------------------------------------------------------
// The indexed walk (rules/rule_index.h)

// One indexed field's answer for the packet: the rules with no test on the
// field, the sparse set of the interval that holds the packet's value, and
// the groups that cover it. at moves forward through the set's entries as
// the walk's blocks rise.
struct FieldCursor {
    const ULONGLONG* any;
    const ULONGLONG* any_summary;
    const ULONGLONG* summary;
    const USHORT* blocks;
    const ULONGLONG* words;
    ULONG at;
    ULONG end;
    ULONGLONG groups;  // bit g: group g covers the value
    const ULONGLONG* group_bits;
    const ULONGLONG* group_summaries;
    ULONG block_count;
};

static inline void field_lookup(FieldCursor* c, const RuleIndexField* field, ULONG block_count,
                                ULONG summary_words, ULONG value)
{
    ULONG low = 0;
    ULONG high = 1;

    // The head narrows the bisection to the intervals of one bucket.
    if (value >= field->head_base) {
        ULONG bucket = (value - field->head_base) >> field->head_shift;
        if (bucket + 1 < field->head_buckets) {
            low = field->head[bucket];
            high = field->head[bucket + 1] + 1;
        } else {
            low = field->head[field->head_buckets - 1];
            high = field->intervals;
        }
    }
    while (high - low > 1) {
        ULONG middle = low + (high - low) / 2;
        if (field->lows[middle] <= value)
            low = middle;
        else
            high = middle;
    }
    ULONG set = field->interval_sets[low];
    c->any = field->any;
    c->any_summary = field->any_summary;
    c->summary = field->set_summaries + (SIZE_T)set * summary_words;
    c->blocks = field->entry_blocks;
    c->words = field->entry_words;
    c->at = field->set_first[set];
    c->end = field->set_first[set + 1];
    c->groups = 0;
    c->group_bits = field->group_bits;
    c->group_summaries = field->group_summaries;
    c->block_count = block_count;
    // The groups' entry is the set's last, one block past the rules'.
    if (c->end > c->at && c->blocks[c->end - 1] == block_count) {
        c->end--;
        c->groups = c->words[c->end];
    }
}

// The blocks of summary word w in which the field may have a candidate.
static inline ULONGLONG field_summary(const FieldCursor* c, ULONG summary_words, ULONG w)
{
    ULONGLONG blocks = index_word_walk_load(&c->any_summary[w]) | c->summary[w];
    for (ULONGLONG g = c->groups; g != 0; g &= g - 1)
        blocks |= index_word_walk_load(
            &c->group_summaries[(SIZE_T)__builtin_ctzll(g) * summary_words + w]);
    return blocks;
}

static inline ULONGLONG field_block(FieldCursor* c, ULONG block)
{
    while (c->at < c->end && c->blocks[c->at] < block)
        c->at++;
    ULONGLONG set = c->at < c->end && c->blocks[c->at] == block ? c->words[c->at] : 0;
    for (ULONGLONG g = c->groups; g != 0; g &= g - 1)
        set |= index_word_walk_load(
            &c->group_bits[(SIZE_T)__builtin_ctzll(g) * c->block_count + block]);
    return index_word_walk_load(&c->any[block]) | set;
}

// The tail entries that can hold an address: its /24's bucket, its /16's
// and the wide ones (rule_index.h).
static inline ULONG tail_entries_near(const RuleIndex* index, int a, ULONG address)
{
    return index_mask_walk_load(&index->tail_near[a][0][rule_index_tail_bucket(address >> 8)]) |
           index_mask_walk_load(&index->tail_near[a][1][rule_index_tail_bucket(address >> 16)]) |
           index_mask_walk_load(&index->tail_wide[a]);
}

// The tail: rules appended since the index was built, walked one by one
// from entry first, each entry that the buckets leave tested against its
// address intervals before its rule is read. Skip-to searches only later
// tail entries, since every indexed rule comes before them.
static PF_FORWARD_ACTION walk_tail(const RuleIndex* index, ULONG length, ULONG first,
                                   const PacketView* view, WalkScratch* scratch)
{
    RuleRecord* const* tail = index->tail;
    const ULONG* bounds = index->tail_bounds;
    ULONG src = __builtin_bswap32(view->src_addr);
    ULONG dst = __builtin_bswap32(view->dst_addr);

    if (first >= length)
        return PF_FORWARD;
    // length is at most 32; entries from first to length - 1.
    ULONG entries = (0xFFFFFFFFu >> (RULE_INDEX_TAIL_MAX - length)) & (0xFFFFFFFFu << first);
    entries &= tail_entries_near(index, 0, src) & tail_entries_near(index, 1, dst);

    while (entries != 0) {
        ULONG at = (ULONG)__builtin_ctz(entries);
        entries &= entries - 1;
        const ULONG* b = &bounds[(SIZE_T)4 * at];
        // Outside its rule's address intervals: that rule cannot match.
        if (src - b[0] > b[1] - b[0] || dst - b[2] > b[3] - b[2])
            continue;
        RuleRecord* rule = index_rule_walk_load(&tail[at]);
        switch (rule_visit(rule, view, scratch)) {
        case VISIT_NEXT: break;
        case VISIT_SKIPTO: {
            ULONG j = at + 1;
            while (j < length && index_rule_walk_load(&tail[j])->number < rule->skipto)
                j++;
            // Nothing bears the target: the walk goes on with the next rule.
            if (j == length)
                j = at + 1;
            if (j >= RULE_INDEX_TAIL_MAX)
                return PF_FORWARD;
            entries &= 0xFFFFFFFFu << j;
            break;
        }
        case VISIT_DROP: return PF_DROP;
        case VISIT_FORWARD: return PF_FORWARD;
        }
    }
    return PF_FORWARD;
}

// Visits, in list order, only the rules that the index leaves as
// candidates: for each block of 64 rules, the AND over the indexed fields of
// any | set. Blocks whose summary bit is clear in some field hold no
// candidate and are passed over unread.
// Out of line, so that the short walk of a small list keeps its own code.
static __attribute__((noinline)) PF_FORWARD_ACTION
walk_index(const RuleIndex* index, const PacketView* view, WalkScratch* scratch)
{
    // The most selective fields first, so that a packet that no rule can
    // match is usually known as such after one or two lookups.
    static const UCHAR order[RULE_INDEX_FIELDS] = {RULE_FIELD_DST_ADDR, RULE_FIELD_SRC_ADDR,
                                                   RULE_FIELD_DST_PORT, RULE_FIELD_SRC_PORT,
                                                   RULE_FIELD_PROTOCOL};
    FieldCursor cursors[RULE_INDEX_FIELDS];
    ULONGLONG live[RULE_INDEX_SUMMARY_MAX];  // blocks that may hold a candidate
    ULONG used = 0;
    ULONG values[RULE_INDEX_FIELDS];
    ULONG words = index->summary_words;
    ULONG tail_length = index_count_walk_load(&index->tail_length);
    ULONG next = 0;  // the first position the walk may still visit
    // Only TCP and UDP meet port lists. Without its ports a packet passes
    // only rules that have no list, which every value's candidates include.
    int ports = view->protocol == IP_PROTOCOL_TCP || view->protocol == IP_PROTOCOL_UDP;

    values[RULE_FIELD_PROTOCOL] = view->protocol;
    values[RULE_FIELD_SRC_ADDR] = __builtin_bswap32(view->src_addr);
    values[RULE_FIELD_DST_ADDR] = __builtin_bswap32(view->dst_addr);
    values[RULE_FIELD_SRC_PORT] = view->src_port;
    values[RULE_FIELD_DST_PORT] = view->dst_port;

    for (ULONG w = 0; w < words; w++)
        live[w] = ~0ull;
    if (index->block_count % 64 != 0)
        live[words - 1] = (1ull << (index->block_count % 64)) - 1;
    for (ULONG k = 0; k < RULE_INDEX_FIELDS; k++) {
        ULONG f = order[k];
        if (index->fields[f].intervals == 0 ||
            (!ports && (f == RULE_FIELD_SRC_PORT || f == RULE_FIELD_DST_PORT)))
            continue;
        FieldCursor* c = &cursors[used++];
        field_lookup(c, &index->fields[f], index->block_count, words, values[f]);
        ULONGLONG alive = 0;
        for (ULONG w = 0; w < words; w++) {
            live[w] &= field_summary(c, words, w);
            alive |= live[w];
        }
        if (alive == 0)
            return walk_tail(index, tail_length, 0, view, scratch);
    }

    for (ULONG w = 0; w < words; w++) {
        ULONGLONG blocks = live[w];

        while (blocks != 0) {
            ULONG block = w * 64 + (ULONG)__builtin_ctzll(blocks);
            blocks &= blocks - 1;
            if (block < next / RULE_INDEX_BLOCK_BITS)
                continue;

            ULONGLONG word = ~0ull;
            for (ULONG k = 0; k < used; k++)
                word &= field_block(&cursors[k], block);
            if (block == next / RULE_INDEX_BLOCK_BITS)
                word &= ~0ull << (next % RULE_INDEX_BLOCK_BITS);
            if (block == index->block_count - 1 && index->rule_count % RULE_INDEX_BLOCK_BITS != 0)
                word &= (1ull << (index->rule_count % RULE_INDEX_BLOCK_BITS)) - 1;

            while (word != 0) {
                ULONG position = block * RULE_INDEX_BLOCK_BITS + (ULONG)__builtin_ctzll(word);
                word &= word - 1;
                RuleRecord* rule = index_rule_walk_load(&index->rules[position]);
                switch (rule_visit(rule, view, scratch)) {
                case VISIT_NEXT: break;
                case VISIT_SKIPTO: {
                    ULONG target = index->skip_target[position];
                    if (target == RULE_INDEX_NO_TARGET) {
                        // No indexed rule bears the target; the first tail
                        // rule that does, else the next rule.
                        for (ULONG j = 0; j < tail_length; j++) {
                            if (index_rule_walk_load(&index->tail[j])->number >= rule->skipto)
                                return walk_tail(index, tail_length, j, view, scratch);
                        }
                        break;
                    }
                    next = target;
                    if (target / RULE_INDEX_BLOCK_BITS != block)
                        word = 0;
                    else
                        word &= ~0ull << (target % RULE_INDEX_BLOCK_BITS);
                    break;
                }
                case VISIT_DROP: return PF_DROP;
                case VISIT_FORWARD: return PF_FORWARD;
                }
            }
        }
    }
    return walk_tail(index, tail_length, 0, view, scratch);
}

// The deciding rule of each processor's last walk. The hook's form has no
// room for it, and a walk owns its processor until it ends, so the slot is
// written by one walk at a time and read by the hook's caller on the same
// processor before that leaves DISPATCH_LEVEL. A slot per cache line, so
// that processors do not share the lines they write for every packet.
struct DecidingSlot {
    ULONG rule;
    ULONG unused[15];
} __attribute__((aligned(64)));

static DecidingSlot deciding_slots[RULE_WALK_SLOTS];

ULONG filter_deciding_rule(void)
{
    IRQL_AT_MOST(DISPATCH_LEVEL);
    return deciding_slots[KeGetCurrentProcessorNumber() % RULE_WALK_SLOTS].rule;
}

void filter_forget_deciding_rule(void)
{
    IRQL_AT_MOST(DISPATCH_LEVEL);
    deciding_slots[KeGetCurrentProcessorNumber() % RULE_WALK_SLOTS].rule = FILTER_NOT_JUDGED;
}

// DISPATCH_LEVEL. Allocates nothing and waits for nothing; its only memory
// is the view, the index's cursors and the two text buffers on its stack.
PF_FORWARD_ACTION NTAPI filter_packet(unsigned char* PacketHeader, unsigned char* Packet,
                                      unsigned int PacketLength, unsigned int RecvInterfaceIndex,
                                      unsigned int SendInterfaceIndex, IPAddr RecvLinkNextHop,
                                      IPAddr SendLinkNextHop)
{
    PacketView view;
    WalkScratch scratch;
    PF_FORWARD_ACTION result;

    IRQL_AT_MOST(DISPATCH_LEVEL);
    (void)RecvLinkNextHop;
    (void)SendLinkNextHop;
    scratch.described = 0;
    scratch.decided = FILTER_NO_RULE;
    view_packet(&view, PacketHeader, Packet, PacketLength, RecvInterfaceIndex, SendInterfaceIndex);

    RuleWalk walk;
    RuleRecord* head;
    const RuleIndex* index = rules_walk_enter_indexed(&walk, &head);
    // A short list has no index and keeps the plain walk's straight path.
    if (__builtin_expect(index == NULL, 1))
        result = walk_list(head, &view, &scratch);
    else
        result = walk_index(index, &view, &scratch);
    deciding_slots[walk.processor].rule = scratch.decided;
    rules_walk_exit(&walk);
    return result;
}

// The reference: every rule of the list in turn, whatever the index says.
PF_FORWARD_ACTION NTAPI filter_packet_linear(unsigned char* PacketHeader, unsigned char* Packet,
                                             unsigned int PacketLength,
                                             unsigned int RecvInterfaceIndex,
                                             unsigned int SendInterfaceIndex,
                                             IPAddr RecvLinkNextHop, IPAddr SendLinkNextHop)
{
    PacketView view;
    WalkScratch scratch;

    IRQL_AT_MOST(DISPATCH_LEVEL);
    (void)RecvLinkNextHop;
    (void)SendLinkNextHop;
    scratch.described = 0;
    scratch.decided = FILTER_NO_RULE;
    view_packet(&view, PacketHeader, Packet, PacketLength, RecvInterfaceIndex, SendInterfaceIndex);

    RuleWalk walk;
    RuleRecord* head = rules_walk_enter(&walk);
    PF_FORWARD_ACTION result = walk_list(head, &view, &scratch);
    deciding_slots[walk.processor].rule = scratch.decided;
    rules_walk_exit(&walk);
    return result;
}

// The verdict's walk of the list without its effects: the same tests and
// the same decisions, but no counter is added to, no flag word replaced and
// no line logged. A count rule past its limit is reported as the drop it
// would cause.
ULONG filter_trace_packet(const unsigned char* PacketHeader, const unsigned char* Packet,
                          unsigned int PacketLength, unsigned int RecvInterfaceIndex,
                          unsigned int SendInterfaceIndex, FilterTraceStep* steps, ULONG room,
                          PF_FORWARD_ACTION* result)
{
    PacketView view;
    ULONG taken = 0;
    ULONG position = 0;

    IRQL_AT_MOST(DISPATCH_LEVEL);
    view_packet(&view, PacketHeader, Packet, PacketLength, RecvInterfaceIndex, SendInterfaceIndex);
    *result = PF_FORWARD;

    RuleWalk walk;
    RuleRecord* rule = rules_walk_enter(&walk);
    while (rule != NULL) {
        ULONG flags = flags_load(rule);
        ULONG action = flags & RF_ACTION_MASK;
        UCHAR miss = rule_test(rule, flags, &view);
        UCHAR outcome;
        RuleRecord* next = rule_walk_next(rule);
        ULONG next_position = position + 1;
        int ends = 0;

        if (miss != FILTER_MATCH) {
            outcome = FILTER_STEP_MISSED;
        } else if (action == ACTION_SKIPTO) {
            outcome = FILTER_STEP_SKIPPED;
            // The verdict's own target; the trace counts the places to it.
            RuleRecord* target = skipto_target(rule);
            for (; next != target; next = rule_walk_next(next))
                next_position++;
        } else if (action == ACTION_DENY) {
            outcome = FILTER_STEP_DENIED;
            ends = 1;
        } else if (past_byte_limit(rule)) {
            outcome = FILTER_STEP_OVER_LIMIT;
            ends = 1;
        } else if (action == ACTION_COUNT) {
            outcome = FILTER_STEP_COUNTED;
        } else {
            outcome = FILTER_STEP_ACCEPTED;
            ends = 1;
        }
        if (taken < room) {
            steps[taken].position = position;
            steps[taken].number = rule->number;
            steps[taken].outcome = outcome;
            steps[taken].miss = miss;
            steps[taken].logs = miss == FILTER_MATCH && (flags & RF_LOG) != 0;
            steps[taken].action = (UCHAR)action;
        }
        taken++;
        if (ends) {
            *result = outcome == FILTER_STEP_ACCEPTED ? PF_FORWARD : PF_DROP;
            break;
        }
        rule = next;
        position = next_position;
    }
    rules_walk_exit(&walk);
    return taken;
}
