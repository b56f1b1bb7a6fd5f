// The stand-in's scheduler and dispatcher under many threads. Shared data
// here is deliberately plain where a primitive claims to protect it, so that
// ThreadSanitizer reports any lapse as a race.
#include "platform/internal/ke_private.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

LARGE_INTEGER ticks(int64_t value)
{
    LARGE_INTEGER t;
    t.QuadPart = value;
    return t;
}

template <typename Fn>
void run_threads(unsigned count, Fn fn)
{
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([&fn, i] { fn(i); });
    for (std::thread& t : threads)
        t.join();
}

HANDLE start_thread(PKSTART_ROUTINE routine, PVOID context)
{
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine,
                                   context),
              STATUS_SUCCESS);
    return handle;
}

void wait_and_close(HANDLE handle)
{
    LARGE_INTEGER limit = ticks(-10 * 10000000LL);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &limit), STATUS_SUCCESS);
    ZwClose(handle);
}

TEST(KeProcessorConcurrent, NoTwoThreadsShareAProcessorAtDispatchLevel)
{
    constexpr unsigned processors = 3, threads = 12, rounds = 2000;
    platform::set_processor_count(processors);
    struct Slot {
        bool occupied = false;
        unsigned entries = 0;
    };
    Slot slots[processors];
    std::atomic<unsigned> at_dispatch{0}, most_at_dispatch{0}, faults{0};

    run_threads(threads, [&](unsigned) {
        for (unsigned r = 0; r < rounds; ++r) {
            KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
            unsigned now = at_dispatch.fetch_add(1) + 1;
            unsigned most = most_at_dispatch.load();
            while (now > most && !most_at_dispatch.compare_exchange_weak(most, now)) {
            }
            ULONG p = KeGetCurrentProcessorNumber();
            if (p >= processors || slots[p].occupied) {
                faults.fetch_add(1);
            } else {
                slots[p].occupied = true;
                ++slots[p].entries;
                YieldProcessor();
                if (KeGetCurrentProcessorNumber() != p)
                    faults.fetch_add(1);
                slots[p].occupied = false;
            }
            at_dispatch.fetch_sub(1);
            KfLowerIrql(old);
        }
    });

    EXPECT_EQ(faults.load(), 0u);
    EXPECT_LE(most_at_dispatch.load(), processors);
    unsigned total = 0;
    for (const Slot& s : slots)
        total += s.entries;
    EXPECT_EQ(total, threads * rounds);
}

TEST(KeSpinLockConcurrent, HoldersExcludeOneAnother)
{
    // More threads than processors, so that spinning and waiting for a
    // processor mix.
    platform::set_processor_count(4);
    constexpr unsigned threads = 8, rounds = 5000;
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    uint64_t counter = 0;
    std::atomic<unsigned> inside{0}, faults{0};

    run_threads(threads, [&](unsigned i) {
        for (unsigned r = 0; r < rounds; ++r) {
            // Half the threads come from APC_LEVEL, to cover both returns.
            if (i % 2)
                KfRaiseIrql(APC_LEVEL);
            KIRQL start = KeGetCurrentIrql();
            KIRQL old = KfAcquireSpinLock(&lock);
            if (inside.fetch_add(1) != 0 || old != start)
                faults.fetch_add(1);
            ++counter;
            inside.fetch_sub(1);
            KfReleaseSpinLock(&lock, old);
            if (KeGetCurrentIrql() != start)
                faults.fetch_add(1);
            KfLowerIrql(PASSIVE_LEVEL);
        }
    });

    EXPECT_EQ(faults.load(), 0u);
    EXPECT_EQ(counter, uint64_t{threads} * rounds);
    EXPECT_EQ(lock, 0u);
}

struct Waiters {
    KEVENT event;
    std::atomic<unsigned> woken{0};
};

void routine_wait_event(PVOID context)
{
    auto* w = static_cast<Waiters*>(context);
    if (KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS)
        w->woken.fetch_add(1);
}

unsigned queued_waiters(const KEVENT& event)
{
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    const void* first = event.Header.WaitListHead[0];
    const void* last = event.Header.WaitListHead[1];
    return first == nullptr ? 0 : first == last ? 1 : 2;  // "2" means two or more
}

TEST(KeEventConcurrent, EachSignalOfASynchronizationEventWakesOneWaiter)
{
    Waiters w;
    KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
    HANDLE a = start_thread(routine_wait_event, &w);
    HANDLE b = start_thread(routine_wait_event, &w);
    while (queued_waiters(w.event) < 2)
        std::this_thread::sleep_for(1ms);

    // Both signals land while both threads wait: each goes to one waiter,
    // none is lost by collapsing into the other.
    KeSetEvent(&w.event, 0, FALSE);
    KeSetEvent(&w.event, 0, FALSE);
    wait_and_close(a);
    wait_and_close(b);
    EXPECT_EQ(w.woken.load(), 2u);
    EXPECT_EQ(KeReadStateEvent(&w.event), 0);
}

TEST(KeEventConcurrent, ANotificationEventReleasesEveryWaiter)
{
    Waiters w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    HANDLE handles[4];
    for (HANDLE& h : handles)
        h = start_thread(routine_wait_event, &w);
    while (queued_waiters(w.event) < 2)
        std::this_thread::sleep_for(1ms);
    KeSetEvent(&w.event, 0, FALSE);
    for (HANDLE h : handles)
        wait_and_close(h);
    EXPECT_EQ(w.woken.load(), 4u);
    EXPECT_EQ(KeReadStateEvent(&w.event), 1);
}

struct Guarded {
    KMUTEX mutex;
    uint64_t counter = 0;
};

void routine_mutex_rounds(PVOID context)
{
    auto* g = static_cast<Guarded*>(context);
    for (int r = 0; r < 2000; ++r) {
        KeWaitForSingleObject(&g->mutex, Executive, KernelMode, FALSE, nullptr);
        KeWaitForSingleObject(&g->mutex, Executive, KernelMode, FALSE, nullptr);
        ++g->counter;
        KeReleaseMutex(&g->mutex, FALSE);
        ++g->counter;
        KeReleaseMutex(&g->mutex, FALSE);
    }
}

TEST(KeMutexConcurrent, OwnersExcludeOneAnother)
{
    Guarded g;
    KeInitializeMutex(&g.mutex, 0);
    HANDLE handles[4];
    for (HANDLE& h : handles)
        h = start_thread(routine_mutex_rounds, &g);
    for (HANDLE h : handles)
        wait_and_close(h);
    EXPECT_EQ(g.counter, 4u * 2000 * 2);
    EXPECT_EQ(g.mutex.Header.SignalState, 1);
    EXPECT_EQ(g.mutex.OwnerThread, nullptr);
}

void routine_wait_absolute(PVOID context)
{
    auto* w = static_cast<Waiters*>(context);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline = ticks(now.QuadPart + 3600 * 10000000LL);
    if (KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, &deadline) == STATUS_TIMEOUT)
        w->woken.fetch_add(1);
}

TEST(KeWaitConcurrent, AbsoluteTimeOutFollowsTheSystemClock)
{
    const int64_t start = platform::ticks_from_local(2004, 3, 7, 12, 0, 0);
    platform::clock_set(start);
    Waiters w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    HANDLE waiter = start_thread(routine_wait_absolute, &w);
    while (queued_waiters(w.event) < 1)
        std::this_thread::sleep_for(1ms);
    // The clock jumps past the hour the waiter asked for.
    platform::clock_set(start + 2 * 3600 * 10000000LL);
    wait_and_close(waiter);
    EXPECT_EQ(w.woken.load(), 1u);
    platform::clock_use_host();
}

void routine_nothing(PVOID) {}

TEST(PsThreadConcurrent, CreatorsOnManyThreadsGetDistinctHandles)
{
    constexpr unsigned creators = 4, each = 50;
    std::mutex seen_lock;
    std::set<HANDLE> seen;
    run_threads(creators, [&](unsigned) {
        for (unsigned i = 0; i < each; ++i) {
            HANDLE h = start_thread(routine_nothing, nullptr);
            {
                std::lock_guard<std::mutex> held(seen_lock);
                seen.insert(h);
            }
            wait_and_close(h);
        }
    });
    EXPECT_EQ(seen.size(), creators * each);
    EXPECT_EQ(platform::system_threads_running(), 0u);
    platform::verify_driver_unloaded();
}

}  // namespace
