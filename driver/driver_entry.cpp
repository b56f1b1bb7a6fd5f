// driver_entry.cpp: load, unload and the control device's requests.
//
// The frame keeps almost no state: the device hangs off the driver object,
// the rules belong to the rule list, the log to the log service, and whether
// the hook is installed is known only to the IP Filter Driver.
#include "driver/driver.h"
#include "filter/filter.h"
#include "log/log.h"
#include "rules/rules.h"

// 10 ms, relative.
#define DRIVER_RETRY_INTERVAL (-100000)

// Whether this load created the link. A link name that was taken belongs to
// someone else, and unload must not delete it.
static BOOLEAN driver_link_created;

// Grants all access to the local system and the administrators and none to
// anyone else: every code but delete is FILE_ANY_ACCESS, so the device's
// DACL is what keeps other users from stopping the filter or flushing it.
static NTSTATUS driver_secure_device(PDEVICE_OBJECT device)
{
    SECURITY_DESCRIPTOR descriptor;
    PACL acl;
    ULONG acl_length;
    HANDLE handle;
    NTSTATUS status;

    acl_length = (ULONG)sizeof(ACL) + 2 * (ULONG)FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) +
                 RtlLengthSid(SeExports->SeLocalSystemSid) +
                 RtlLengthSid(SeExports->SeAliasAdminsSid);
    acl = (PACL)ExAllocatePoolWithTag(PagedPool, acl_length, DRIVER_POOL_TAG);
    if (acl == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    status = RtlCreateAcl(acl, acl_length, ACL_REVISION);
    if (!NT_SUCCESS(status))
        goto free_acl;
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                    SeExports->SeLocalSystemSid);
    if (!NT_SUCCESS(status))
        goto free_acl;
    status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                    SeExports->SeAliasAdminsSid);
    if (!NT_SUCCESS(status))
        goto free_acl;
    status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (!NT_SUCCESS(status))
        goto free_acl;
    status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    if (!NT_SUCCESS(status))
        goto free_acl;

    status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode,
                                   &handle);
    if (!NT_SUCCESS(status))
        goto free_acl;
    // The object manager captures a copy; the ACL is ours to free.
    status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
    ZwClose(handle);

free_acl:
    ExFreePool(acl);
    return status;
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING device_name;
    UNICODE_STRING link_name;
    PDEVICE_OBJECT device;
    NTSTATUS status;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    UNREFERENCED_PARAMETER(RegistryPath);
    rules_init();
    // The driver loads without its log as well.
    log_start();

    RtlInitUnicodeString(&device_name, KORVEL_DEVICE_NAME);
    status = IoCreateDevice(DriverObject, 0, &device_name, FILTER_DEVICE_TYPE, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        DriverObject->MajorFunction[IRP_MJ_CREATE] = dispatch_request;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = dispatch_request;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_request;
        DriverObject->DriverUnload = driver_unload;
        // Before the link, so that no one can reach the device unsecured.
        status = driver_secure_device(device);
        if (NT_SUCCESS(status)) {
            RtlInitUnicodeString(&link_name, KORVEL_LINK_NAME);
            status = IoCreateSymbolicLink(&link_name, &device_name);
            driver_link_created = NT_SUCCESS(status);
        }
    }
    if (NT_SUCCESS(status))
        return status;

    log_message("DRIVER\terror starting driver 0x%x", (unsigned)status);
    driver_unload(DriverObject);
    return status;
}

VOID NTAPI driver_unload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING link_name;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    log_stop();
    // The hook goes before the rules, so that no packet walks a freed rule.
    // A removal that could not even be sent for want of memory leaves the
    // hook calling into a driver about to go: it is tried again until the
    // memory is there.
    while (set_filter_hook(NULL) == STATUS_INSUFFICIENT_RESOURCES) {
        LARGE_INTEGER interval;

        interval.QuadPart = DRIVER_RETRY_INTERVAL;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    rules_flush();
    if (driver_link_created) {
        RtlInitUnicodeString(&link_name, KORVEL_LINK_NAME);
        IoDeleteSymbolicLink(&link_name);
        driver_link_created = FALSE;
    }
    if (DriverObject->DeviceObject != NULL)
        IoDeleteDevice(DriverObject->DeviceObject);
}

static ULONG driver_read_number(const void* buffer)
{
    ULONG number;
    RtlCopyMemory(&number, buffer, sizeof(number));
    return number;
}

// Acts on one control code. Lengths are checked before the buffer is read;
// nothing is written past OutputBufferLength, and the information never
// exceeds it, since the I/O manager copies that many bytes back.
static VOID driver_control(PIRP Irp, PIO_STACK_LOCATION stack)
{
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG count;

    switch (code) {
    case IOCTL_FILTER_START: set_filter_hook(filter_packet); break;
    case IOCTL_FILTER_STOP:
        log_stop();
        set_filter_hook(NULL);
        break;
    case IOCTL_RULE_ADD:
        if (in_length == RULE_RECORD_SIZE) {
            // rule_add writes the stored record back into all 192 bytes of
            // the system buffer; only the output's share reaches the caller.
            Irp->IoStatus.Status = rule_add((RuleRecord*)buffer);
            Irp->IoStatus.Information = out_length < RULE_RECORD_SIZE ? out_length
                                                                      : RULE_RECORD_SIZE;
        }
        break;
    case IOCTL_RULE_DELETE:
        if (in_length == sizeof(ULONG))
            rule_delete(driver_read_number(buffer));
        break;
    case IOCTL_RULE_FLUSH: rules_flush(); break;
    case IOCTL_RULE_COUNT:
        if (out_length < sizeof(ULONG)) {
            Irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        count = rules_count();
        RtlCopyMemory(buffer, &count, sizeof(count));
        Irp->IoStatus.Information = sizeof(count);
        break;
    case IOCTL_RULE_LIST:
        if (out_length != 0) {
            // Zeroed first: the bytes behind the last whole record would
            // otherwise hand the caller whatever the buffer held.
            RtlZeroMemory(buffer, out_length);
            rules_list(buffer, out_length);
        }
        Irp->IoStatus.Information = out_length;
        break;
    case IOCTL_RULE_ZERO:
        rules_zero(in_length == sizeof(ULONG) ? driver_read_number(buffer) : 0);
        break;
    default: Irp->IoStatus.Status = STATUS_INVALID_PARAMETER; break;
    }
}

NTSTATUS NTAPI dispatch_request(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        driver_control(Irp, stack);
    status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
