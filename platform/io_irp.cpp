// io_irp.cpp: requests, opens and device control.
//
// Every request is a record the I/O manager knows by its address, so that a
// request completed twice, sent after its completion or completed without
// ever having been built is caught at the call. On completion the request's
// memory is filled with a poison pattern and kept a while: a driver that
// reads it afterwards reads poison, and one that writes it is caught when
// its dispatch routine returns or when the record leaves the quarantine.
#include "platform/internal/io_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace platform::detail {

namespace {

constexpr uint8_t request_poison = 0xDB;
constexpr NTSTATUS poisoned_status = static_cast<NTSTATUS>(0xDBDBDBDBu);
constexpr size_t completed_kept = 64;

bool still_poisoned(const IrpRecord& record)
{
    const auto* irp = reinterpret_cast<const uint8_t*>(&record.irp);
    const auto* stack = reinterpret_cast<const uint8_t*>(record.stack);
    auto poisoned = [](const uint8_t* p, size_t n) {
        return std::all_of(p, p + n, [](uint8_t b) { return b == request_poison; });
    };
    return poisoned(irp, sizeof record.irp) && poisoned(stack, sizeof record.stack);
}

std::shared_ptr<IrpRecord> find_request_locked(const IRP* irp)
{
    IoState& io = io_state();
    auto it = io.irps.find(irp);
    return it == io.irps.end() ? nullptr : it->second;
}

// A request record, or null when there is no memory for one; as NT's
// IoAllocateIrp, a failed allocation is the caller's to report.
std::shared_ptr<IrpRecord> irp_try_allocate(PDEVICE_OBJECT device)
{
    try {
        return io_irp_allocate(device);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Forgets a request that was built but never sent.
void irp_discard(const std::shared_ptr<IrpRecord>& record)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    io.irps.erase(&record->irp);
}

// Fills in a buffered device-control request: one system buffer of the
// larger length, the input copied in, the rest poisoned as a verifier
// would, so that a driver that hands back bytes it never wrote is seen.
// False when the system buffer cannot be had; NT then fails the request
// with STATUS_INSUFFICIENT_RESOURCES before any driver sees it.
bool setup_buffered(IrpRecord& record, const void* in, ULONG in_length, void* out, ULONG out_length)
{
    ULONG size = std::max(in_length, out_length);
    if (size != 0) {
        record.system_buffer.reset(new (std::nothrow) uint8_t[size]);
        if (record.system_buffer == nullptr)
            return false;
        std::memset(record.system_buffer.get(), IO_BUFFER_POISON, size);
        if (in_length != 0)
            std::memcpy(record.system_buffer.get(), in, in_length);
    }
    record.irp.AssociatedIrp.SystemBuffer = record.system_buffer.get();
    record.irp.UserBuffer = out;
    record.user_output = out;
    record.output_length = out_length;
    record.buffered = true;
    return true;
}

void setup_control(IrpRecord& record, UCHAR major, ULONG code, ULONG in_length, ULONG out_length)
{
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(&record.irp);
    stack->MajorFunction = major;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = in_length;
    stack->Parameters.DeviceIoControl.OutputBufferLength = out_length;
}

}  // namespace

std::shared_ptr<IrpRecord> io_irp_allocate(PDEVICE_OBJECT device)
{
    if (device->StackSize != 1)
        verifier_stop("not supported: a device stack deeper than one", "IoAllocateIrp");
    auto record = std::make_shared<IrpRecord>();
    IRP& irp = record->irp;
    irp.Type = IO_TYPE_IRP;
    irp.Size = sizeof(IRP) + sizeof(IO_STACK_LOCATION);
    irp.StackCount = 1;
    irp.CurrentLocation = 2;
    // One past the last location: IofCallDriver steps onto the first.
    irp.Tail.Overlay.CurrentStackLocation = record->stack + 1;
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    io.irps[&irp] = record;
    return record;
}

NTSTATUS io_irp_send_and_wait(const std::shared_ptr<IrpRecord>& record, PDEVICE_OBJECT device,
                              IO_STATUS_BLOCK* status_block)
{
    record->irp.UserIosb = status_block;
    NTSTATUS status = IofCallDriver(device, &record->irp);
    if (status == STATUS_PENDING) {
        IoState& io = io_state();
        std::unique_lock<std::mutex> held(io.lock);
        record->done.wait(held, [&] { return record->state == IrpRecord::State::completed; });
    }
    return status_block->Status;
}

NTSTATUS io_file_open(DeviceRecord* device, ACCESS_MASK granted, PFILE_OBJECT* file)
{
    IoState& io = io_state();
    FileRecord* record;
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (device->deleted)
            return STATUS_DELETE_PENDING;
        if ((device->object.Flags & DO_DEVICE_INITIALIZING) != 0)
            return STATUS_NO_SUCH_DEVICE;
        if ((device->object.Flags & DO_EXCLUSIVE) != 0 && device->object.ReferenceCount != 0)
            return STATUS_ACCESS_DENIED;
        std::unique_ptr<FileRecord> owned(new (std::nothrow) FileRecord);
        if (owned == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        record = owned.get();
        FILE_OBJECT& f = record->object;
        f.Type = IO_TYPE_FILE;
        f.Size = sizeof(FILE_OBJECT);
        f.DeviceObject = &device->object;
        f.ReadAccess = (granted & FILE_READ_DATA) != 0;
        f.WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
        f.DeleteAccess = (granted & DELETE) != 0;
        record->device = device;
        record->references = 1;
        record->granted = granted;
        try {
            io.files[&f] = std::move(owned);
        } catch (const std::bad_alloc&) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ++device->references;
        ++device->object.ReferenceCount;
    }

    auto request = irp_try_allocate(&device->object);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (request != nullptr) {
        request->security.DesiredAccess = granted;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(&request->irp);
        stack->MajorFunction = IRP_MJ_CREATE;
        stack->Parameters.Create.SecurityContext = &request->security;
        stack->FileObject = &record->object;
        request->irp.Tail.Overlay.OriginalFileObject = &record->object;
        IO_STATUS_BLOCK status_block{};
        status = io_irp_send_and_wait(request, &device->object, &status_block);
    }
    if (!NT_SUCCESS(status)) {
        // A refused create, or one without memory for its request, gets no
        // close: the file object never existed for the driver.
        std::lock_guard<std::mutex> held(io.lock);
        --device->references;
        --device->object.ReferenceCount;
        io.files.erase(&record->object);
        ob_device_reap_locked(device);
        return status;
    }
    *file = &record->object;
    return STATUS_SUCCESS;
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    require_at_most_dispatch("IofCallDriver");
    IoState& io = io_state();
    std::shared_ptr<IrpRecord> record;
    PIO_STACK_LOCATION stack;
    {
        std::lock_guard<std::mutex> held(io.lock);
        record = find_request_locked(Irp);
        if (record == nullptr)
            platform::verifier_stop("request the I/O manager never built", "IofCallDriver");
        if (record->state == IrpRecord::State::completed)
            platform::verifier_stop("request sent after its completion", "IofCallDriver");
        DeviceRecord* device = ob_find_device_locked(DeviceObject);
        if (device == nullptr)
            platform::verifier_stop("request sent to an object that is not a device",
                                    "IofCallDriver");
        if (Irp->CurrentLocation <= 1)
            platform::verifier_stop("request has no stack location left", "IofCallDriver");
        --Irp->CurrentLocation;
        stack = --Irp->Tail.Overlay.CurrentStackLocation;
        stack->DeviceObject = DeviceObject;
        record->state = IrpRecord::State::sent;
    }
    PDRIVER_DISPATCH routine = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];

    const ThreadState& thread = current_thread();
    KIRQL irql = thread.irql;
    unsigned locks = thread.spin_locks_held;
    NTSTATUS status;
    {
        DriverScope scope(DeviceObject->DriverObject);
        status = routine(DeviceObject, Irp);
    }
    if (thread.spin_locks_held != locks)
        platform::verifier_stop("dispatch routine returned holding a spin lock", "IofCallDriver");
    if (thread.irql != irql)
        platform::verifier_stop("IRQL changed across a dispatch routine", "IofCallDriver");

    std::lock_guard<std::mutex> held(io.lock);
    if (record->state == IrpRecord::State::completed) {
        if (status == poisoned_status || !still_poisoned(*record))
            platform::verifier_stop("request touched after its completion", "IofCallDriver");
        if (status == STATUS_PENDING) {
            if (!record->pending_marked)
                platform::verifier_stop("STATUS_PENDING returned without IoMarkIrpPending",
                                        "IofCallDriver");
        } else if (status != record->final_status) {
            platform::verifier_stop("returned status differs from IoStatus.Status",
                                    "IofCallDriver");
        }
    } else {
        if (status != STATUS_PENDING)
            platform::verifier_stop("dispatch routine returned without completing the request",
                                    "IofCallDriver");
        if ((stack->Control & SL_PENDING_RETURNED) == 0)
            platform::verifier_stop("STATUS_PENDING returned without IoMarkIrpPending",
                                    "IofCallDriver");
    }
    return status;
}

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    require_at_most_dispatch("IofCompleteRequest");
    IoState& io = io_state();
    PKEVENT event;
    {
        std::lock_guard<std::mutex> held(io.lock);
        std::shared_ptr<IrpRecord> record = find_request_locked(Irp);
        if (record == nullptr)
            platform::verifier_stop("completion of a request the I/O manager never built",
                                    "IofCompleteRequest");
        if (record->state == IrpRecord::State::completed)
            platform::verifier_stop("request completed twice", "IofCompleteRequest");
        NTSTATUS status = Irp->IoStatus.Status;
        ULONG_PTR information = Irp->IoStatus.Information;
        if (status == STATUS_PENDING)
            platform::verifier_stop("request completed with STATUS_PENDING", "IofCompleteRequest");
        if (record->buffered) {
            if (information > record->output_length)
                platform::verifier_stop("Information above OutputBufferLength",
                                        "IofCompleteRequest");
            if (!NT_ERROR(status) && information != 0)
                std::memcpy(record->user_output, record->system_buffer.get(), information);
        }
        if (Irp->UserIosb != nullptr) {
            Irp->UserIosb->Status = status;
            Irp->UserIosb->Information = information;
        }
        event = Irp->UserEvent;
        record->pending_marked = (IoGetCurrentIrpStackLocation(Irp)->Control &
                                  SL_PENDING_RETURNED) != 0;
        record->final_status = status;
        record->final_information = information;
        record->state = IrpRecord::State::completed;
        if (record->built_by_driver)
            --io.built_outstanding;
        record->system_buffer.reset();
        std::memset(static_cast<void*>(&record->irp), request_poison, sizeof record->irp);
        std::memset(static_cast<void*>(record->stack), request_poison, sizeof record->stack);
        record->done.notify_all();

        // Without memory for its place in the quarantine the record is
        // forgotten at once.
        bool kept = true;
        try {
            io.completed_irps.push_back(record);
        } catch (const std::bad_alloc&) {
            io.irps.erase(&record->irp);
            kept = false;
        }
        if (kept && io.completed_irps.size() > completed_kept) {
            std::shared_ptr<IrpRecord> oldest = io.completed_irps.front();
            io.completed_irps.pop_front();
            if (!still_poisoned(*oldest))
                platform::verifier_stop("request touched after its completion",
                                        "IofCompleteRequest");
            io.irps.erase(&oldest->irp);
        }
    }
    // Last: the waiter may return and free its event and status block.
    if (event != nullptr)
        KeSetEvent(event, PriorityBoost, FALSE);
}

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                              PVOID InputBuffer, ULONG InputBufferLength,
                                              PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock)
{
    require_passive("IoBuildDeviceIoControlRequest");
    IoState& io = io_state();
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (ob_find_device_locked(DeviceObject) == nullptr)
            platform::verifier_stop("request built for an object that is not a device",
                                    "IoBuildDeviceIoControlRequest");
        if (io.fail_build != 0) {
            --io.fail_build;
            return nullptr;
        }
    }
    if ((InputBuffer == nullptr && InputBufferLength != 0) ||
        (OutputBuffer == nullptr && OutputBufferLength != 0))
        platform::verifier_stop("null buffer with a nonzero length",
                                "IoBuildDeviceIoControlRequest");
    if (IoStatusBlock == nullptr)
        platform::verifier_stop("no status block", "IoBuildDeviceIoControlRequest");

    auto record = irp_try_allocate(DeviceObject);
    if (record == nullptr)
        return nullptr;
    switch (IoGetFunctionCodeMethod(IoControlCode)) {
    case METHOD_BUFFERED:
        if (!setup_buffered(*record, InputBuffer, InputBufferLength, OutputBuffer,
                            OutputBufferLength)) {
            irp_discard(record);
            return nullptr;
        }
        break;
    case METHOD_NEITHER:
        IoGetNextIrpStackLocation(&record->irp)->Parameters.DeviceIoControl.Type3InputBuffer =
            InputBuffer;
        record->irp.UserBuffer = OutputBuffer;
        break;
    default:
        platform::verifier_stop(
            "not supported: direct I/O needs an MDL the stand-in does not build",
            "IoBuildDeviceIoControlRequest");
    }
    setup_control(*record,
                  InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                  IoControlCode, InputBufferLength, OutputBufferLength);
    record->irp.RequestorMode = KernelMode;
    record->irp.UserIosb = IoStatusBlock;
    record->irp.UserEvent = Event;
    record->built_by_driver = true;
    std::lock_guard<std::mutex> held(io.lock);
    ++io.built_outstanding;
    return &record->irp;
}

extern "C" NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                             PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject)
{
    require_passive("IoGetDeviceObjectPointer");
    ipfilter_boot();
    if (ObjectName == nullptr || FileObject == nullptr || DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    IoState& io = io_state();
    DeviceRecord* device;
    Dacl dacl;
    {
        std::lock_guard<std::mutex> held(io.lock);
        device = ob_resolve_locked(to_u16(ObjectName));
        if (device == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        dacl = device->dacl;
    }
    ACCESS_MASK granted;
    NTSTATUS status = se_access_check(dacl, platform::identity_system(), DesiredAccess, &granted);
    if (!NT_SUCCESS(status))
        return status;
    PFILE_OBJECT file;
    status = io_file_open(device, granted, &file);
    if (!NT_SUCCESS(status))
        return status;
    {
        // NT opens a handle, references the file object and closes the
        // handle again; what the caller gets is that one reference.
        std::lock_guard<std::mutex> held(io.lock);
        ++ob_find_file_locked(file)->explicit_refs;
    }
    *FileObject = file;
    *DeviceObject = &device->object;
    return STATUS_SUCCESS;
}

namespace platform {

NTSTATUS io_open(const std::u16string& name, const Identity& who, ACCESS_MASK desired,
                 HANDLE* handle)
{
    detail::require_passive("io_open");
    detail::ipfilter_boot();
    *handle = nullptr;
    std::u16string key;
    NameKind kind = ob_fold_name(name, &key);
    if (kind == NameKind::invalid_name)
        return STATUS_OBJECT_NAME_INVALID;
    if (kind == NameKind::invalid_path)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    IoState& io = io_state();
    DeviceRecord* device;
    Dacl dacl;
    {
        std::lock_guard<std::mutex> held(io.lock);
        device = ob_resolve_locked(name);
        if (device == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        dacl = device->dacl;
    }
    ACCESS_MASK granted;
    NTSTATUS status = se_access_check(dacl, who, desired, &granted);
    if (!NT_SUCCESS(status))
        return status;
    PFILE_OBJECT file;
    status = io_file_open(device, granted, &file);
    if (!NT_SUCCESS(status))
        return status;
    FileRecord* record;
    {
        std::lock_guard<std::mutex> held(io.lock);
        record = ob_find_file_locked(file);
    }
    try {
        *handle = detail::handle_insert(std::make_shared<FileHandle>(record), granted);
    } catch (const std::bad_alloc&) {
        // The driver has seen the create; it gets the close.
        detail::io_file_release(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

ACCESS_MASK io_granted_access(HANDLE handle)
{
    ACCESS_MASK granted = 0;
    auto object = detail::handle_lookup(handle, &granted);
    return dynamic_cast<FileHandle*>(object.get()) != nullptr ? granted : 0;
}

IoResult io_device_control(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out,
                           ULONG out_length)
{
    detail::require_passive("io_device_control");
    ACCESS_MASK granted = 0;
    auto object = detail::handle_lookup(handle, &granted);
    if (object == nullptr)
        return IoResult{STATUS_INVALID_HANDLE, 0};
    auto* file_handle = dynamic_cast<FileHandle*>(object.get());
    if (file_handle == nullptr)
        return IoResult{STATUS_OBJECT_TYPE_MISMATCH, 0};
    ULONG access = IoGetFunctionCodeAccess(code);
    if (((access & FILE_READ_ACCESS) != 0 && (granted & FILE_READ_DATA) == 0) ||
        ((access & FILE_WRITE_ACCESS) != 0 && (granted & FILE_WRITE_DATA) == 0))
        return IoResult{STATUS_ACCESS_DENIED, 0};

    // Held for the request, so that a close on another thread cannot send
    // the close request while this one is still with the driver.
    FileRecord* file = file_handle->file;
    ObfReferenceObject(&file->object);
    PDEVICE_OBJECT device = &file->device->object;
    auto record = irp_try_allocate(device);
    bool built = record != nullptr;
    if (built) {
        switch (IoGetFunctionCodeMethod(code)) {
        case METHOD_BUFFERED:
            built = setup_buffered(*record, in, in_length, out, out_length);
            break;
        case METHOD_NEITHER:
            IoGetNextIrpStackLocation(&record->irp)->Parameters.DeviceIoControl.Type3InputBuffer =
                const_cast<void*>(in);
            record->irp.UserBuffer = out;
            break;
        default:
            // Direct I/O: the input is buffered as NT buffers it; no MDL is
            // built for the output, so MdlAddress stays null.
            built = setup_buffered(*record, in, in_length, nullptr, 0);
            record->buffered = false;
            record->irp.UserBuffer = out;
            break;
        }
    }
    if (!built) {
        if (record != nullptr)
            irp_discard(record);
        ObfDereferenceObject(&file->object);
        return IoResult{STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    setup_control(*record, IRP_MJ_DEVICE_CONTROL, code, in_length, out_length);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(&record->irp);
    stack->FileObject = &file->object;
    record->irp.Tail.Overlay.OriginalFileObject = &file->object;
    record->irp.RequestorMode = UserMode;
    IO_STATUS_BLOCK status_block{};
    detail::io_irp_send_and_wait(record, device, &status_block);
    ObfDereferenceObject(&file->object);
    return IoResult{status_block.Status, status_block.Information};
}

size_t io_requests_outstanding()
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    return io.built_outstanding;
}

void io_fail_build_next(unsigned n)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    io.fail_build = n;
}

}  // namespace platform
