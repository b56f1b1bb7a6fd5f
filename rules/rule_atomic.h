// rule_atomic.h: the atomic accesses to links, flag words and counters.
//
// The rule list is read by walks on every processor while control requests
// relink it, so every load and store of a link or of rule_head goes through
// these helpers: stores that publish a node are releases, loads that follow
// one are acquires. The 64-bit counters are interlocked. This is the one
// place, beside the platform header, that knows the target.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

// Links are 32 bits on every build: the non-paged pool hands out addresses
// below 4 GiB, as on the 32-bit target.
static inline uint32_t rule_to_link(const RuleRecord* node)
{
    return (uint32_t)(ULONG_PTR)node;
}

static inline RuleRecord* rule_from_link(uint32_t link)
{
    return (RuleRecord*)(ULONG_PTR)link;
}

#if defined(_WIN32)

// x86 orders loads with loads and stores with stores; the compiler barrier
// keeps the compiler from reordering around the access.
static inline uint32_t link_load_acquire(const uint32_t* p)
{
    uint32_t v = *(const volatile uint32_t*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline void link_store_release(uint32_t* p, uint32_t v)
{
    __asm__ __volatile__("" ::: "memory");
    *(volatile uint32_t*)p = v;
}

static inline RuleRecord* head_load_acquire(RuleRecord* const* p)
{
    RuleRecord* v = *(RuleRecord* const volatile*)p;
    __asm__ __volatile__("" ::: "memory");
    return v;
}

static inline void head_store_release(RuleRecord** p, RuleRecord* v)
{
    __asm__ __volatile__("" ::: "memory");
    *(RuleRecord* volatile*)p = v;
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

// The loads that follow links are sequentially consistent, not merely
// acquires: together with the walk's sequentially consistent entry they
// order the slot's odd value before every link the walk reads, in the
// single order that the freeing side's fence also joins. On x86 they are
// still plain loads.
static inline uint32_t link_load_acquire(const uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static inline void link_store_release(uint32_t* p, uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline RuleRecord* head_load_acquire(RuleRecord* const* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

static inline void head_store_release(RuleRecord** p, RuleRecord* v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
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
    __atomic_store_n(sequence, __atomic_load_n(sequence, __ATOMIC_RELAXED) + 1,
                     __ATOMIC_RELEASE);
}

static inline uint32_t walk_sequence_load(const uint32_t* sequence)
{
    return __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
}

#endif

static inline RuleRecord* rule_next(const RuleRecord* node)
{
    return rule_from_link(link_load_acquire(&node->next));
}
