// ps_thread.cpp: system threads.
//
// Each system thread is a detached host thread. Its object carries a
// dispatcher header that is signalled when the routine has returned, which
// is what a wait on its handle waits for; the host thread itself is never
// joined, so closing the last handle of a running thread, as drivers do,
// leaves it running.
#include "platform/internal/ke_private.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace {

struct ThreadObject final : platform::detail::KernelObject {
    DISPATCHER_HEADER dispatcher{};
    const char* kind() const override { return "thread"; }
};

std::atomic<unsigned> threads_running{0};

struct ThreadFaults {
    std::mutex lock;
    unsigned fail_next = 0;
    NTSTATUS status = STATUS_SUCCESS;
};

ThreadFaults& thread_faults()
{
    static ThreadFaults* faults = new ThreadFaults;
    return *faults;
}

bool thread_fault_take(NTSTATUS* status)
{
    ThreadFaults& faults = thread_faults();
    std::lock_guard<std::mutex> held(faults.lock);
    if (faults.fail_next == 0)
        return false;
    --faults.fail_next;
    *status = faults.status;
    return true;
}

void system_thread_main(std::shared_ptr<ThreadObject> object, PKSTART_ROUTINE routine,
                        PVOID context)
{
    platform::detail::current_thread().system_thread = true;
    routine(context);
    platform::detail::verify_thread_state("system thread returned");
    // Counted out before the signal, so that a waiter that has seen the
    // thread end also sees it gone from the count.
    threads_running.fetch_sub(1);
    platform::detail::dispatcher_signal_thread(&object->dispatcher);
}

}  // namespace

namespace platform {

void thread_fail_next(unsigned n, NTSTATUS status)
{
    ThreadFaults& faults = thread_faults();
    std::lock_guard<std::mutex> held(faults.lock);
    faults.fail_next = n;
    faults.status = status;
}

unsigned system_threads_running()
{
    return threads_running.load();
}

}  // namespace platform

namespace platform::detail {

void thread_faults_clear()
{
    thread_fail_next(0, STATUS_SUCCESS);
}

}  // namespace platform::detail

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                         PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext)
{
    // Every thread belongs to the system process and every handle is a
    // kernel handle, whatever the attributes and the process handle say.
    (void)ObjectAttributes;
    (void)ProcessHandle;
    platform::detail::require_passive("PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (thread_fault_take(&injected))
        return injected;

    auto object = std::make_shared<ThreadObject>();
    object->dispatcher.Type = platform::detail::dispatcher_type_thread;
    object->dispatcher.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
    ACCESS_MASK granted = (DesiredAccess & (MAXIMUM_ALLOWED | GENERIC_ALL)) != 0
                              ? static_cast<ACCESS_MASK>(THREAD_ALL_ACCESS)
                              : DesiredAccess;
    HANDLE handle = platform::detail::handle_insert(object, granted);
    threads_running.fetch_add(1);
    try {
        std::thread(system_thread_main, object, StartRoutine, StartContext).detach();
    } catch (const std::system_error&) {
        threads_running.fetch_sub(1);
        platform::detail::handle_close(handle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t{4});
        ClientId->UniqueThread = handle;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    (void)ExitStatus;
    platform::verifier_stop("not supported: a system thread ends by returning",
                            "PsTerminateSystemThread");
}

extern "C" NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    (void)Alertable;
    platform::detail::require_passive("ZwWaitForSingleObject");
    ACCESS_MASK granted = 0;
    std::shared_ptr<platform::detail::KernelObject> object =
        platform::detail::handle_lookup(Handle, &granted);
    if (object == nullptr)
        return STATUS_INVALID_HANDLE;
    auto* thread = dynamic_cast<ThreadObject*>(object.get());
    if (thread == nullptr)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if ((granted & SYNCHRONIZE) == 0)
        return STATUS_ACCESS_DENIED;
    return platform::detail::dispatcher_wait(&thread->dispatcher, Timeout, "ZwWaitForSingleObject");
}
