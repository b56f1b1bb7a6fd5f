// io_harness.h: the harness of the stand-in's I/O manager, for the host and tests.
//
// Loading and unloading a driver, opening a device through its name as a
// user of some identity, sending device-control requests as user mode does,
// and the IP stack with its IP Filter Driver. Driver sources never include
// this.
#pragma once

#include "platform/kernel/nt_host.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// --- Who opens -------------------------------------------------------------

// The caller of an open, as its token would describe it. The system belongs
// to the administrators, as on NT.
struct Identity {
    bool system = false;
    bool admin = false;
    uint32_t uid = 0;
};

Identity identity_system();
Identity identity_admin(uint32_t uid = 0);
Identity identity_user(uint32_t uid);

// --- Drivers ---------------------------------------------------------------

// Creates the driver object \Driver\<name> and calls entry at PASSIVE_LEVEL
// in a system thread. On failure the driver must have left nothing behind
// (checked as after an unload) and *driver is null.
NTSTATUS io_load_driver(PDRIVER_INITIALIZE entry, const std::u16string& name,
                        PDRIVER_OBJECT* driver);

// Calls DriverUnload at PASSIVE_LEVEL in a system thread, then checks that
// the driver left no device, no link, no pool, no system thread, no handle,
// no object reference, no request and no filter hook. True when it left
// nothing; otherwise false, with leftovers naming each thing on one line
// ("device \Device\x; symbolic link \DosDevices\x; ..."). Either way the
// driver is unloaded; the object of one that left something stays valid,
// so that what it left does not point into freed memory. The driver's
// devices must have no open handle.
bool io_unload_driver_checked(PDRIVER_OBJECT driver, std::string* leftovers);

// io_unload_driver_checked, stopping the process on anything left behind.
void io_unload_driver(PDRIVER_OBJECT driver);

// --- User-mode side --------------------------------------------------------

// Opens a device by its name (\Device\x) or through a link (\DosDevices\x,
// \??\x), as NtCreateFile does: the desired access (generic rights and
// MAXIMUM_ALLOWED mapped as for files) is checked against the device's DACL
// for the identity, then the create request goes to the driver. A denied
// open reaches no driver. As in NT's access check, a desired access of 0 is
// still refused to an identity that the DACL grants nothing.
NTSTATUS io_open(const std::u16string& name, const Identity& who, ACCESS_MASK desired,
                 HANDLE* handle);

// The access the handle was granted, or 0 for a handle that is not a file.
ACCESS_MASK io_granted_access(HANDLE handle);

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends a device-control request on an open handle and waits for it, as
// NtDeviceIoControlFile does. METHOD_BUFFERED: one system buffer of the
// larger length, the input copied in and the rest filled with
// IO_BUFFER_POISON; on a success or warning status Information bytes are
// copied back to out. A code whose access bits need read or write access
// that the handle lacks is refused before the driver.
IoResult io_device_control(HANDLE handle, ULONG code, const void* in, ULONG in_length, void* out,
                           ULONG out_length);

constexpr uint8_t IO_BUFFER_POISON = 0xBD;

// --- Namespace and bookkeeping ----------------------------------------------

bool io_device_exists(const std::u16string& name);
bool io_link_exists(const std::u16string& name);

// Every symbolic link of \DosDevices, each as \DosDevices\NAME with NAME
// spelt as its creator spelt it.
std::vector<std::u16string> io_dos_links();

// Hears every link that IoCreateSymbolicLink creates and IoDeleteSymbolicLink
// deletes, named as io_dos_links names it. It is called after the change,
// in the caller's thread at its level (PASSIVE_LEVEL), outside the
// namespace's lock, so it may look at the namespace. Calls are serialised
// with the changes they report, so they arrive in the order the changes
// took effect; the observer must therefore neither create nor delete a
// link, nor set the observer, and must not throw. Once the call that
// replaces it returns, the old observer is called no more. Null removes it.
using IoLinkObserver = std::function<void(const std::u16string& link, bool created)>;
void io_set_link_observer(IoLinkObserver observer);
// Devices of every driver, the IP Filter Driver's included.
size_t io_device_count();
// Requests built by IoBuildDeviceIoControlRequest and not yet completed.
size_t io_requests_outstanding();

// Faults: the next n IoBuildDeviceIoControlRequest calls return null; the
// next n ZwSetSecurityObject calls fail with status.
void io_fail_build_next(unsigned n);
void io_fail_set_security_next(unsigned n, NTSTATUS status);

// --- The IP stack and its IP Filter Driver ----------------------------------

enum class IpFilterMode {
    immediate,  // completes IOCTL_PF_SET_EXTENSION_POINTER in the dispatch
    pending,    // returns STATUS_PENDING; another thread completes it later
    absent,     // \Device\IPFILTERDRIVER does not exist
};

// The IP Filter Driver is present and immediate until told otherwise. In
// pending mode the completing thread waits delay_ms before it acts.
void ipfilter_set_mode(IpFilterMode mode, unsigned delay_ms = 20);

// While held, a pending request waits before it acts; ipfilter_held counts
// the requests waiting so. Releasing lets them go on.
void ipfilter_hold(bool hold);
size_t ipfilter_held();

// The installed hook, or null.
PacketFilterExtensionPtr ipfilter_hook();

struct IpFilterRequests {
    uint64_t installs;  // requests with a routine
    uint64_t removals;  // requests with null
    uint64_t refused;   // requests refused (bad length, hook taken)
    ULONG last_input_length;
};
IpFilterRequests ipfilter_requests();

// What the stack did with a packet. malformed: dropped by the stack's own
// check, without the hook.
enum class IpVerdict { forward, drop, malformed };

// One IP packet through the stack: checked as IPv4 (version 4, header length
// 5 to 15 words within the bytes, total length at least the header), cut to
// its total length, and handed to the hook at DISPATCH_LEVEL on an emulated
// processor. recv_if and send_if are the two interface indexes
// (INVALID_PF_IF_INDEX for none). Bytes fewer than the total length are
// handed on as they are. A malformed packet is dropped without the hook; with
// no hook a packet is forwarded. The hook's PF_DROP and PF_ICMP_ON_DROP
// drop it, any other answer forwards it.
IpVerdict ip_stack_judge(const uint8_t* bytes, size_t length, ULONG recv_if, ULONG send_if);

// The same, answering with the hook's own answer, or PF_FORWARD without a
// hook and PF_DROP for a malformed packet.
PF_FORWARD_ACTION ip_stack_packet(const uint8_t* bytes, size_t length, ULONG recv_if,
                                  ULONG send_if);

struct IpStackCounters {
    uint64_t packets;
    uint64_t forwarded;
    uint64_t dropped;  // malformed ones included
    uint64_t malformed;
    uint64_t hook_calls;
    uint64_t hook_forwarded;  // of the hook's calls, those it answered forward
    uint64_t hook_dropped;    // and those it answered PF_DROP or PF_ICMP_ON_DROP
};
IpStackCounters ip_stack_counters();

}  // namespace platform
