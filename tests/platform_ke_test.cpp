// The stand-in's scheduler, dispatcher objects, threads, handles and
// verifier, one thread at a time. Cross-thread behaviour is in the
// concurrent file; the verifier's stops are here, since death tests under
// ThreadSanitizer are slow and unreliable.
#include "platform/internal/internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

LARGE_INTEGER ticks(int64_t value)
{
    LARGE_INTEGER t;
    t.QuadPart = value;
    return t;
}

LARGE_INTEGER relative_ms(int64_t ms)
{
    return ticks(-ms * 10000);
}

void routine_nothing(PVOID) {}

struct ThreadProbe {
    KIRQL irql = 0xff;
    bool system_thread = false;
    KEVENT* hold = nullptr;  // waited on before returning, when set
};

void routine_probe(PVOID context)
{
    auto* probe = static_cast<ThreadProbe*>(context);
    probe->irql = KeGetCurrentIrql();
    probe->system_thread = platform::detail::current_thread().system_thread;
    if (probe->hold != nullptr)
        KeWaitForSingleObject(probe->hold, Executive, KernelMode, FALSE, nullptr);
}

HANDLE start_thread(PKSTART_ROUTINE routine, PVOID context, ULONG access = THREAD_ALL_ACCESS)
{
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, access, nullptr, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    return handle;
}

// --- Interrupt levels and processors ----------------------------------------

TEST(KeIrql, RaiseAndLowerReturnThePreviousLevel)
{
    struct Step {
        bool raise;
        KIRQL to;
        KIRQL previous;  // what KfRaiseIrql returns
    };
    const Step steps[] = {
        {true, PASSIVE_LEVEL, PASSIVE_LEVEL},
        {true, APC_LEVEL, PASSIVE_LEVEL},
        {true, APC_LEVEL, APC_LEVEL},
        {true, DISPATCH_LEVEL, APC_LEVEL},
        {true, DISPATCH_LEVEL, DISPATCH_LEVEL},
        {false, DISPATCH_LEVEL, 0},
        {false, APC_LEVEL, 0},
        {false, PASSIVE_LEVEL, 0},
        {true, DISPATCH_LEVEL, PASSIVE_LEVEL},
        {false, PASSIVE_LEVEL, 0},
    };
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    for (const Step& s : steps) {
        if (s.raise)
            EXPECT_EQ(KfRaiseIrql(s.to), s.previous);
        else
            KfLowerIrql(s.to);
        EXPECT_EQ(KeGetCurrentIrql(), s.to);
        EXPECT_EQ(platform::detail::current_thread().processor >= 0, s.to == DISPATCH_LEVEL);
    }
}

TEST(KeIrql, RunAtIrqlRaisesForTheCallAndRestores)
{
    for (KIRQL level : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
        KIRQL seen = 0xff;
        platform::run_at_irql(level, [&] { seen = KeGetCurrentIrql(); });
        EXPECT_EQ(seen, level);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST(KeIrql, ProcessorIsKeptAcrossLevelsAndWithinCount)
{
    platform::set_processor_count(3);
    EXPECT_EQ(KeNumberProcessors, 3);
    ULONG at_dispatch = 99;
    platform::run_at_irql(DISPATCH_LEVEL, [&] { at_dispatch = KeGetCurrentProcessorNumber(); });
    EXPECT_LT(at_dispatch, 3u);
    // Alone on the machine, a thread gets its last processor again.
    EXPECT_EQ(KeGetCurrentProcessorNumber(), at_dispatch);
    platform::run_at_irql(DISPATCH_LEVEL,
                          [&] { EXPECT_EQ(KeGetCurrentProcessorNumber(), at_dispatch); });

    platform::set_processor_count(1);
    EXPECT_EQ(KeGetCurrentProcessorNumber(), 0u);
    platform::run_at_irql(DISPATCH_LEVEL, [] { EXPECT_EQ(KeGetCurrentProcessorNumber(), 0u); });
    platform::reset();
}

TEST(KeIrql, DefaultProcessorCountIsTheHosts)
{
    unsigned host = std::thread::hardware_concurrency();
    int expected = host < 1 ? 1 : host > 64 ? 64 : static_cast<int>(host);
    EXPECT_EQ(KeNumberProcessors, expected);
}

// --- Spin locks --------------------------------------------------------------

TEST(KeSpinLock, AcquireRaisesRecordsOwnerAndReleaseRestores)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    EXPECT_EQ(a, 0u);

    KIRQL old_a = KfAcquireSpinLock(&a);
    EXPECT_EQ(old_a, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(a, platform::detail::current_thread().token);
    KIRQL old_b = KfAcquireSpinLock(&b);
    EXPECT_EQ(old_b, DISPATCH_LEVEL);
    EXPECT_EQ(platform::detail::current_thread().spin_locks_held, 2u);

    // Released out of order, each with the level its acquisition returned.
    KfReleaseSpinLock(&a, old_b);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(a, 0u);
    KfReleaseSpinLock(&b, old_a);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(platform::detail::current_thread().spin_locks_held, 0u);

    platform::run_at_irql(APC_LEVEL, [&] {
        KIRQL old = KfAcquireSpinLock(&a);
        EXPECT_EQ(old, APC_LEVEL);
        KfReleaseSpinLock(&a, old);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    });
}

// --- Events ------------------------------------------------------------------

TEST(KeEvent, SignalsAreKeptOrConsumedByType)
{
    struct Case {
        EVENT_TYPE type;
        BOOLEAN initial;
        int sets;
        NTSTATUS first, second;  // two zero-time-out waits after the sets
    };
    const Case cases[] = {
        {NotificationEvent, FALSE, 0, STATUS_TIMEOUT, STATUS_TIMEOUT},
        {NotificationEvent, FALSE, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        {NotificationEvent, TRUE, 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {SynchronizationEvent, FALSE, 0, STATUS_TIMEOUT, STATUS_TIMEOUT},
        {SynchronizationEvent, TRUE, 0, STATUS_SUCCESS, STATUS_TIMEOUT},
        // Signals with no waiter collapse into one.
        {SynchronizationEvent, FALSE, 3, STATUS_SUCCESS, STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << " initial " << int{c.initial} << " sets " << c.sets);
        KEVENT event;
        KeInitializeEvent(&event, c.type, c.initial);
        for (int i = 0; i < c.sets; ++i)
            EXPECT_EQ(KeSetEvent(&event, 0, FALSE), i == 0 ? LONG{c.initial} : 1);
        LARGE_INTEGER zero = ticks(0);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), c.first);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), c.second);
    }
}

TEST(KeEvent, ResetClearAndReadState)
{
    static KEVENT event;  // zero-filled storage, as in driver code
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, 0, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(KeEvent, SignalAndZeroWaitAllowedAtDispatchLevel)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    platform::run_at_irql(DISPATCH_LEVEL, [&] {
        KeSetEvent(&event, 0, FALSE);
        LARGE_INTEGER zero = ticks(0);
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_SUCCESS);
    });
}

// --- Time-outs and delays ----------------------------------------------------

int64_t system_now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// A time-out or interval as the caller gives it: relative, or absolute at
// an offset from now, in milliseconds.
struct Span {
    const char* name;
    bool absolute;
    int64_t ms;
};

const Span spans[] = {
    {"relative", false, 20},
    {"absolute", true, 20},
    {"absolute, past", true, -1},
};

LARGE_INTEGER span_timeout(const Span& s)
{
    return s.absolute ? ticks(system_now() + s.ms * 10000) : relative_ms(s.ms);
}

// Both clocks must show that the span has passed.
void expect_span_passed(const Span& s, std::chrono::steady_clock::time_point start,
                        const LARGE_INTEGER& timeout)
{
    if (s.absolute) {
        EXPECT_GE(system_now(), timeout.QuadPart);
    } else {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(s.ms));
    }
}

TEST(KeWait, TimeOutsExpireNoEarlierThanAsked)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    for (const Span& s : spans) {
        SCOPED_TRACE(s.name);
        LARGE_INTEGER timeout = span_timeout(s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
                  STATUS_TIMEOUT);
        expect_span_passed(s, start, timeout);
    }
    KeSetEvent(&event, 0, FALSE);
    LARGE_INTEGER timeout = relative_ms(10000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

TEST(KeWait, DelayExecutionSleepsRelativeAndAbsolute)
{
    for (const Span& s : spans) {
        SCOPED_TRACE(s.name);
        LARGE_INTEGER interval = span_timeout(s);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        expect_span_passed(s, start, interval);
    }
    LARGE_INTEGER zero = ticks(0);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

// --- Kernel mutexes ----------------------------------------------------------

TEST(KeMutex, OwnerAcquiresRecursivelyAndOthersWait)
{
    static KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    LARGE_INTEGER zero = ticks(0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread, reinterpret_cast<PVOID>(platform::detail::current_thread().token));

    auto try_from_other_thread = [] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread([&] {
            LARGE_INTEGER zero = ticks(0);
            status = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
            if (status == STATUS_SUCCESS)
                KeReleaseMutex(&mutex, FALSE);
        }).join();
        return status;
    };
    EXPECT_EQ(try_from_other_thread(), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(try_from_other_thread(), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(mutex.OwnerThread, nullptr);
    EXPECT_EQ(try_from_other_thread(), STATUS_SUCCESS);
}

// --- Interlocked -------------------------------------------------------------

TEST(KeInterlocked, ResultsAndWrapAround)
{
    LONG v = 0x7fffffff;
    EXPECT_EQ(InterlockedIncrement(&v), LONG{-0x7fffffff - 1});
    EXPECT_EQ(InterlockedDecrement(&v), 0x7fffffff);
    EXPECT_EQ(InterlockedExchange(&v, 5), 0x7fffffff);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);  // no match: unchanged
    EXPECT_EQ(v, 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(v, 9);

    LONGLONG w = INT64_C(0xffffffff);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, 1), INT64_C(0xffffffff));  // carries past 32 bits
    EXPECT_EQ(w, INT64_C(0x100000000));
    EXPECT_EQ(InterlockedExchange64(&w, -1), INT64_C(0x100000000));
    EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 0), -1);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 7, -1), -1);
    EXPECT_EQ(w, 7);
}

// --- System threads and handles ----------------------------------------------

TEST(PsThread, RunsAtPassiveAndWaitEndsWhenItReturns)
{
    KEVENT hold;
    KeInitializeEvent(&hold, NotificationEvent, FALSE);
    ThreadProbe probe;
    probe.hold = &hold;
    CLIENT_ID client{};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &client,
                                   routine_probe, &probe),
              STATUS_SUCCESS);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) % 4, 0u);
    EXPECT_NE(client.UniqueThread, nullptr);

    LARGE_INTEGER zero = ticks(0);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(platform::system_threads_running(), 1u);
    KeSetEvent(&hold, 0, FALSE);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(platform::system_threads_running(), 0u);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(probe.system_thread);
    // An ended thread stays signalled.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_SUCCESS);

    EXPECT_EQ(platform::detail::handles_open(), 1u);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(platform::detail::handles_open(), 0u);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &zero), STATUS_INVALID_HANDLE);
    platform::verify_driver_unloaded();
}

TEST(PsThread, InjectedFailuresCreateNothing)
{
    platform::thread_fail_next(2, STATUS_INSUFFICIENT_RESOURCES);
    ThreadProbe probe;
    for (int i = 0; i < 2; ++i) {
        HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       routine_probe, &probe),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(handle, reinterpret_cast<HANDLE>(uintptr_t{0x1234}));
    }
    EXPECT_EQ(platform::system_threads_running(), 0u);
    EXPECT_EQ(platform::detail::handles_open(), 0u);
    EXPECT_EQ(probe.irql, 0xff);

    HANDLE handle = start_thread(routine_probe, &probe);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    ZwClose(handle);
}

TEST(PsThread, WaitNeedsSynchronizeAccess)
{
    HANDLE handle = start_thread(routine_nothing, nullptr, 0);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_ACCESS_DENIED);
    ZwClose(handle);
    // A closed handle does not stop its thread; the machine settles once
    // the thread returns.
    while (platform::system_threads_running() != 0)
        std::this_thread::sleep_for(1ms);
    platform::verify_driver_unloaded();
}

struct TestObject final : platform::detail::KernelObject {
    int* closes;
    explicit TestObject(int* c) : closes(c) {}
    const char* kind() const override { return "test object"; }
    void on_last_close() override { ++*closes; }
};

TEST(ObHandle, LastCloseOfAnObjectIsHeardOnce)
{
    int closes = 0;
    auto object = std::make_shared<TestObject>(&closes);
    HANDLE first = platform::detail::handle_insert(object, FILE_READ_DATA);
    HANDLE second = platform::detail::handle_insert(object, SYNCHRONIZE);
    EXPECT_NE(first, second);
    for (HANDLE h : {first, second})
        EXPECT_TRUE(h != nullptr && reinterpret_cast<uintptr_t>(h) % 4 == 0);

    ACCESS_MASK granted = 0;
    EXPECT_EQ(platform::detail::handle_lookup(second, &granted), object);
    EXPECT_EQ(granted, static_cast<ACCESS_MASK>(SYNCHRONIZE));
    EXPECT_EQ(platform::detail::handles_open(), 2u);
    EXPECT_NE(platform::detail::handles_report().find("test object"), std::string::npos);
    // Not a thread: nothing to wait for.
    EXPECT_EQ(ZwWaitForSingleObject(second, FALSE, nullptr), STATUS_OBJECT_TYPE_MISMATCH);

    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(platform::detail::handle_lookup(first), nullptr);
    EXPECT_EQ(platform::detail::handle_close(first), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(platform::detail::handles_open(), 0u);
}

TEST(Verifier, ResetClearsThreadFaults)
{
    platform::thread_fail_next(5, STATUS_UNSUCCESSFUL);
    platform::reset();
    HANDLE handle = start_thread(routine_nothing, nullptr);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
}

// --- Verifier stops ----------------------------------------------------------

KSPIN_LOCK death_lock;
KMUTEX death_mutex;
KEVENT death_event;

void routine_returns_at_dispatch(PVOID)
{
    KfRaiseIrql(DISPATCH_LEVEL);
}

void routine_returns_holding_lock(PVOID)
{
    KfAcquireSpinLock(&death_lock);
}

void routine_returns_holding_mutex(PVOID)
{
    KeInitializeMutex(&death_mutex, 0);
    KeWaitForSingleObject(&death_mutex, Executive, KernelMode, FALSE, nullptr);
}

void run_and_wait(PKSTART_ROUTINE routine)
{
    HANDLE handle = nullptr;
    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
}

void wait_event(LARGE_INTEGER* timeout)
{
    KeInitializeEvent(&death_event, NotificationEvent, FALSE);
    KeWaitForSingleObject(&death_event, Executive, KernelMode, FALSE, timeout);
}

TEST(VerifierDeathTest, EachBrokenRuleStopsWithItsMessage)
{
    struct Case {
        const char* message;  // a regular expression
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"IRQL raised to a lower level \\(KfRaiseIrql\\)",
         [] {
             KfRaiseIrql(DISPATCH_LEVEL);
             KfRaiseIrql(APC_LEVEL);
         }},
        {"IRQL lowered to a higher level \\(KfLowerIrql\\)", [] { KfLowerIrql(APC_LEVEL); }},
        {"IRQL above DISPATCH_LEVEL not supported \\(KfRaiseIrql\\)", [] { KfRaiseIrql(3); }},
        {"spin lock acquired by the thread that holds it \\(KfAcquireSpinLock\\)",
         [] {
             KfAcquireSpinLock(&death_lock);
             KfAcquireSpinLock(&death_lock);
         }},
        {"spin lock released by a thread that does not hold it \\(KfReleaseSpinLock\\)",
         [] { KfReleaseSpinLock(&death_lock, PASSIVE_LEVEL); }},
        {"spin lock released by a thread that does not hold it \\(KfReleaseSpinLock\\)",
         [] {
             static KSPIN_LOCK other;
             KfAcquireSpinLock(&other);
             death_lock = platform::detail::current_thread().token + 1;
             KfReleaseSpinLock(&death_lock, PASSIVE_LEVEL);
         }},
        {"IRQL lowered below DISPATCH_LEVEL while holding a spin lock \\(KfLowerIrql\\)",
         [] {
             KfAcquireSpinLock(&death_lock);
             KfLowerIrql(PASSIVE_LEVEL);
         }},
        {"may block made above PASSIVE_LEVEL \\(KeWaitForSingleObject\\)",
         [] { platform::run_at_irql(APC_LEVEL, [] { wait_event(nullptr); }); }},
        {"may block made above PASSIVE_LEVEL \\(KeWaitForSingleObject\\)",
         [] {
             platform::run_at_irql(DISPATCH_LEVEL, [] {
                 LARGE_INTEGER t = relative_ms(1);
                 wait_event(&t);
             });
         }},
        {"may block made above PASSIVE_LEVEL \\(KeDelayExecutionThread\\)",
         [] {
             platform::run_at_irql(APC_LEVEL, [] {
                 LARGE_INTEGER t = relative_ms(1);
                 KeDelayExecutionThread(KernelMode, FALSE, &t);
             });
         }},
        {"may block made above PASSIVE_LEVEL \\(PsCreateSystemThread\\)",
         [] { platform::run_at_irql(APC_LEVEL, [] { start_thread(routine_nothing, nullptr); }); }},
        {"may block made above PASSIVE_LEVEL \\(ZwWaitForSingleObject\\)",
         [] {
             HANDLE handle = start_thread(routine_nothing, nullptr);
             platform::run_at_irql(DISPATCH_LEVEL,
                                   [&] { ZwWaitForSingleObject(handle, FALSE, nullptr); });
         }},
        {"may block made above PASSIVE_LEVEL \\(ZwClose\\)",
         [] {
             HANDLE handle = start_thread(routine_nothing, nullptr);
             platform::run_at_irql(DISPATCH_LEVEL, [&] { ZwClose(handle); });
         }},
        {"invalid handle closed \\(ZwClose\\)",
         [] { ZwClose(reinterpret_cast<HANDLE>(uintptr_t{0x7ffc})); }},
        {"dispatcher object not initialised \\(KeWaitForSingleObject\\)",
         [] {
             static KEVENT never_initialised;
             KeWaitForSingleObject(&never_initialised, Executive, KernelMode, FALSE, nullptr);
         }},
        {"mutex released by a thread that does not own it \\(KeReleaseMutex\\)",
         [] {
             KeInitializeMutex(&death_mutex, 0);
             KeReleaseMutex(&death_mutex, FALSE);
         }},
        {"mutex released by a thread that does not own it \\(KeReleaseMutex\\)",
         [] {
             KeInitializeMutex(&death_mutex, 0);
             std::thread([] {
                 KeWaitForSingleObject(&death_mutex, Executive, KernelMode, FALSE, nullptr);
             }).join();
             KeReleaseMutex(&death_mutex, FALSE);
         }},
        {"not supported.*\\(PsTerminateSystemThread\\)",
         [] { PsTerminateSystemThread(STATUS_SUCCESS); }},
        {"IRQL not back at PASSIVE_LEVEL \\(system thread returned\\)",
         [] { run_and_wait(routine_returns_at_dispatch); }},
        {"spin lock still held \\(system thread returned\\)",
         [] { run_and_wait(routine_returns_holding_lock); }},
        {"kernel mutex still held \\(system thread returned\\)",
         [] { run_and_wait(routine_returns_holding_mutex); }},
        {"IRQL not back at PASSIVE_LEVEL \\(end of test\\)",
         [] {
             KfRaiseIrql(APC_LEVEL);
             platform::verify_thread_clean("end of test");
         }},
        {"spin lock still held \\(end of test\\)",
         [] {
             KfAcquireSpinLock(&death_lock);
             platform::verify_thread_clean("end of test");
         }},
        {"pool blocks not freed: .*\\(verify_driver_unloaded\\)",
         [] {
             ExAllocatePoolWithTag(NonPagedPool, 16, 0x74736554);
             platform::verify_driver_unloaded();
         }},
        {"system threads still running \\(verify_driver_unloaded\\)",
         [] {
             static KEVENT hold;
             static ThreadProbe probe;
             KeInitializeEvent(&hold, NotificationEvent, FALSE);
             probe.hold = &hold;
             ZwClose(start_thread(routine_probe, &probe));
             platform::verify_driver_unloaded();
         }},
        {"handles still open: handle 0x[0-9a-f]+: thread .*\\(verify_driver_unloaded\\)",
         [] {
             HANDLE handle = start_thread(routine_nothing, nullptr);
             ZwWaitForSingleObject(handle, FALSE, nullptr);
             platform::verify_driver_unloaded();
         }},
        {"handles still open: .*\\(reset\\)",
         [] {
             HANDLE handle = start_thread(routine_nothing, nullptr);
             ZwWaitForSingleObject(handle, FALSE, nullptr);
             platform::reset();
         }},
        {"thread ended at DISPATCH_LEVEL \\(thread exit\\)",
         [] { std::thread([] { KfRaiseIrql(DISPATCH_LEVEL); }).join(); }},
        {"processor count out of range 1 to 64 \\(set_processor_count\\)",
         [] { platform::set_processor_count(65); }},
        {"processor count changed while a thread is at DISPATCH_LEVEL \\(set_processor_count\\)",
         [] { platform::run_at_irql(DISPATCH_LEVEL, [] { platform::set_processor_count(2); }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_DEATH(c.fault(), std::string("korvel verifier: .*") + c.message);
    }
}

}  // namespace
