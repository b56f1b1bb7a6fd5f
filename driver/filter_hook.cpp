// filter_hook.cpp: attaching the verdict to the IP Filter Driver.
//
// Every call opens its own reference to the filter driver's device and sends
// its own request, so concurrent calls share nothing here and nothing is
// held between calls.
#include "driver/driver.h"

NTSTATUS set_filter_hook(PacketFilterExtensionPtr routine)
{
    UNICODE_STRING name;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    PF_SET_EXTENSION_HOOK_INFO info;
    KEVENT done;
    IO_STATUS_BLOCK status_block;
    PIRP irp;
    NTSTATUS status;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    RtlInitUnicodeString(&name, DD_IPFLTRDRVR_DEVICE_NAME);
    status = IoGetDeviceObjectPointer(&name, STANDARD_RIGHTS_ALL, &file, &device);
    if (!NT_SUCCESS(status))
        return status;

    info.ExtensionPointer = routine;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_PF_SET_EXTENSION_POINTER, device, &info, sizeof(info),
                                        NULL, 0, FALSE, &done, &status_block);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto release_file;
    }

    status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        // No time-out: the request refers to info, done and status_block on
        // this stack, and the unload frees the rules as soon as a removal
        // returns.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    }
    status = status_block.Status;

release_file:
    ObDereferenceObject(file);
    return status;
}
