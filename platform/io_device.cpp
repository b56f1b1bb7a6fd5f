// io_device.cpp: drivers, devices and symbolic links.
//
// A driver is loaded by calling its entry in a system thread, and unloaded
// by calling its unload routine in one; after either ends the driver must
// have left nothing of its own behind, which is checked at once so that a
// leak is reported by the unload that caused it.
#include "platform/internal/io_internal.h"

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

void report_add(std::string* report, const std::string& item)
{
    if (!report->empty())
        *report += "; ";
    *report += item;
}

std::string counted_text(size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Everything a driver may create must be gone once it is unloaded, or once
// its entry has failed. The report is one line, each thing named.
std::string leftovers_of(DriverRecord* driver, const Baseline& before)
{
    IoState& io = io_state();
    std::string report;
    {
        std::lock_guard<std::mutex> held(io.lock);
        for (const auto& [object, device] : io.devices)
            if (device->object.DriverObject == &driver->object)
                report_add(&report, device->name.empty() ? "unnamed device"
                                                         : "device " + to_utf8(device->name));
        for (const auto& [key, link] : io.links)
            if (link.creator == &driver->object)
                report_add(&report, "symbolic link " + to_utf8(link.name));
        long references = 0;
        for (const auto& [object, file] : io.files)
            references += file->explicit_refs;
        for (const auto& [object, device] : io.devices)
            references += device->explicit_refs;
        if (references != 0)
            report_add(&report, counted_text(static_cast<size_t>(references), "object reference",
                                             "object references"));
        if (io.built_outstanding != 0)
            report_add(&report, counted_text(io.built_outstanding, "request outstanding",
                                             "requests outstanding"));
    }
    // The blocks the pool holds are in the order they were taken; the
    // driver's are the newest.
    std::vector<PoolBlock> blocks = pool_outstanding();
    if (blocks.size() > before.pool) {
        constexpr size_t named = 8;
        size_t left = blocks.size() - before.pool;
        std::string item = counted_text(left, "pool block:", "pool blocks:");
        for (size_t i = before.pool; i < blocks.size() && i < before.pool + named; ++i)
            item += (i == before.pool ? " " : ", ") + std::to_string(blocks[i].size) +
                    " bytes tagged " + platform::detail::pool_tag_text(blocks[i].tag);
        if (left > named)
            item += ", and " + std::to_string(left - named) + " more";
        report_add(&report, item);
    }
    if (unsigned threads = system_threads_running(); threads > before.threads)
        report_add(&report, counted_text(threads - before.threads, "system thread running",
                                         "system threads running"));
    if (handles_open() > before.handles)
        report_add(&report, handles_report());
    if (ipfilter_hook() != nullptr)
        report_add(&report, "the filter hook installed");
    return report;
}

[[noreturn]] void stop_on_leftovers(const std::string& leftovers, const char* call)
{
    // The text must outlive the call, which never returns.
    auto* rule = new std::string("driver left behind: " + leftovers);
    verifier_stop(rule->c_str(), call);
}

void notify_link(const std::u16string& name, bool created)
{
    IoState& io = io_state();
    if (io.link_observer)
        io.link_observer(name, created);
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
    auto driver = io.drivers.find(DriverObject);
    if (driver == io.drivers.end() || driver->second->unloaded)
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
    std::u16string given = to_u16(SymbolicLinkName);
    std::u16string key;
    NameKind kind = ob_fold_name(given, &key);
    if (kind == NameKind::invalid_name)
        return STATUS_OBJECT_NAME_INVALID;
    if (kind != NameKind::link)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::u16string name = u"\\DosDevices\\" + given.substr(given.find(u'\\', 1) + 1);
    IoState& io = io_state();
    std::lock_guard<std::mutex> observing(io.link_observer_lock);
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (io.links.count(key) != 0)
            return STATUS_OBJECT_NAME_COLLISION;
        // The target is not looked at until the link is followed, as on NT.
        io.links[key] = Link{name, to_u16(DeviceName), io_current_driver()};
    }
    notify_link(name, true);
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
    std::lock_guard<std::mutex> observing(io.link_observer_lock);
    std::u16string name;
    {
        std::lock_guard<std::mutex> held(io.lock);
        auto link = io.links.find(key);
        if (link == io.links.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        name = link->second.name;
        io.links.erase(link);
    }
    notify_link(name, false);
    return STATUS_SUCCESS;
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
        std::string leftovers = leftovers_of(raw, before);
        if (!leftovers.empty())
            stop_on_leftovers(leftovers, "DriverEntry failed");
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

bool io_unload_driver_checked(PDRIVER_OBJECT driver, std::string* leftovers)
{
    detail::require_passive("io_unload_driver");
    IoState& io = io_state();
    DriverRecord* record;
    {
        std::lock_guard<std::mutex> held(io.lock);
        auto it = io.drivers.find(driver);
        if (it == io.drivers.end() || it->second->unloaded)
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
    *leftovers = leftovers_of(record, before);
    std::lock_guard<std::mutex> held(io.lock);
    if (leftovers->empty())
        io.drivers.erase(driver);
    else
        record->unloaded = true;
    return leftovers->empty();
}

void io_unload_driver(PDRIVER_OBJECT driver)
{
    std::string leftovers;
    if (!io_unload_driver_checked(driver, &leftovers))
        stop_on_leftovers(leftovers, "DriverUnload");
}

void io_set_link_observer(IoLinkObserver observer)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> observing(io.link_observer_lock);
    io.link_observer = std::move(observer);
}

}  // namespace platform
