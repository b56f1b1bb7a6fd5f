// rule_atomic.h: the atomic accesses to links, flag words and counters.
//
// The rule list is read by walks on every processor while control requests
// relink it, so every access to a link or to rule_head goes through these
// helpers, named by who may use them:
//   walk side    rule_walk_head, rule_walk_next: loads made by a packet walk
//                between rules_walk_enter and rules_walk_exit;
//   update side  rule_locked_next: a load made under rule_mutex, where no one
//                else changes a link; rule_publish_head, rule_publish_next:
//                the one store that makes a complete node reachable, or
//                takes one out.
// The memory orders are chosen here and nowhere else. The 64-bit counters
// are interlocked. This is the one place, beside the platform header, that
// knows the target. RULE_ATOMIC_X86_FORM selects the target's form on the
// host too, where a test runs the guard over it.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

struct RuleIndex;

// Links are 32 bits on every build: the non-paged pool hands out addresses
// below 4 GiB, as on the 32-bit target.
static inline uint32_t rule_to_link(const RuleRecord* node)
{
    return (uint32_t)(ULONG_PTR)node;
}

static inline RuleRecord* rule_from_link(uint32_t link)
{
    return (RuleRecord*)(ULONG_PTR)link;  // NOLINT(performance-no-int-to-ptr): links are addresses
}

#if defined(_WIN32) || defined(RULE_ATOMIC_X86_FORM)

// x86 orders loads with loads and stores with stores; the compiler barrier
// keeps the compiler from reordering around the access. Walk loads and
// locked loads are therefore the same plain load.
static inline uint32_t link_walk_load(const uint32_t* p)
{
    uint32_t v = *(const volatile uint32_t*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline uint32_t link_locked_load(const uint32_t* p)
{
    return *(const volatile uint32_t*)p;
}

static inline void link_publish(uint32_t* p, uint32_t v)
{
    __asm__ __volatile__("" ::: "memory");
    // The analyzer forgets rule_head across rule_publish_head's volatile
    // store, and so takes rule_delete's unlink of a new head (whose
    // predecessor is null) for a middle rule's.
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    *(volatile uint32_t*)p = v;
}

static inline RuleRecord* rule_walk_head(RuleRecord* const* p)
{
    RuleRecord* v = *(RuleRecord* const volatile*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline void rule_publish_head(RuleRecord** p, RuleRecord* v)
{
    __asm__ __volatile__("" ::: "memory");
    *(RuleRecord* volatile*)p = v;
}

// The rule index and its tail length: published like the head.
static inline RuleIndex* index_walk_load(RuleIndex* const* p)
{
    RuleIndex* v = *(RuleIndex* const volatile*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline void index_publish(RuleIndex** p, RuleIndex* v)
{
    __asm__ __volatile__("" ::: "memory");
    *(RuleIndex* volatile*)p = v;
}

static inline ULONG index_count_walk_load(const ULONG* p)
{
    ULONG v = *(const volatile ULONG*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline void index_count_publish(ULONG* p, ULONG v)
{
    __asm__ __volatile__("" ::: "memory");
    *(volatile ULONG*)p = v;
}

// A position of the index: a walk loads it once; a delete stores the vacant
// record there, the rule it held staying valid until the guard's wait.
static inline RuleRecord* index_rule_walk_load(RuleRecord* const* p)
{
    return *(RuleRecord* const volatile*)p;
}

static inline void index_rule_vacate(RuleRecord** p, RuleRecord* v)
{
    *(RuleRecord* volatile*)p = v;
}

// A word of the tail's buckets: the writer sets an entry's bit before it
// publishes the entry's length, and a walk ignores bits past the length it
// loaded, so no order is needed.
static inline ULONG index_mask_walk_load(const ULONG* p)
{
    return *(const volatile ULONG*)p;
}

static inline void index_mask_add(ULONG* p, ULONG bit)
{
    *(volatile ULONG*)p = *p | bit;
}

static inline void index_mask_clear(ULONG* p, ULONG bit)
{
    *(volatile ULONG*)p = *p & ~bit;
}

// A word of a field's dense vectors: the rules that make no test on the
// field, a group's rules, and their summaries. A delete clears the bits of
// the places it vacates, under rule_mutex; a walk that still sees a bit
// visits the vacant record, which matches nothing. So no order is needed,
// and on the target either half of a word may be the old or the new one.
static inline ULONGLONG index_word_walk_load(const ULONGLONG* p)
{
    return *(const volatile ULONGLONG*)p;
}

static inline void index_word_clear(ULONGLONG* p, ULONGLONG bits)
{
    *(volatile ULONGLONG*)p = *p & ~bits;
}

static inline uint32_t flags_load(const RuleRecord* r)
{
    return *(const volatile uint32_t*)&r->flags;
}

static inline void flags_store(RuleRecord* r, uint32_t v)
{
    *(volatile uint32_t*)&r->flags = v;
}

// cmpxchg8b-based forms: the 2000/XP kernels export no 64-bit add.
static inline void counter_add(uint64_t* p, uint64_t v)
{
    uint64_t old = *(volatile uint64_t*)p;
    for (;;) {
        uint64_t seen = __sync_val_compare_and_swap(p, old, old + v);
        if (seen == old)
            return;
        old = seen;
    }
}

static inline uint64_t counter_read(const uint64_t* p)
{
    return __sync_val_compare_and_swap((uint64_t*)p, 0, 0);
}

static inline void counter_clear(uint64_t* p)
{
    uint64_t old = *(volatile uint64_t*)p;
    for (;;) {
        uint64_t seen = __sync_val_compare_and_swap(p, old, 0);
        if (seen == old)
            return;
        old = seen;
    }
}

static inline void full_barrier(void)
{
    __sync_synchronize();
}

// A processor's walk sequence is written only by the walk that owns the
// processor. The locked add on entry is the full barrier that orders the
// odd value before the walk's first read of rule_head; on exit a plain
// store is a release on x86.
static inline void walk_sequence_enter(uint32_t* sequence)
{
    __sync_fetch_and_add(sequence, 1);
}

static inline void walk_sequence_exit(uint32_t* sequence)
{
    uint32_t v = *(volatile uint32_t*)sequence;
    __asm__ __volatile__("" ::: "memory");
    *(volatile uint32_t*)sequence = v + 1;
}

static inline uint32_t walk_sequence_load(const uint32_t* sequence)
{
    uint32_t v = *(const volatile uint32_t*)sequence;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

#else

// The walk's loads are sequentially consistent, not merely acquires:
// together with the walk's sequentially consistent entry they order the
// slot's odd value before every link the walk reads, in the single order
// that the freeing side's fence also joins. On x86 they are still plain
// loads.
static inline uint32_t link_walk_load(const uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

// Under rule_mutex: only holders of the mutex store links, so the mutex
// orders this load after every store it can meet.
static inline uint32_t link_locked_load(const uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// A release: the node's fields, stored before, are seen by any walk that
// loads this link.
static inline void link_publish(uint32_t* p, uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline RuleRecord* rule_walk_head(RuleRecord* const* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static inline void rule_publish_head(RuleRecord** p, RuleRecord* v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// The rule index is loaded as the head is, after the walk's entry in the
// single order; its tail length is a release and acquire pair, since what
// it makes visible lies inside an index the walk already holds.
static inline RuleIndex* index_walk_load(RuleIndex* const* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static inline void index_publish(RuleIndex** p, RuleIndex* v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline ULONG index_count_walk_load(const ULONG* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void index_count_publish(ULONG* p, ULONG v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Either record is complete and stays so for the walk: the vacant one is
// static, the deleted one is freed after the guard's wait. No order needed.
static inline RuleRecord* index_rule_walk_load(RuleRecord* const* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline void index_rule_vacate(RuleRecord** p, RuleRecord* v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

static inline ULONG index_mask_walk_load(const ULONG* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline void index_mask_add(ULONG* p, ULONG bit)
{
    __atomic_store_n(p, *p | bit, __ATOMIC_RELAXED);
}

static inline void index_mask_clear(ULONG* p, ULONG bit)
{
    __atomic_store_n(p, *p & ~bit, __ATOMIC_RELAXED);
}

static inline ULONGLONG index_word_walk_load(const ULONGLONG* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

static inline void index_word_clear(ULONGLONG* p, ULONGLONG bits)
{
    __atomic_store_n(p, *p & ~bits, __ATOMIC_RELAXED);
}

static inline uint32_t flags_load(const RuleRecord* r)
{
    return __atomic_load_n(&r->flags, __ATOMIC_RELAXED);
}

static inline void flags_store(RuleRecord* r, uint32_t v)
{
    __atomic_store_n(&r->flags, v, __ATOMIC_RELAXED);
}

static inline void counter_add(uint64_t* p, uint64_t v)
{
    InterlockedExchangeAdd64((LONGLONG volatile*)p, (LONGLONG)v);
}

static inline uint64_t counter_read(const uint64_t* p)
{
    return (uint64_t)InterlockedCompareExchange64((LONGLONG volatile*)p, 0, 0);
}

static inline void counter_clear(uint64_t* p)
{
    InterlockedExchange64((LONGLONG volatile*)p, 0);
}

// ThreadSanitizer does not model fences and GCC says so; the fence still
// orders the hardware, and the freeing side's happens-before comes from the
// walk sequences' release and acquire, which it does model.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline void full_barrier(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Entry is a sequentially consistent read-modify-write: it continues the
// release sequence of the exit store before it, so a change that reads any
// later value of the slot has seen the end of every earlier walk on that
// processor, and it precedes the walk's link loads in the single order, so
// no further fence is needed (one locked instruction per packet on x86).
static inline void walk_sequence_enter(uint32_t* sequence)
{
    __atomic_fetch_add(sequence, 1, __ATOMIC_SEQ_CST);
}

// Only the walk that owns the processor writes its slot: a release store.
static inline void walk_sequence_exit(uint32_t* sequence)
{
    __atomic_store_n(sequence, __atomic_load_n(sequence, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

static inline uint32_t walk_sequence_load(const uint32_t* sequence)
{
    return __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
}

#endif

// The one way a walk follows a link.
static inline RuleRecord* rule_walk_next(const RuleRecord* node)
{
    return rule_from_link(link_walk_load(&node->next));
}

// Following a link under rule_mutex.
static inline RuleRecord* rule_locked_next(const RuleRecord* node)
{
    return rule_from_link(link_locked_load(&node->next));
}

// Under rule_mutex, node complete: makes next follow node (null ends the
// list).
static inline void rule_publish_next(RuleRecord* node, RuleRecord* next)
{
    link_publish(&node->next, rule_to_link(next));
}
