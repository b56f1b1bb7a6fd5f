// ipfilter.cpp: korvel_ipfilter.sys, a stand-in for the system's IP Filter
// Driver in Wine's kernel-driver host.
//
// \Device\IPFILTERDRIVER takes IOCTL_PF_SET_EXTENSION_POINTER from kernel
// mode only, with one hook at a time: a routine while no other is installed,
// null to remove it. A removal clears the hook and then waits until no call
// of it is in progress, so once it completes the old routine is called no
// more. The packets come from the probe through the same device's own codes
// (its link \DosDevices\korvel_ipfilter): one at a time in the requester's
// thread, or a storm from several kernel threads. Either way the hook is
// called at DISPATCH_LEVEL, with the header and the bytes after it each in a
// buffer that ends where an inaccessible page begins, so a read past either
// faults.
#include "platform/kernel/win32_kernel.h"
#include "windows/wine/wine_test.h"

namespace {

const ULONG PAGE = 4096;
const ULONG STORM_THREADS_MAX = 16;

// Two buffers, each one readable page followed by a reserved one that is
// never committed.
struct GuardPages {
    PUCHAR header;  // page base
    PUCHAR packet;
};

PacketFilterExtensionPtr hook;
KSPIN_LOCK hook_lock;
volatile LONG calls_in_progress;
StandinState state;
KMUTEX control_mutex;  // installs and removals, one at a time

struct Storm {
    StandinPacket packet;
    HANDLE threads[STORM_THREADS_MAX];
    ULONG started;
    StandinVerdicts verdicts;
    volatile LONG running;
};

Storm storm;
GuardPages send_pages;

PUCHAR guard_page_allocate(void)
{
    PVOID base = NULL;
    SIZE_T size = 2 * PAGE;
    HANDLE self = (HANDLE)(LONG_PTR)-1;

    if (!NT_SUCCESS(ZwAllocateVirtualMemory(self, &base, 0, &size, MEM_RESERVE, PAGE_NOACCESS)))
        return NULL;
    size = PAGE;
    if (!NT_SUCCESS(ZwAllocateVirtualMemory(self, &base, 0, &size, MEM_COMMIT, PAGE_READWRITE))) {
        size = 0;
        ZwFreeVirtualMemory(self, &base, &size, MEM_RELEASE);
        return NULL;
    }
    return (PUCHAR)base;
}

void guard_page_free(PUCHAR page)
{
    PVOID base = page;
    SIZE_T size = 0;

    if (page != NULL)
        ZwFreeVirtualMemory((HANDLE)(LONG_PTR)-1, &base, &size, MEM_RELEASE);
}

bool guard_pages_allocate(GuardPages* pages)
{
    pages->header = guard_page_allocate();
    pages->packet = guard_page_allocate();
    return pages->header != NULL && pages->packet != NULL;
}

void guard_pages_free(GuardPages* pages)
{
    guard_page_free(pages->header);
    guard_page_free(pages->packet);
    pages->header = NULL;
    pages->packet = NULL;
}

void verdict_note(StandinVerdicts* verdicts, ULONG irql)
{
    if (verdicts->hook_calls == 0 || irql > verdicts->highest_irql_in_hook)
        verdicts->highest_irql_in_hook = irql;
    if (verdicts->hook_calls == 0 || irql < verdicts->lowest_irql_in_hook)
        verdicts->lowest_irql_in_hook = irql;
}

// One packet to the hook, at DISPATCH_LEVEL, from guard-paged copies.
void packet_send(const StandinPacket* packet, GuardPages* pages, StandinVerdicts* verdicts)
{
    ULONG header_length = packet->header_length;
    ULONG rest = packet->length - header_length;
    PUCHAR header = pages->header + PAGE - header_length;
    PUCHAR after = pages->packet + PAGE - rest;
    PacketFilterExtensionPtr routine;
    KIRQL old;

    RtlCopyMemory(header, packet->bytes, header_length);
    RtlCopyMemory(after, packet->bytes + header_length, rest);

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Wine's kernel leaves the at-DPC-level spin lock calls unimplemented;
    // this lock is the HAL's, taken at the level already raised.
    KfAcquireSpinLock(&hook_lock);
    routine = hook;
    if (routine != NULL)
        InterlockedIncrement(&calls_in_progress);
    KfReleaseSpinLock(&hook_lock, DISPATCH_LEVEL);
    if (routine == NULL) {
        KeLowerIrql(old);
        verdicts->unhooked++;
        return;
    }
    verdict_note(verdicts, KeGetCurrentIrql());
    PF_FORWARD_ACTION action = routine(header, after, rest, packet->recv_if, packet->send_if, 0, 0);
    InterlockedDecrement(&calls_in_progress);
    KeLowerIrql(old);
    verdicts->hook_calls++;
    if (action == PF_DROP)
        verdicts->dropped++;
    else
        verdicts->forwarded++;
}

bool packet_valid(const StandinPacket* packet)
{
    return packet->length <= STANDIN_PACKET_MAX && packet->header_length <= packet->length &&
           packet->header_length <= PAGE && packet->length - packet->header_length <= PAGE;
}

VOID NTAPI storm_thread(PVOID context)
{
    ULONG index = (ULONG)(ULONG_PTR)context;
    StandinVerdicts mine = {};
    GuardPages pages;

    UNREFERENCED_PARAMETER(index);
    if (guard_pages_allocate(&pages)) {
        for (ULONG round = 0; round < storm.packet.rounds; round++)
            packet_send(&storm.packet, &pages, &mine);
    }
    guard_pages_free(&pages);
    InterlockedExchangeAdd((volatile LONG*)&storm.verdicts.hook_calls, (LONG)mine.hook_calls);
    InterlockedExchangeAdd((volatile LONG*)&storm.verdicts.forwarded, (LONG)mine.forwarded);
    InterlockedExchangeAdd((volatile LONG*)&storm.verdicts.dropped, (LONG)mine.dropped);
    InterlockedExchangeAdd((volatile LONG*)&storm.verdicts.unhooked, (LONG)mine.unhooked);
    if (mine.hook_calls != 0) {
        InterlockedCompareExchange((volatile LONG*)&storm.verdicts.highest_irql_in_hook,
                                   (LONG)mine.highest_irql_in_hook, 0);
        InterlockedCompareExchange((volatile LONG*)&storm.verdicts.lowest_irql_in_hook,
                                   (LONG)mine.lowest_irql_in_hook, 0);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Waits for the storm's threads (at most 30 s each) and closes them.
NTSTATUS storm_end(void)
{
    NTSTATUS result = STATUS_SUCCESS;
    LARGE_INTEGER timeout;

    timeout.QuadPart = -300000000LL;
    for (ULONG i = 0; i < storm.started; i++) {
        if (ZwWaitForSingleObject(storm.threads[i], FALSE, &timeout) != STATUS_SUCCESS)
            result = STATUS_IO_TIMEOUT;
        ZwClose(storm.threads[i]);
    }
    storm.started = 0;
    storm.running = 0;
    return result;
}

NTSTATUS storm_start(const StandinPacket* packet)
{
    if (storm.running || packet->threads == 0 || packet->threads > STORM_THREADS_MAX)
        return STATUS_INVALID_PARAMETER;
    storm.packet = *packet;
    RtlZeroMemory(&storm.verdicts, sizeof(storm.verdicts));
    storm.running = 1;
    for (ULONG i = 0; i < packet->threads; i++) {
        NTSTATUS status = PsCreateSystemThread(&storm.threads[i], THREAD_ALL_ACCESS, NULL, NULL,
                                               NULL, storm_thread, (PVOID)(ULONG_PTR)i);
        if (!NT_SUCCESS(status)) {
            storm_end();
            return status;
        }
        storm.started++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS hook_set(PIRP irp, PIO_STACK_LOCATION stack)
{
    PF_SET_EXTENSION_HOOK_INFO info;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL old;

    if (irp->RequestorMode != KernelMode) {
        InterlockedIncrement((volatile LONG*)&state.refused_user);
        return STATUS_ACCESS_DENIED;
    }
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(info)) {
        InterlockedIncrement((volatile LONG*)&state.refused_other);
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&info, irp->AssociatedIrp.SystemBuffer, sizeof(info));

    KeWaitForSingleObject(&control_mutex, Executive, KernelMode, FALSE, NULL);
    KeAcquireSpinLock(&hook_lock, &old);
    if (info.ExtensionPointer != NULL && hook != NULL) {
        status = STATUS_DEVICE_BUSY;
        state.refused_busy++;
    } else {
        hook = info.ExtensionPointer;
    }
    KeReleaseSpinLock(&hook_lock, old);
    if (NT_SUCCESS(status) && info.ExtensionPointer != NULL)
        state.installs++;
    if (info.ExtensionPointer == NULL) {
        // Whoever read the old routine before the store has counted itself
        // in; once the count is back to 0 none of them is left.
        if (calls_in_progress != 0)
            state.waits++;
        while (calls_in_progress != 0) {
            LARGE_INTEGER interval;

            interval.QuadPart = -10000;
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        state.removals++;
    }
    KeReleaseMutex(&control_mutex, FALSE);
    return status;
}

NTSTATUS standin_dispatch(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    StandinPacket* packet = (StandinPacket*)buffer;
    StandinVerdicts verdicts = {};

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PF_SET_EXTENSION_POINTER: return hook_set(irp, stack);
    case IOCTL_STANDIN_SEND:
        if (in_length != sizeof(StandinPacket) || out_length < sizeof(StandinVerdicts) ||
            !packet_valid(packet))
            return STATUS_INVALID_PARAMETER;
        if (send_pages.header == NULL && !guard_pages_allocate(&send_pages))
            return STATUS_INSUFFICIENT_RESOURCES;
        packet_send(packet, &send_pages, &verdicts);
        RtlCopyMemory(buffer, &verdicts, sizeof(verdicts));
        irp->IoStatus.Information = sizeof(verdicts);
        return STATUS_SUCCESS;
    case IOCTL_STANDIN_STORM:
        if (in_length != sizeof(StandinPacket) || !packet_valid(packet))
            return STATUS_INVALID_PARAMETER;
        return storm_start(packet);
    case IOCTL_STANDIN_STORM_END: {
        if (out_length < sizeof(StandinVerdicts))
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status = storm_end();
        RtlCopyMemory(buffer, &storm.verdicts, sizeof(StandinVerdicts));
        irp->IoStatus.Information = sizeof(StandinVerdicts);
        return status;
    }
    case IOCTL_STANDIN_STATE:
        if (out_length < sizeof(StandinState))
            return STATUS_INVALID_PARAMETER;
        state.hook_installed = hook != NULL;
        RtlCopyMemory(buffer, &state, sizeof(state));
        irp->IoStatus.Information = sizeof(state);
        return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS NTAPI ipfilter_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;

    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        status = standin_dispatch(irp, stack);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI ipfilter_unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;

    if (storm.running)
        storm_end();
    guard_pages_free(&send_pages);
    RtlInitUnicodeString(&link, STANDIN_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    if (driver->DeviceObject != NULL)
        IoDeleteDevice(driver->DeviceObject);
    if (hook != NULL)
        DbgPrint("korvel_ipfilter: unloaded with a hook still installed\n");
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    PDEVICE_OBJECT device;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(RegistryPath);
    KeInitializeSpinLock(&hook_lock);
    KeInitializeMutex(&control_mutex, 0);
    RtlInitUnicodeString(&name, DD_IPFLTRDRVR_DEVICE_NAME);
    status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    RtlInitUnicodeString(&link, STANDIN_LINK_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = ipfilter_dispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = ipfilter_dispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ipfilter_dispatch;
    DriverObject->DriverUnload = ipfilter_unload;
    return STATUS_SUCCESS;
}
