// ipfilter.cpp: the IP Filter Driver and the IP stack that calls it.
//
// \Device\IPFILTERDRIVER takes IOCTL_PF_SET_EXTENSION_POINTER and keeps one
// hook, as the system's filter driver does: a routine is taken only while no
// other is installed, and null removes it. The stack hands every packet to
// the hook at DISPATCH_LEVEL on an emulated processor. Each processor counts
// its calls in a sequence word that is odd while a call runs there; a
// removal clears the hook and then waits until every processor that was in a
// call has left it, so once the removal completes the old routine is called
// no more.
#include "platform/internal/io_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace platform::detail {

namespace {

constexpr unsigned max_processors = 64;

struct alignas(64) ProcessorSlot {
    std::atomic<uint64_t> sequence{0};
};

struct IpFilter {
    std::once_flag booted;
    std::mutex mode_lock;  // mode, delay and the device's presence
    IpFilterMode mode = IpFilterMode::immediate;
    unsigned delay_ms = 20;
    bool hold = false;
    size_t held = 0;
    std::condition_variable released;  // with mode_lock
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;

    std::mutex hook_lock;  // serialises installs and removals
    std::atomic<PacketFilterExtensionPtr> hook{nullptr};
    ProcessorSlot slots[max_processors];

    std::atomic<uint64_t> installs{0};
    std::atomic<uint64_t> removals{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<ULONG> last_input_length{0};

    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> hook_calls{0};
    std::atomic<uint64_t> hook_forwarded{0};
    std::atomic<uint64_t> hook_dropped{0};
};

IpFilter& ipfilter()
{
    // Never destroyed: a completing thread may outlive the test.
    static IpFilter* filter = new IpFilter;
    return *filter;
}

// Applies one request to the hook; PASSIVE_LEVEL, may wait for calls in
// progress on every processor.
NTSTATUS apply_hook(PacketFilterExtensionPtr routine)
{
    IpFilter& f = ipfilter();
    std::lock_guard<std::mutex> held(f.hook_lock);
    if (routine != nullptr) {
        if (f.hook.load() != nullptr) {
            ++f.refused;
            return STATUS_DEVICE_BUSY;
        }
        f.hook.store(routine);
        ++f.installs;
        return STATUS_SUCCESS;
    }
    f.hook.store(nullptr);
    for (ProcessorSlot& slot : f.slots) {
        uint64_t seen = slot.sequence.load();
        if ((seen & 1) == 0)
            continue;
        while (slot.sequence.load() == seen)
            std::this_thread::yield();
    }
    ++f.removals;
    return STATUS_SUCCESS;
}

NTSTATUS ipfilter_dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    IpFilter& f = ipfilter();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = 0;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_PF_SET_EXTENSION_POINTER ||
        length != sizeof(PF_SET_EXTENSION_HOOK_INFO)) {
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_PF_SET_EXTENSION_POINTER) {
            f.last_input_length = length;
            ++f.refused;
        }
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    f.last_input_length = length;
    PF_SET_EXTENSION_HOOK_INFO info;
    std::memcpy(&info, Irp->AssociatedIrp.SystemBuffer, sizeof info);

    IpFilterMode mode;
    unsigned delay_ms;
    {
        std::lock_guard<std::mutex> held(f.mode_lock);
        mode = f.mode;
        delay_ms = f.delay_ms;
    }
    if (mode != IpFilterMode::pending) {
        NTSTATUS status = apply_hook(info.ExtensionPointer);
        Irp->IoStatus.Status = status;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    IoMarkIrpPending(Irp);
    std::thread([Irp, info, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        IpFilter& f = ipfilter();
        {
            std::unique_lock<std::mutex> held(f.mode_lock);
            ++f.held;
            f.released.wait(held, [&f] { return !f.hold; });
            --f.held;
        }
        Irp->IoStatus.Status = apply_hook(info.ExtensionPointer);
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
    }).detach();
    return STATUS_PENDING;
}

NTSTATUS create_device(PDRIVER_OBJECT driver)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, DD_IPFLTRDRVR_DEVICE_NAME);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
        ipfilter().device = device;
    }
    return status;
}

NTSTATUS ipfilter_entry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    (void)RegistryPath;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = ipfilter_dispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = ipfilter_dispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ipfilter_dispatch;
    return create_device(DriverObject);
}

}  // namespace

void ipfilter_boot()
{
    IpFilter& f = ipfilter();
    std::call_once(f.booted, [&f] {
        PDRIVER_OBJECT driver;
        if (!NT_SUCCESS(platform::io_load_driver(ipfilter_entry, u"IpFilterDriver", &driver)))
            verifier_stop("the IP Filter Driver did not load", "ipfilter_boot");
        f.driver = driver;
    });
}

}  // namespace platform::detail

namespace platform {

namespace {

// The hook's answer goes to *action; PF_DROP for a malformed packet.
IpVerdict ip_stack_deliver(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if,
                           PF_FORWARD_ACTION* action)
{
    detail::IpFilter& f = detail::ipfilter();
    ++f.packets;
    size_t header = length >= 1 ? static_cast<size_t>(bytes[0] & 0x0F) * 4 : 0;
    size_t total = length >= 4 ? (static_cast<size_t>(bytes[2]) << 8) | bytes[3] : 0;
    if (length < 20 || (bytes[0] >> 4) != 4 || header < 20 || header > length || total < header) {
        ++f.malformed;
        ++f.dropped;
        *action = PF_DROP;
        return IpVerdict::malformed;
    }
    // The hook sees exactly the bytes the stack holds, in a buffer of that
    // size, so that a read past them is an overflow the sanitizers report.
    size_t kept = std::min(length, total);
    std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[kept]);
    if (packet == nullptr) {
        // No buffer for it: the stack drops the packet unseen.
        ++f.dropped;
        *action = PF_DROP;
        return IpVerdict::drop;
    }
    std::memcpy(packet.get(), bytes, kept);

    KIRQL old_irql = KeGetCurrentIrql();
    bool raised = old_irql < DISPATCH_LEVEL;
    if (raised)
        KfRaiseIrql(DISPATCH_LEVEL);
    const detail::ThreadState& thread = detail::current_thread();
    unsigned locks = thread.spin_locks_held;
    detail::ProcessorSlot& slot = f.slots[KeGetCurrentProcessorNumber() % detail::max_processors];
    slot.sequence.fetch_add(1);
    PacketFilterExtensionPtr hook = f.hook.load();
    *action = PF_FORWARD;
    if (hook != nullptr) {
        *action = hook(packet.get(), packet.get() + header, static_cast<unsigned>(kept - header),
                       recv_if, send_if, 0, 0);
        ++f.hook_calls;
        ++(*action == PF_DROP || *action == PF_ICMP_ON_DROP ? f.hook_dropped : f.hook_forwarded);
    }
    slot.sequence.fetch_add(1);
    if (thread.spin_locks_held != locks)
        verifier_stop("filter hook returned holding a spin lock", "ip_stack_judge");
    if (thread.irql != DISPATCH_LEVEL)
        verifier_stop("filter hook changed the IRQL", "ip_stack_judge");
    if (raised)
        KfLowerIrql(old_irql);

    if (*action == PF_DROP || *action == PF_ICMP_ON_DROP) {
        ++f.dropped;
        return IpVerdict::drop;
    }
    ++f.forwarded;
    return IpVerdict::forward;
}

}  // namespace

void ipfilter_set_mode(IpFilterMode mode, unsigned delay_ms)
{
    detail::require_passive("ipfilter_set_mode");
    detail::IpFilter& f = detail::ipfilter();
    detail::ipfilter_boot();
    std::lock_guard<std::mutex> held(f.mode_lock);
    f.mode = mode;
    f.delay_ms = delay_ms;
    if (mode == IpFilterMode::absent && f.device != nullptr) {
        IoDeleteDevice(f.device);
        f.device = nullptr;
    } else if (mode != IpFilterMode::absent && f.device == nullptr) {
        detail::DriverScope scope(f.driver);
        if (!NT_SUCCESS(detail::create_device(f.driver)))
            verifier_stop("the IP Filter Driver's device could not be created",
                          "ipfilter_set_mode");
    }
}

void ipfilter_hold(bool hold)
{
    detail::IpFilter& f = detail::ipfilter();
    std::lock_guard<std::mutex> held(f.mode_lock);
    f.hold = hold;
    f.released.notify_all();
}

size_t ipfilter_held()
{
    detail::IpFilter& f = detail::ipfilter();
    std::lock_guard<std::mutex> held(f.mode_lock);
    return f.held;
}

PacketFilterExtensionPtr ipfilter_hook()
{
    return detail::ipfilter().hook.load();
}

IpFilterRequests ipfilter_requests()
{
    detail::IpFilter& f = detail::ipfilter();
    return IpFilterRequests{f.installs.load(), f.removals.load(), f.refused.load(),
                            f.last_input_length.load()};
}

IpVerdict ip_stack_judge(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if)
{
    PF_FORWARD_ACTION action;
    return ip_stack_deliver(bytes, length, recv_if, send_if, &action);
}

PF_FORWARD_ACTION ip_stack_packet(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if)
{
    PF_FORWARD_ACTION action;
    ip_stack_deliver(bytes, length, recv_if, send_if, &action);
    return action;
}

IpStackCounters ip_stack_counters()
{
    detail::IpFilter& f = detail::ipfilter();
    return IpStackCounters{.packets = f.packets.load(),
                           .forwarded = f.forwarded.load(),
                           .dropped = f.dropped.load(),
                           .malformed = f.malformed.load(),
                           .hook_calls = f.hook_calls.load(),
                           .hook_forwarded = f.hook_forwarded.load(),
                           .hook_dropped = f.hook_dropped.load()};
}

}  // namespace platform
