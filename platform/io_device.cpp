// io_device.cpp: drivers, devices and symbolic links.
//
// A driver is loaded by calling its entry in a system thread, and unloaded
// by calling its unload routine in one; after either ends the driver must
// have left nothing of its own behind, which is checked at once so that a
// leak is reported by the unload that caused it.
#include "platform/io_internal.h"

#include <cstring>
#include <thread>

namespace platform::detail {

namespace {

thread_local PDRIVER_OBJECT current_driver = nullptr;

NTSTATUS invalid_device_request(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Runs a driver routine as the system would: a system thread at
// PASSIVE_LEVEL, which must come back clean.
template <typename Routine>
void run_in_system_thread(PDRIVER_OBJECT driver, const char* where, Routine routine)
{
    std::thread thread([&] {
        current_thread().system_thread = true;
        DriverScope scope(driver);
        routine();
        platform::verify_thread_clean(where);
    });
    thread.join();
}

struct Baseline {
    size_t pool;
    unsigned threads;
    size_t handles;
};

Baseline baseline_now()
{
    return Baseline{pool_blocks_outstanding(), system_threads_running(), handles_open()};
}

// Everything a driver may create must be gone once it is unloaded, or once
// its entry has failed.
void check_left_nothing(DriverRecord* driver, const Baseline& before, const char* call)
{
    IoState& io = io_state();
    {
        std::lock_guard<std::mutex> held(io.lock);
        for (const auto& [object, device] : io.devices)
            if (device->object.DriverObject == &driver->object)
                verifier_stop(("driver left a device behind: " +
                               to_utf8(device->name.empty() ? u"(unnamed)" : device->name))
                                  .c_str(),
                              call);
        for (const auto& [key, link] : io.links)
            if (link.creator == &driver->object)
                verifier_stop(("driver left a symbolic link behind: " + to_utf8(key)).c_str(),
                              call);
        long references = 0;
        for (const auto& [object, file] : io.files)
            references += file->explicit_refs;
        for (const auto& [object, device] : io.devices)
            references += device->explicit_refs;
        if (references != 0)
            verifier_stop("driver left an object reference behind", call);
        if (io.built_outstanding != 0)
            verifier_stop("driver left a request outstanding", call);
    }
    if (pool_blocks_outstanding() > before.pool)
        verifier_stop(("driver left pool blocks behind: " + pool_report()).c_str(), call);
    if (system_threads_running() > before.threads)
        verifier_stop("driver left a system thread running", call);
    if (handles_open() > before.handles)
        verifier_stop(("driver left a handle open: " + handles_report()).c_str(), call);
    if (ipfilter_hook() != nullptr)
        verifier_stop("driver left the filter hook installed", call);
}

NTSTATUS create_device(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                       ULONG DeviceCharacteristics, BOOLEAN Exclusive, const Dacl& dacl,
                       PDEVICE_OBJECT* DeviceObject, const char* call)
{
    require_passive(call);
    if (DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    std::u16string name;
    std::u16string key;
    if (DeviceName != nullptr) {
        name = to_u16(DeviceName);
        NameKind kind = ob_fold_name(name, &key);
        if (kind == NameKind::invalid_name)
            return STATUS_OBJECT_NAME_INVALID;
        if (kind != NameKind::device)
            return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    if (io.drivers.count(DriverObject) == 0)
        verifier_stop("not a driver object", call);
    if (!key.empty() && io.device_names.count(key) != 0)
        return STATUS_OBJECT_NAME_COLLISION;

    auto record = std::make_unique<DeviceRecord>();
    DEVICE_OBJECT& d = record->object;
    d.Type = IO_TYPE_DEVICE;
    d.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    d.DriverObject = DriverObject;
    d.NextDevice = DriverObject->DeviceObject;
    d.Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    d.Characteristics = DeviceCharacteristics;
    d.DeviceType = DeviceType;
    d.StackSize = 1;
    if (DeviceExtensionSize != 0) {
        // Zeroed, as the I/O manager hands it out.
        record->extension.reset(new uint64_t[(DeviceExtensionSize + 7) / 8]());
        d.DeviceExtension = record->extension.get();
    }
    record->name = name;
    record->dacl = dacl;
    DriverObject->DeviceObject = &d;
    *DeviceObject = &d;
    if (!key.empty())
        io.device_names[key] = record.get();
    io.devices[&d] = std::move(record);
    return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT io_current_driver()
{
    return current_driver;
}

DriverScope::DriverScope(PDRIVER_OBJECT driver) : saved(current_driver)
{
    current_driver = driver;
}

DriverScope::~DriverScope()
{
    current_driver = saved;
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                   PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                   ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                   PDEVICE_OBJECT* DeviceObject)
{
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                         DeviceCharacteristics, Exclusive, se_default_device_dacl(), DeviceObject,
                         "IoCreateDevice");
}

extern "C" NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PCUNICODE_STRING DefaultSDDLString,
                                         LPCGUID DeviceClassGuid, PDEVICE_OBJECT* DeviceObject)
{
    (void)DeviceClassGuid;  // no class keys to override the default
    if (DefaultSDDLString == nullptr)
        return STATUS_INVALID_PARAMETER;
    Dacl dacl;
    NTSTATUS status = se_parse_sddl(to_u16(DefaultSDDLString), &dacl);
    if (!NT_SUCCESS(status))
        return status;
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                         DeviceCharacteristics, Exclusive, dacl, DeviceObject,
                         "IoCreateDeviceSecure");
}

extern "C" VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    require_passive("IoDeleteDevice");
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    DeviceRecord* device = ob_find_device_locked(DeviceObject);
    if (device == nullptr || device->deleted)
        platform::verifier_stop("not a device object, or one already deleted", "IoDeleteDevice");
    device->deleted = true;
    if (!device->name.empty()) {
        std::u16string key;
        ob_fold_name(device->name, &key);
        io.device_names.erase(key);
    }
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link != nullptr && *link != DeviceObject)
        link = &(*link)->NextDevice;
    if (*link == DeviceObject)
        *link = DeviceObject->NextDevice;
    ob_device_reap_locked(device);
}

extern "C" NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                         PUNICODE_STRING DeviceName)
{
    require_passive("IoCreateSymbolicLink");
    if (SymbolicLinkName == nullptr || DeviceName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string key;
    NameKind kind = ob_fold_name(to_u16(SymbolicLinkName), &key);
    if (kind == NameKind::invalid_name)
        return STATUS_OBJECT_NAME_INVALID;
    if (kind != NameKind::link)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    if (io.links.count(key) != 0)
        return STATUS_OBJECT_NAME_COLLISION;
    // The target is not looked at until the link is followed, as on NT.
    io.links[key] = Link{to_u16(DeviceName), io_current_driver()};
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    require_passive("IoDeleteSymbolicLink");
    if (SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string key;
    if (ob_fold_name(to_u16(SymbolicLinkName), &key) != NameKind::link)
        return STATUS_OBJECT_NAME_INVALID;
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    return io.links.erase(key) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

namespace platform {

NTSTATUS io_load_driver(PDRIVER_INITIALIZE entry, const std::u16string& name,
                        PDRIVER_OBJECT* driver)
{
    detail::require_passive("io_load_driver");
    *driver = nullptr;
    auto record = std::make_unique<DriverRecord>();
    record->name = u"\\Driver\\" + name;
    DRIVER_OBJECT& d = record->object;
    d.Type = IO_TYPE_DRIVER;
    d.Size = sizeof(DRIVER_OBJECT);
    d.DriverName.Buffer = record->name.data();
    d.DriverName.Length = static_cast<USHORT>(record->name.size() * sizeof(WCHAR));
    d.DriverName.MaximumLength = d.DriverName.Length;
    d.DriverInit = entry;
    for (PDRIVER_DISPATCH& routine : d.MajorFunction)
        routine = invalid_device_request;
    DriverRecord* raw = record.get();
    IoState& io = io_state();
    {
        std::lock_guard<std::mutex> held(io.lock);
        io.drivers[&d] = std::move(record);
    }

    std::u16string registry = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    UNICODE_STRING registry_path{static_cast<USHORT>(registry.size() * sizeof(WCHAR)),
                                 static_cast<USHORT>(registry.size() * sizeof(WCHAR)),
                                 registry.data()};
    Baseline before = baseline_now();
    NTSTATUS status = STATUS_SUCCESS;
    run_in_system_thread(&d, "DriverEntry", [&] { status = entry(&d, &registry_path); });

    if (!NT_SUCCESS(status)) {
        // NT unloads the image without calling DriverUnload: the entry must
        // have undone its own work.
        check_left_nothing(raw, before, "DriverEntry failed");
        std::lock_guard<std::mutex> held(io.lock);
        io.drivers.erase(&d);
        return status;
    }
    {
        std::lock_guard<std::mutex> held(io.lock);
        raw->pool_baseline = before.pool;
        raw->thread_baseline = before.threads;
        raw->handle_baseline = before.handles;
        for (PDEVICE_OBJECT device = d.DeviceObject; device != nullptr; device = device->NextDevice)
            device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    }
    *driver = &d;
    return status;
}

void io_unload_driver(PDRIVER_OBJECT driver)
{
    detail::require_passive("io_unload_driver");
    IoState& io = io_state();
    DriverRecord* record;
    {
        std::lock_guard<std::mutex> held(io.lock);
        auto it = io.drivers.find(driver);
        if (it == io.drivers.end())
            verifier_stop("not a loaded driver", "io_unload_driver");
        record = it->second.get();
        for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
             device = device->NextDevice)
            if (device->ReferenceCount != 0)
                verifier_stop("driver unloaded while its device is open", "io_unload_driver");
    }
    if (driver->DriverUnload == nullptr)
        verifier_stop("driver without an unload routine cannot be unloaded", "io_unload_driver");
    Baseline before{record->pool_baseline, record->thread_baseline, record->handle_baseline};
    run_in_system_thread(driver, "DriverUnload", [&] { driver->DriverUnload(driver); });
    check_left_nothing(record, before, "DriverUnload");
    std::lock_guard<std::mutex> held(io.lock);
    io.drivers.erase(driver);
}

}  // namespace platform
