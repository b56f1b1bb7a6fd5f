// io_internal.h: what the object namespace, the I/O manager, security and
// the IP Filter Driver share.
//
// One lock guards every record here (names, devices, files, drivers,
// requests). It is never held while a driver routine runs or while a
// dispatcher call may block, so a driver may call back into the I/O manager
// from any routine.
#pragma once

#include "platform/harness/io_harness.h"
#include "platform/internal/internal.h"
#include "platform/kernel/nt_host.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::detail {

// --- Security --------------------------------------------------------------

struct Ace {
    UCHAR type;        // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
    ACCESS_MASK mask;  // generic rights already mapped
    std::vector<uint8_t> sid;
};

// A DACL as the object manager keeps it. Without one (a null DACL) every
// access is granted.
struct Dacl {
    bool present = false;
    std::vector<Ace> aces;
};

// Maps GENERIC_* to the file rights they stand for.
ACCESS_MASK se_map_generic(ACCESS_MASK mask);
// NT's access check: the desired access against the DACL for the identity.
NTSTATUS se_access_check(const Dacl& dacl, const Identity& who, ACCESS_MASK desired,
                         ACCESS_MASK* granted);
// The DACL IoCreateDevice gives a device: the system and the administrators
// all access, everyone read, write and execute.
Dacl se_default_device_dacl();
// Captures the DACL of an absolute or self-relative descriptor.
NTSTATUS se_capture_dacl(PSECURITY_DESCRIPTOR descriptor, Dacl* dacl);
// Parses the SDDL subset IoCreateDeviceSecure understands.
NTSTATUS se_parse_sddl(const std::u16string& sddl, Dacl* dacl);

// --- Records ---------------------------------------------------------------

struct DriverRecord;

struct DeviceRecord {
    DEVICE_OBJECT object{};
    std::u16string name;  // full name; empty when unnamed
    Dacl dacl;
    long references = 0;     // open file objects, handles, explicit references
    long explicit_refs = 0;  // from ObfReferenceObject
    bool deleted = false;    // IoDeleteDevice was called
    std::unique_ptr<uint64_t[]> extension;
};

struct FileRecord {
    FILE_OBJECT object{};
    DeviceRecord* device = nullptr;
    long references = 0;     // handles and explicit references
    long explicit_refs = 0;  // given to kernel callers
    ACCESS_MASK granted = 0;
    bool dead = false;  // closed; kept a while so a stale pointer is caught
};

struct DriverRecord {
    DRIVER_OBJECT object{};
    std::u16string name;
    // What the system held before the driver was loaded.
    size_t pool_baseline = 0;
    unsigned thread_baseline = 0;
    size_t handle_baseline = 0;
    // Unloaded, but kept because it left objects that still point to it.
    bool unloaded = false;
};

struct IrpRecord {
    IRP irp{};
    IO_STACK_LOCATION stack[1]{};
    enum class State { built, sent, completed } state = State::built;
    bool built_by_driver = false;  // from IoBuildDeviceIoControlRequest
    bool buffered = false;         // METHOD_BUFFERED output to copy back
    bool pending_marked = false;   // as seen at completion
    NTSTATUS final_status = 0;
    ULONG_PTR final_information = 0;
    std::unique_ptr<uint8_t[]> system_buffer;
    void* user_output = nullptr;
    ULONG output_length = 0;
    IO_SECURITY_CONTEXT security{};
    std::condition_variable done;  // with the I/O lock
};

struct Link {
    std::u16string name;  // \DosDevices\ and the name as its creator spelt it
    std::u16string target;
    PDRIVER_OBJECT creator;  // the driver whose routine made it, or null
};

struct IoState {
    std::mutex lock;
    std::map<std::u16string, DeviceRecord*> device_names;  // by folded name
    std::map<std::u16string, Link> links;                  // by folded name
    std::unordered_map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> devices;
    std::unordered_map<const FILE_OBJECT*, std::unique_ptr<FileRecord>> files;
    std::deque<const FILE_OBJECT*> dead_files;
    std::unordered_map<const DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers;
    std::unordered_map<const IRP*, std::shared_ptr<IrpRecord>> irps;
    std::deque<std::shared_ptr<IrpRecord>> completed_irps;
    size_t built_outstanding = 0;
    unsigned fail_build = 0;
    unsigned fail_set_security = 0;
    NTSTATUS fail_set_security_status = STATUS_SUCCESS;

    // Held across a link's change and the observer's call, never under
    // lock, so that the observer hears the changes in their order.
    std::mutex link_observer_lock;
    IoLinkObserver link_observer;  // with link_observer_lock
};

IoState& io_state();

// --- Names -----------------------------------------------------------------

enum class NameKind { device, link, invalid_path, invalid_name };
// Classifies a full name and folds it into its lookup key: \??\ is
// \DosDevices\, case does not count.
NameKind ob_fold_name(const std::u16string& name, std::u16string* key);
// The device a name reaches, links followed, or null. Lock held.
DeviceRecord* ob_resolve_locked(const std::u16string& name);

// --- Objects (lock held unless said) -----------------------------------------

DeviceRecord* ob_find_device_locked(const void* object);
FileRecord* ob_find_file_locked(const void* object);
// Frees a deleted device once nothing refers to it.
void ob_device_reap_locked(DeviceRecord* device);

// Creates a file object on the device and sends it the create request; the
// new object has one reference (the caller's). Lock not held.
NTSTATUS io_file_open(DeviceRecord* device, ACCESS_MASK granted, PFILE_OBJECT* file);
// Drops one reference; the last sends the close request. Lock not held.
void io_file_release(FileRecord* file);
void ob_device_release(DeviceRecord* device);

// Handles to a device itself (ObOpenObjectByPointer) and to a file object
// on a device (an open through the namespace).
struct DeviceHandle final : KernelObject {
    explicit DeviceHandle(DeviceRecord* d) : device(d) {}
    const char* kind() const override { return "device"; }
    void on_last_close() override { ob_device_release(device); }
    DeviceRecord* device;
};

struct FileHandle final : KernelObject {
    explicit FileHandle(FileRecord* f) : file(f) {}
    const char* kind() const override { return "device file"; }
    void on_last_close() override { io_file_release(file); }
    FileRecord* file;
};

// --- Requests --------------------------------------------------------------

// A request for the device's first stack location, filled in by the caller
// before it is sent. Lock not held.
std::shared_ptr<IrpRecord> io_irp_allocate(PDEVICE_OBJECT device);
// Sends the request and waits for its completion; returns the final status.
NTSTATUS io_irp_send_and_wait(const std::shared_ptr<IrpRecord>& record, PDEVICE_OBJECT device,
                              IO_STATUS_BLOCK* status_block);

// --- Driver context --------------------------------------------------------

// The driver whose routine the calling thread runs, or null.
PDRIVER_OBJECT io_current_driver();

struct DriverScope {
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;
    PDRIVER_OBJECT saved;
};

// --- The IP Filter Driver --------------------------------------------------

// Creates \Device\IPFILTERDRIVER the first time the namespace is used.
void ipfilter_boot();

}  // namespace platform::detail
