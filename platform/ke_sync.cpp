// ke_sync.cpp: spin locks, events, kernel mutexes and waits.
//
// Dispatcher objects keep all their state in their own fields, so that a
// zero-filled static object needs nothing but its KeInitialize call and
// nothing to destroy. The one dispatcher lock guards those fields.
#include "platform/internal/ke_private.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Header types, as the kernel numbers them; Size is nonzero once the object
// is initialised, which catches waits on zero-filled storage.
constexpr UCHAR type_notification_event = 0;
constexpr UCHAR type_synchronization_event = 1;
constexpr UCHAR type_mutant = 2;

// Longer relative time-outs (about 31 years) are taken as for ever, which
// also keeps the conversion to nanoseconds from overflowing.
constexpr int64_t longest_relative_ticks = INT64_C(10000000000000000);
// An absolute deadline is re-checked against the system clock this often,
// so that a clock set meanwhile counts.
constexpr int64_t absolute_slice_ticks = 200000;

// A waiting thread, on its own stack, queued in the object's WaitListHead
// (first, last) under the dispatcher lock. A signal hands the object to the
// first waiter directly, as the kernel does, so two signals to a
// synchronization event with two waiters wake both.
struct WaitBlock {
    WaitBlock* next;
    WaitBlock* prev;
    uintptr_t thread;
    bool satisfied;
    std::condition_variable wake;
};

thread_local unsigned this_thread_mutexes = 0;

void require_initialised(const DISPATCHER_HEADER* header, const char* call)
{
    if (header == nullptr || header->Size == 0)
        platform::verifier_stop("dispatcher object not initialised", call);
}

uintptr_t current_token()
{
    return platform::detail::current_thread().token;
}

int64_t system_time_now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

std::chrono::nanoseconds absolute_slice(int64_t left_ticks)
{
    return std::chrono::nanoseconds(std::min(left_ticks, absolute_slice_ticks) * 100);
}

WaitBlock* wait_first(const DISPATCHER_HEADER* header)
{
    return static_cast<WaitBlock*>(header->WaitListHead[0]);
}

void wait_enqueue(DISPATCHER_HEADER* header, WaitBlock* block)
{
    WaitBlock* last = static_cast<WaitBlock*>(header->WaitListHead[1]);
    block->next = nullptr;
    block->prev = last;
    if (last != nullptr)
        last->next = block;
    else
        header->WaitListHead[0] = block;
    header->WaitListHead[1] = block;
}

void wait_dequeue(DISPATCHER_HEADER* header, WaitBlock* block)
{
    if (block->prev != nullptr)
        block->prev->next = block->next;
    else
        header->WaitListHead[0] = block->next;
    if (block->next != nullptr)
        block->next->prev = block->prev;
    else
        header->WaitListHead[1] = block->prev;
}

// Under the dispatcher lock: takes the object for the caller if it is
// signalled.
bool dispatcher_try_take(DISPATCHER_HEADER* header)
{
    switch (header->Type) {
    case type_notification_event:
    case platform::detail::dispatcher_type_thread: return header->SignalState != 0;
    case type_synchronization_event:
        if (header->SignalState == 0)
            return false;
        header->SignalState = 0;
        return true;
    case type_mutant: {
        KMUTANT* mutant = reinterpret_cast<KMUTANT*>(header);
        uintptr_t self = current_token();
        if (header->SignalState == 1) {
            mutant->OwnerThread = reinterpret_cast<PVOID>(self);
            ++this_thread_mutexes;
        } else if (reinterpret_cast<uintptr_t>(mutant->OwnerThread) != self) {
            return false;
        }
        --header->SignalState;
        return true;
    }
    default: platform::verifier_stop("wait on an object of unknown type", "KeWaitForSingleObject");
    }
}

// Under the dispatcher lock, after the object's state rose: satisfies
// waiters, oldest first, while it stays signalled.
void dispatcher_unwait(DISPATCHER_HEADER* header)
{
    for (;;) {
        WaitBlock* block = wait_first(header);
        if (block == nullptr || header->SignalState <= 0)
            return;
        if (header->Type == type_synchronization_event) {
            header->SignalState = 0;
        } else if (header->Type == type_mutant) {
            header->SignalState = 0;
            reinterpret_cast<KMUTANT*>(header)->OwnerThread = reinterpret_cast<PVOID>(
                block->thread);
        }
        wait_dequeue(header, block);
        block->satisfied = true;
        block->wake.notify_one();
    }
}

}  // namespace

namespace platform::detail {

std::mutex& dispatcher_lock()
{
    // Never destroyed: detached system threads may still signal while the
    // process exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

unsigned& mutexes_held()
{
    return this_thread_mutexes;
}

NTSTATUS dispatcher_wait(DISPATCHER_HEADER* header, const LARGE_INTEGER* timeout, const char* call)
{
    bool immediate = timeout != nullptr && timeout->QuadPart == 0;
    if (immediate)
        require_at_most_dispatch(call);
    else
        require_passive(call);
    require_initialised(header, call);

    bool forever = timeout == nullptr;
    bool absolute = false;
    int64_t system_until = 0;
    std::chrono::steady_clock::time_point until{};
    if (!forever && !immediate) {
        int64_t q = timeout->QuadPart;
        if (q > 0) {
            absolute = true;
            system_until = q;
        } else if (q < -longest_relative_ticks) {
            forever = true;
        } else {
            until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(-q * 100);
        }
    }

    std::unique_lock<std::mutex> held(dispatcher_lock());
    if (dispatcher_try_take(header))
        return STATUS_SUCCESS;
    if (immediate)
        return STATUS_TIMEOUT;
    WaitBlock block{nullptr, nullptr, current_token(), false, {}};
    wait_enqueue(header, &block);
    for (;;) {
        if (block.satisfied) {
            if (header->Type == type_mutant)
                ++this_thread_mutexes;
            return STATUS_SUCCESS;
        }
        if (forever) {
            block.wake.wait(held);
            continue;
        }
        if (absolute) {
            int64_t left = system_until - system_time_now();
            if (left > 0) {
                block.wake.wait_for(held, absolute_slice(left));
                continue;
            }
        } else if (std::chrono::steady_clock::now() < until) {
            block.wake.wait_until(held, until);
            continue;
        }
        wait_dequeue(header, &block);
        return STATUS_TIMEOUT;
    }
}

void dispatcher_signal_thread(DISPATCHER_HEADER* header)
{
    std::lock_guard<std::mutex> held(dispatcher_lock());
    header->SignalState = 1;
    dispatcher_unwait(header);
}

}  // namespace platform::detail

// ---------------------------------------------------------------------------
// Spin locks: the lock word holds the owning thread's token, 0 when free.

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    platform::detail::ThreadState& t = platform::detail::current_thread();
    platform::detail::require_at_most_dispatch("KfAcquireSpinLock");
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == t.token)
        platform::verifier_stop("spin lock acquired by the thread that holds it",
                                "KfAcquireSpinLock");
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, t.token, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        while (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != 0)
            YieldProcessor();
    }
    ++t.spin_locks_held;
    return old;
}

extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    platform::detail::ThreadState& t = platform::detail::current_thread();
    if (t.spin_locks_held == 0 || __atomic_load_n(SpinLock, __ATOMIC_RELAXED) != t.token)
        platform::verifier_stop("spin lock released by a thread that does not hold it",
                                "KfReleaseSpinLock");
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
    --t.spin_locks_held;
    KfLowerIrql(NewIrql);
}

// ---------------------------------------------------------------------------
// Events

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    if (Type != NotificationEvent && Type != SynchronizationEvent)
        platform::verifier_stop("event type not supported", "KeInitializeEvent");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    *Event = KEVENT{};
    Event->Header.Type = Type == NotificationEvent ? type_notification_event
                                                   : type_synchronization_event;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    platform::detail::require_at_most_dispatch("KeSetEvent");
    require_initialised(&Event->Header, "KeSetEvent");
    // Wait TRUE would return at DISPATCH_LEVEL holding the dispatcher lock
    // for a wait that must follow; nothing here needs it.
    if (Wait)
        platform::verifier_stop("Wait TRUE not supported", "KeSetEvent");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    dispatcher_unwait(&Event->Header);
    return previous;
}

extern "C" LONG KeResetEvent(PRKEVENT Event)
{
    platform::detail::require_at_most_dispatch("KeResetEvent");
    require_initialised(&Event->Header, "KeResetEvent");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

extern "C" VOID KeClearEvent(PRKEVENT Event)
{
    platform::detail::require_at_most_dispatch("KeClearEvent");
    require_initialised(&Event->Header, "KeClearEvent");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    Event->Header.SignalState = 0;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event)
{
    require_initialised(&Event->Header, "KeReadStateEvent");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Kernel mutexes: SignalState is 1 when free and one less for each
// acquisition by its owner, who may acquire it again without waiting.

extern "C" VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    (void)Level;
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    *Mutex = KMUTEX{};
    Mutex->Header.Type = type_mutant;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.SignalState = 1;
}

extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    platform::detail::require_at_most_dispatch("KeReleaseMutex");
    require_initialised(&Mutex->Header, "KeReleaseMutex");
    if (Mutex->Header.Type != type_mutant)
        platform::verifier_stop("object is not a mutex", "KeReleaseMutex");
    if (Wait)
        platform::verifier_stop("Wait TRUE not supported", "KeReleaseMutex");
    std::lock_guard<std::mutex> held(platform::detail::dispatcher_lock());
    if (Mutex->Header.SignalState > 0 ||
        reinterpret_cast<uintptr_t>(Mutex->OwnerThread) != current_token())
        platform::verifier_stop("mutex released by a thread that does not own it",
                                "KeReleaseMutex");
    LONG previous = Mutex->Header.SignalState;
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        --this_thread_mutexes;
        dispatcher_unwait(&Mutex->Header);
    }
    return previous;
}

// ---------------------------------------------------------------------------
// Waits

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout)
{
    // Nothing here delivers alerts or APCs, so the reason, the mode and
    // alertability change nothing.
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    return platform::detail::dispatcher_wait(static_cast<DISPATCHER_HEADER*>(Object), Timeout,
                                             "KeWaitForSingleObject");
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Interval)
{
    (void)WaitMode;
    (void)Alertable;
    platform::detail::require_passive("KeDelayExecutionThread");
    if (Interval == nullptr)
        platform::verifier_stop("null interval", "KeDelayExecutionThread");
    int64_t q = Interval->QuadPart;
    if (q == 0) {
        std::this_thread::yield();
    } else if (q > 0) {
        for (int64_t left; (left = q - system_time_now()) > 0;)
            std::this_thread::sleep_for(absolute_slice(left));
    } else {
        if (q < -longest_relative_ticks)
            platform::verifier_stop("delay of more than 30 years", "KeDelayExecutionThread");
        std::this_thread::sleep_for(std::chrono::nanoseconds(-q * 100));
    }
    return STATUS_SUCCESS;
}
