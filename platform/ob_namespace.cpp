// ob_namespace.cpp: the object namespace and object references.
//
// Two directories: \Device holds device objects and \DosDevices (also
// reached as \??) holds symbolic links. Names are compared without case, as
// the object manager compares them for opens. A device is freed only when
// it has been deleted and nothing refers to it any more; a file object is
// kept a while after its last reference, so that a stale pointer handed to
// the object manager is caught instead of reaching another object.
#include "platform/internal/io_internal.h"

#include <cstdio>

namespace platform::detail {

namespace {

constexpr size_t dead_files_kept = 64;

// Opaque type objects: only their addresses are compared.
struct TypeObjects {
    char device;
    char file;
};
TypeObjects type_objects;
POBJECT_TYPE device_type = reinterpret_cast<POBJECT_TYPE>(&type_objects.device);
POBJECT_TYPE file_type = reinterpret_cast<POBJECT_TYPE>(&type_objects.file);

std::u16string fold(const std::u16string& s)
{
    std::u16string out = s;
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

bool starts_with(const std::u16string& folded, const std::u16string& prefix)
{
    return folded.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

NameKind ob_fold_name(const std::u16string& name, std::u16string* key)
{
    std::u16string folded = fold(name);
    std::u16string directory;
    size_t skip;
    NameKind kind;
    if (starts_with(folded, u"\\DEVICE\\")) {
        directory = u"\\DEVICE\\";
        skip = 8;
        kind = NameKind::device;
    } else if (starts_with(folded, u"\\DOSDEVICES\\")) {
        directory = u"\\DOSDEVICES\\";
        skip = 12;
        kind = NameKind::link;
    } else if (starts_with(folded, u"\\??\\")) {
        directory = u"\\DOSDEVICES\\";
        skip = 4;
        kind = NameKind::link;
    } else {
        return NameKind::invalid_path;
    }
    std::u16string component = folded.substr(skip);
    if (component.empty() || component.find(u'\\') != std::u16string::npos ||
        component.find(u'\0') != std::u16string::npos)
        return NameKind::invalid_name;
    *key = directory + component;
    return kind;
}

DeviceRecord* ob_resolve_locked(const std::u16string& name)
{
    std::u16string current = name;
    // Links may name links; a loop ends here rather than hanging.
    for (int depth = 0; depth < 8; ++depth) {
        std::u16string key;
        NameKind kind = ob_fold_name(current, &key);
        if (kind == NameKind::device) {
            IoState& io = io_state();
            auto it = io.device_names.find(key);
            return it == io.device_names.end() ? nullptr : it->second;
        }
        if (kind != NameKind::link)
            return nullptr;
        auto link = io_state().links.find(key);
        if (link == io_state().links.end())
            return nullptr;
        current = link->second.target;
    }
    return nullptr;
}

DeviceRecord* ob_find_device_locked(const void* object)
{
    IoState& io = io_state();
    auto it = io.devices.find(static_cast<const DEVICE_OBJECT*>(object));
    return it == io.devices.end() ? nullptr : it->second.get();
}

FileRecord* ob_find_file_locked(const void* object)
{
    IoState& io = io_state();
    auto it = io.files.find(static_cast<const FILE_OBJECT*>(object));
    return it == io.files.end() ? nullptr : it->second.get();
}

void ob_device_reap_locked(DeviceRecord* device)
{
    if (device->deleted && device->references == 0)
        io_state().devices.erase(&device->object);
}

void ob_device_release(DeviceRecord* device)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    --device->references;
    ob_device_reap_locked(device);
}

void io_file_release(FileRecord* file)
{
    IoState& io = io_state();
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (--file->references > 0)
            return;
    }
    // The close request runs the driver's routine, which expects
    // PASSIVE_LEVEL; NT would defer it to a worker, the stand-in refuses.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        verifier_stop("last reference to a file object dropped above PASSIVE_LEVEL",
                      "ObfDereferenceObject");
    DeviceRecord* device = file->device;
    auto request = io_irp_allocate(&device->object);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(&request->irp);
    stack->MajorFunction = IRP_MJ_CLOSE;
    stack->FileObject = &file->object;
    request->irp.Tail.Overlay.OriginalFileObject = &file->object;
    IO_STATUS_BLOCK status_block{};
    io_irp_send_and_wait(request, &device->object, &status_block);

    std::lock_guard<std::mutex> held(io.lock);
    file->dead = true;
    --device->references;
    --device->object.ReferenceCount;
    ob_device_reap_locked(device);
    io.dead_files.push_back(&file->object);
    if (io.dead_files.size() > dead_files_kept) {
        io.files.erase(io.dead_files.front());
        io.dead_files.pop_front();
    }
}

}  // namespace platform::detail

using namespace platform::detail;

POBJECT_TYPE* IoDeviceObjectType = &device_type;
POBJECT_TYPE* IoFileObjectType = &file_type;

extern "C" VOID FASTCALL ObfReferenceObject(PVOID Object)
{
    require_at_most_dispatch("ObfReferenceObject");
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    if (FileRecord* file = ob_find_file_locked(Object); file != nullptr && !file->dead) {
        ++file->references;
        ++file->explicit_refs;
        return;
    }
    if (DeviceRecord* device = ob_find_device_locked(Object); device != nullptr) {
        ++device->references;
        ++device->explicit_refs;
        return;
    }
    platform::verifier_stop("reference to an object the object manager does not hold",
                            "ObfReferenceObject");
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    require_at_most_dispatch("ObfDereferenceObject");
    IoState& io = io_state();
    std::unique_lock<std::mutex> held(io.lock);
    if (FileRecord* file = ob_find_file_locked(Object); file != nullptr) {
        if (file->dead || file->explicit_refs <= 0)
            platform::verifier_stop("object dereferenced more often than referenced",
                                    "ObfDereferenceObject");
        --file->explicit_refs;
        LONG_PTR left = file->references - 1;
        held.unlock();
        io_file_release(file);
        return left;
    }
    if (DeviceRecord* device = ob_find_device_locked(Object); device != nullptr) {
        if (device->explicit_refs <= 0)
            platform::verifier_stop("object dereferenced more often than referenced",
                                    "ObfDereferenceObject");
        --device->explicit_refs;
        LONG_PTR left = --device->references;
        ob_device_reap_locked(device);
        return left;
    }
    platform::verifier_stop("dereference of an object the object manager does not hold",
                            "ObfDereferenceObject");
}

extern "C" NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                                          PACCESS_STATE PassedAccessState,
                                          ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                          KPROCESSOR_MODE AccessMode, PHANDLE Handle)
{
    // Every handle is a kernel handle here; attributes and a passed access
    // state change nothing.
    (void)HandleAttributes;
    (void)PassedAccessState;
    require_passive("ObOpenObjectByPointer");
    if (AccessMode != KernelMode)
        platform::verifier_stop("not supported: a user-mode open by pointer",
                                "ObOpenObjectByPointer");
    if (Handle == nullptr)
        return STATUS_INVALID_PARAMETER;
    ACCESS_MASK granted = se_map_generic(DesiredAccess);
    if ((granted & MAXIMUM_ALLOWED) != 0)
        granted = (granted & ~static_cast<ACCESS_MASK>(MAXIMUM_ALLOWED)) | FILE_ALL_ACCESS;

    IoState& io = io_state();
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard<std::mutex> held(io.lock);
        if (DeviceRecord* device = ob_find_device_locked(Object); device != nullptr) {
            if (ObjectType != nullptr && ObjectType != device_type)
                return STATUS_OBJECT_TYPE_MISMATCH;
            if (device->deleted)
                return STATUS_DELETE_PENDING;
            ++device->references;
            object = std::make_shared<DeviceHandle>(device);
        } else if (FileRecord* file = ob_find_file_locked(Object); file != nullptr && !file->dead) {
            if (ObjectType != nullptr && ObjectType != file_type)
                return STATUS_OBJECT_TYPE_MISMATCH;
            ++file->references;
            object = std::make_shared<FileHandle>(file);
        } else {
            platform::verifier_stop("open of an object the object manager does not hold",
                                    "ObOpenObjectByPointer");
        }
    }
    *Handle = handle_insert(std::move(object), granted);
    return STATUS_SUCCESS;
}

namespace platform {

bool io_device_exists(const std::u16string& name)
{
    detail::ipfilter_boot();
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    std::u16string key;
    return ob_fold_name(name, &key) == NameKind::device && io.device_names.count(key) != 0;
}

bool io_link_exists(const std::u16string& name)
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    std::u16string key;
    return ob_fold_name(name, &key) == NameKind::link && io.links.count(key) != 0;
}

std::vector<std::u16string> io_dos_links()
{
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    std::vector<std::u16string> names;
    names.reserve(io.links.size());
    for (const auto& [key, link] : io.links)
        names.push_back(link.name);
    return names;
}

size_t io_device_count()
{
    detail::ipfilter_boot();
    IoState& io = io_state();
    std::lock_guard<std::mutex> held(io.lock);
    return io.devices.size();
}

}  // namespace platform
