// ke_irql.cpp: per-thread interrupt levels and the emulated processors.
//
// A host thread is a kernel thread. Its level lives in its ThreadState.
// Rising to DISPATCH_LEVEL takes one emulated processor for the thread alone,
// as a real processor at DISPATCH_LEVEL runs nothing else until it lowers;
// per-processor data indexed by KeGetCurrentProcessorNumber relies on that.
#include "platform/internal/ke_private.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

constexpr unsigned max_processors = 64;

unsigned host_processor_count()
{
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, max_processors);
}

// A processor is taken by setting its bit in busy; owner records which
// thread took it, so that a second owner is caught, not silently shared.
// Waiters for a free processor sleep on freed; a giver wakes them only when
// some are counted, taking the lock first so that none misses the wake-up.
// Each owner has a cache line of its own: KeGetCurrentProcessorNumber reads
// it for every call at DISPATCH_LEVEL, and a neighbour's take or give must
// not cost that processor a miss, which the real processor's own control
// region never does.
struct ProcessorOwner {
    alignas(64) std::atomic<uintptr_t> token{0};
};

struct ProcessorTable {
    alignas(64) std::atomic<uint64_t> busy{0};
    std::atomic<unsigned> waiters{0};
    ProcessorOwner owner[max_processors];
    std::mutex lock;
    std::condition_variable freed;
};

ProcessorTable& processors()
{
    // Never destroyed: detached system threads may still lower their level
    // while the process exits.
    static ProcessorTable* table = new ProcessorTable;
    return *table;
}

thread_local platform::detail::ThreadState this_thread_state;

// A host thread that ends at DISPATCH_LEVEL would keep its processor for
// ever and hang every thread that later needs one: stop instead.
struct ProcessorExitCheck {
    bool armed = false;
    ~ProcessorExitCheck()
    {
        if (armed && this_thread_state.processor >= 0)
            platform::verifier_stop("thread ended at DISPATCH_LEVEL", "thread exit");
    }
};
thread_local ProcessorExitCheck processor_exit_check;

}  // namespace

// One processor until the host's count is known, so that code run by other
// static initialisers never sees none.
CCHAR KeNumberProcessors = 1;

namespace {

[[gnu::constructor(101)]] void processors_count_host()
{
    KeNumberProcessors = static_cast<CCHAR>(host_processor_count());
}

unsigned processor_count()
{
    return static_cast<unsigned>(__atomic_load_n(&KeNumberProcessors, __ATOMIC_RELAXED));
}

// The thread's last processor first, so that a thread keeps to one
// processor while others leave it free, then the rest in turn.
int processor_try_take(const platform::detail::ThreadState& t)
{
    ProcessorTable& table = processors();
    unsigned count = processor_count();
    unsigned first = static_cast<unsigned>(t.last_processor) % count;
    for (unsigned i = 0; i < count; ++i) {
        unsigned p = (first + i) % count;
        uint64_t bit = uint64_t{1} << p;
        if (table.busy.load() & bit)
            continue;
        if (table.busy.fetch_or(bit) & bit)
            continue;
        return static_cast<int>(p);
    }
    return -1;
}

void processor_take(platform::detail::ThreadState& t)
{
    ProcessorTable& table = processors();
    int p = processor_try_take(t);
    if (p < 0) {
        std::unique_lock<std::mutex> held(table.lock);
        table.waiters.fetch_add(1);
        while ((p = processor_try_take(t)) < 0)
            table.freed.wait(held);
        table.waiters.fetch_sub(1);
    }
    if (table.owner[p].token.exchange(t.token) != 0)
        platform::verifier_stop("emulated processor taken twice", "KfRaiseIrql");
    t.processor = p;
    t.last_processor = p;
    processor_exit_check.armed = true;
}

void processor_give(platform::detail::ThreadState& t)
{
    ProcessorTable& table = processors();
    int p = t.processor;
    if (p < 0 || table.owner[p].token.exchange(0) != t.token)
        platform::verifier_stop("emulated processor given back by a thread that does not own it",
                                "KfLowerIrql");
    t.processor = -1;
    table.busy.fetch_and(~(uint64_t{1} << p));
    if (table.waiters.load() != 0) {
        {
            std::lock_guard<std::mutex> held(table.lock);
        }
        table.freed.notify_all();
    }
}

}  // namespace

namespace platform::detail {

ThreadState& current_thread()
{
    ThreadState& t = this_thread_state;
    if (t.token == 0) {
        static std::atomic<uintptr_t> next_token{1};
        t.token = next_token.fetch_add(1);
        // Spread new threads over the processors they prefer.
        t.last_processor = static_cast<int>((t.token - 1) % processor_count());
    }
    return t;
}

void require_passive(const char* call)
{
    if (current_thread().irql != PASSIVE_LEVEL)
        verifier_stop("call that may block made above PASSIVE_LEVEL", call);
}

void require_at_most_dispatch(const char* call)
{
    if (current_thread().irql > DISPATCH_LEVEL)
        verifier_stop("call made above DISPATCH_LEVEL", call);
}

void processors_reset()
{
    set_processor_count(host_processor_count());
}

}  // namespace platform::detail

extern "C" KIRQL KeGetCurrentIrql(void)
{
    return platform::detail::current_thread().irql;
}

void platform_require_irql_at_most(KIRQL level, const char* routine)
{
    if (platform::detail::current_thread().irql > level)
        platform::verifier_stop("driver routine called above the IRQL it allows", routine);
}

extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql)
{
    platform::detail::ThreadState& t = platform::detail::current_thread();
    if (NewIrql < t.irql)
        platform::verifier_stop("IRQL raised to a lower level", "KfRaiseIrql");
    if (NewIrql > DISPATCH_LEVEL)
        platform::verifier_stop("IRQL above DISPATCH_LEVEL not supported", "KfRaiseIrql");
    KIRQL old = t.irql;
    if (NewIrql == DISPATCH_LEVEL && old < DISPATCH_LEVEL)
        processor_take(t);
    t.irql = NewIrql;
    return old;
}

extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql)
{
    platform::detail::ThreadState& t = platform::detail::current_thread();
    if (NewIrql > t.irql)
        platform::verifier_stop("IRQL lowered to a higher level", "KfLowerIrql");
    if (t.irql == DISPATCH_LEVEL && NewIrql < DISPATCH_LEVEL) {
        // Below DISPATCH_LEVEL the thread may be preempted: a spin lock it
        // still held would stall every other processor that wants it.
        if (t.spin_locks_held != 0)
            platform::verifier_stop("IRQL lowered below DISPATCH_LEVEL while holding a spin lock",
                                    "KfLowerIrql");
        processor_give(t);
    }
    t.irql = NewIrql;
}

extern "C" ULONG KeGetCurrentProcessorNumber(void)
{
    const platform::detail::ThreadState& t = platform::detail::current_thread();
    if (t.irql == DISPATCH_LEVEL) {
        if (processors().owner[t.processor].token.load(std::memory_order_relaxed) != t.token)
            platform::verifier_stop("emulated processor shared at DISPATCH_LEVEL",
                                    "KeGetCurrentProcessorNumber");
        return static_cast<ULONG>(t.processor);
    }
    return static_cast<ULONG>(t.last_processor) % processor_count();
}

extern "C" VOID YieldProcessor(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    // Emulated processors may outnumber the host's: let the thread that a
    // spinner waits for run now and then.
    thread_local unsigned spins = 0;
    if ((++spins & 15) == 0)
        std::this_thread::yield();
}

namespace platform {

void set_processor_count(unsigned count)
{
    if (count < 1 || count > max_processors)
        verifier_stop("processor count out of range 1 to 64", "set_processor_count");
    if (processors().busy.load() != 0)
        verifier_stop("processor count changed while a thread is at DISPATCH_LEVEL",
                      "set_processor_count");
    __atomic_store_n(&KeNumberProcessors, static_cast<CCHAR>(count), __ATOMIC_RELAXED);
}

void run_at_irql(KIRQL irql, const std::function<void()>& fn)
{
    KIRQL old = KfRaiseIrql(irql);
    struct Lower {
        KIRQL old;
        ~Lower() { KfLowerIrql(old); }
    } lower{old};
    fn();
}

}  // namespace platform
