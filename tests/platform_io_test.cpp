// The stand-in's object namespace, I/O manager, security and IP stack, seen
// through a small probe driver: what reaches a driver, what the caller gets
// back, and every request-handling rule the verifier enforces.
#include "driver/driver.h"
#include "platform/harness/harness.h"
#include "platform/harness/io_harness.h"
#include "platform/internal/internal.h"
#include "tests/support/packet_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace platform;

namespace {

// Exercises simulated Windows kernel services by loading a configurable probe driver, opening its
// device, sending it requests and unloading it again. The global config decides which device
// security, control routine and leftovers the probe has, so a test sets it before loading. The
// probe's dispatch routines record what they saw in globals, which the tests compare with the
// status, bytes and access the caller got back. Rules that stop the process are tested in
// death-test children, whose changes to globals do not reach the parent. The later tests watch
// symbolic links through an observer and install packet filter hooks by building a device control
// request themselves.
UNICODE_STRING counted(const char16_t* s)
{
    UNICODE_STRING u;
    // This stores the pointer and the length without copying the characters, so the string must
    // outlive the result. The callers pass literals, or pointers to literals.
    RtlInitUnicodeString(&u, s);
    return u;
}

// --- The probe driver ------------------------------------------------------

// What the probe's unload leaves behind, any of them at once.
enum Leak : unsigned {
    // Each value has its own bit, so cases can be combined: device, link and pool together are 1 +
    // 2 + 8 = 11. The device and link bits make the unload skip a deletion, while the other bits
    // make it acquire something it does not give back.
    leak_none = 0,
    leak_device = 1,
    leak_link = 2,
    leak_reference = 4,
    leak_pool = 8,
    leak_request = 16,
    leak_hook = 32,
};

// Read at two moments: probe_entry takes sddl and control at load, and probe_unload takes leak at
// unload. A change to sddl or control after loading has no effect on the probe already loaded.
struct ProbeConfig {
    const char16_t* sddl = nullptr;  // IoCreateDeviceSecure when set
    // Null selects probe_echo.
    PDRIVER_DISPATCH control = nullptr;
    unsigned leak = leak_none;
};

ProbeConfig config;
// The three counters run on for the whole process and are not reset between tests, so a test takes
// a snapshot first and checks the difference.
std::atomic<int> creates{0};
std::atomic<int> closes{0};
std::atomic<int> controls{0};
// Holds the access of the latest create request only; each open that reaches the probe overwrites
// it.
ACCESS_MASK create_access = 0;
std::vector<uint8_t> seen_buffer;  // the system buffer as the driver found it
// Receives what probe_unload deliberately keeps. These are globals so that the pointers outlive
// the unload routine; kept_status in particular is handed to the built request as the place for
// its result, so it must not sit on that routine's stack.
PFILE_OBJECT kept_file;
PVOID kept_pool;
PIRP kept_request;
IO_STATUS_BLOCK kept_status;

// Buffered, so input and output share one system buffer, and open to any access, so that even a
// handle without read or write rights can send it.
constexpr ULONG PROBE_CODE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Serves both as the hook left installed by leak_hook and as the hook whose address the IpFilter
// test looks for.
PF_FORWARD_ACTION forward_all(unsigned char*, unsigned char*, unsigned int, unsigned int,
                              unsigned int, IPAddr, IPAddr)
{
    return PF_FORWARD;
}

// Returns the status from its own parameter, not from the request, because the request no longer
// belongs to the driver once IoCompleteRequest has been called. A dispatch routine can return the
// result directly, which keeps the returned status equal to the one stored in the request.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS probe_create_close(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Any other major function counts as a close. That holds because probe_entry registers this
    // routine for create and close only.
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        ++creates;
        create_access = stack->Parameters.Create.SecurityContext->DesiredAccess;
    } else {
        ++closes;
    }
    return complete(irp, STATUS_SUCCESS);
}

// The input's first two words say what to complete with: the status and the
// information. The whole output is written, so the copy back shows how much
// of it the caller got.
NTSTATUS probe_echo(PDEVICE_OBJECT, PIRP irp)
{
    ++controls;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // The snapshot must come before the output loop, which overwrites the same buffer. The larger
    // length is the whole buffer: 8 bytes in and 16 out give 16 bytes. With both lengths 0 the
    // range is empty and nothing is read.
    seen_buffer.assign(buffer, buffer + std::max(in, out));
    // With fewer than 8 input bytes these defaults stand, so a request without input completes
    // with success and no information.
    uint32_t command[2] = {STATUS_SUCCESS, 0};
    if (in >= sizeof command)
        std::memcpy(command, buffer, sizeof command);
    // Runs only after the command has been copied out, since it overwrites the input. Byte i
    // becomes 0x10 + i, so a 16-byte output reads 0x10 to 0x1F and a misplaced byte can be
    // recognised.
    for (ULONG i = 0; i < out; ++i)
        buffer[i] = static_cast<uint8_t>(0x10 + i);
    return complete(irp, static_cast<NTSTATUS>(command[0]), command[1]);
}

// First acquires whatever config.leak asks for, then cleans up what it is not told to leave. With
// leak_none it undoes exactly what probe_entry created, the link and then the device.
VOID probe_unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link = counted(u"\\DosDevices\\probe");
    UNICODE_STRING filter = counted(DD_IPFLTRDRVR_DEVICE_NAME);
    PDEVICE_OBJECT filter_device;
    // The reference taken is on the file object, stored in kept_file. It stays counted because
    // nothing dereferences it.
    if ((config.leak & leak_reference) != 0)
        IoGetDeviceObjectPointer(&filter, STANDARD_RIGHTS_ALL, &kept_file, &filter_device);
    // The tag's bytes in little-endian order are 50 72 6F 62, which is why the unload report shows
    // the block as 'Prob'.
    if ((config.leak & leak_pool) != 0)
        kept_pool = ExAllocatePoolWithTag(NonPagedPool, 16, 0x626F7250u);
    // The request is built but not sent, so it is neither completed nor freed and stays
    // outstanding.
    if ((config.leak & leak_request) != 0)
        kept_request = IoBuildDeviceIoControlRequest(PROBE_CODE, driver->DeviceObject, nullptr, 0,
                                                     nullptr, 0, FALSE, nullptr, &kept_status);
    if ((config.leak & leak_hook) != 0)
        set_filter_hook(forward_all);
    // The sense is reversed from here on: a set bit means the deletion is skipped.
    if ((config.leak & leak_link) == 0)
        IoDeleteSymbolicLink(&link);
    if ((config.leak & leak_device) == 0)
        IoDeleteDevice(driver->DeviceObject);
}

// Creates the device before the link, and sets up the dispatch table only when both exist. The
// sddl case goes through IoCreateDeviceSecure, so the access rule is in force from the moment the
// device exists.
NTSTATUS probe_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name = counted(u"\\Device\\probe");
    UNICODE_STRING link = counted(u"\\DosDevices\\probe");
    PDEVICE_OBJECT device;
    NTSTATUS status;
    if (config.sddl != nullptr) {
        UNICODE_STRING sddl = counted(config.sddl);
        status = IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl,
                                      nullptr, &device);
    } else {
        status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    }
    if (!NT_SUCCESS(status))
        return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // Windows does not call the unload routine of a driver whose entry routine fails, so the
        // device has to be deleted here or it would stay behind.
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = probe_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = probe_create_close;
    // The choice is fixed here, at load. A test that wants another control routine has to set
    // config.control first.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = config.control != nullptr ? config.control
                                                                             : probe_echo;
    driver->DriverUnload = probe_unload;
    return STATUS_SUCCESS;
}

// Uses EXPECT because an ASSERT macro cannot be used in a function that returns a value. A failed
// load is recorded as a test failure and the caller carries on.
PDRIVER_OBJECT load_probe()
{
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(io_load_driver(probe_entry, u"probe", &driver), STATUS_SUCCESS);
    return driver;
}

// Opens through the symbolic link as an administrator, so the default access passes both the
// default DACL and one limited to administrators. The caller owns the handle and must close it
// before the driver is unloaded.
HANDLE open_probe(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
{
    HANDLE handle = nullptr;
    EXPECT_EQ(io_open(u"\\DosDevices\\probe", identity_admin(), access, &handle), STATUS_SUCCESS);
    return handle;
}

// Owns at most one loaded probe and one handle and cleans up whichever of them a test filled in.
// Tests may set only driver_ and manage their own handles.
class ProbeTest : public testing::Test {
protected:
    void TearDown() override
    {
        // The handle goes first, because unloading a driver while its device is open is itself a
        // verifier stop.
        if (handle_ != nullptr)
            ZwClose(handle_);
        if (driver_ != nullptr)
            io_unload_driver(driver_);
        verify_driver_unloaded();
    }
    void load(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
    {
        driver_ = load_probe();
        handle_ = open_probe(access);
    }
    PDRIVER_OBJECT driver_ = nullptr;
    // A test that closes this handle itself must set it back to null, or TearDown closes it a
    // second time.
    HANDLE handle_ = nullptr;
};

// --- Namespace -------------------------------------------------------------

TEST_F(ProbeTest, NamesOfDevicesAndLinks)
{
    // The probe's device and link must exist before the cases run, since the collision rows depend
    // on them.
    driver_ = load_probe();
    struct Case {
        bool link;
        const char16_t* name;
        NTSTATUS expected;
    } cases[] = {
        {false, u"\\Device\\probe", STATUS_OBJECT_NAME_COLLISION},
        {false, u"\\device\\PROBE", STATUS_OBJECT_NAME_COLLISION},
        {false, u"\\Device\\", STATUS_OBJECT_NAME_INVALID},
        {false, u"\\Device\\a\\b", STATUS_OBJECT_NAME_INVALID},
        {false, u"\\Elsewhere\\probe", STATUS_OBJECT_PATH_NOT_FOUND},
        {true, u"\\DosDevices\\probe", STATUS_OBJECT_NAME_COLLISION},
        {true, u"\\??\\probe", STATUS_OBJECT_NAME_COLLISION},
        {true, u"\\Device\\probe2", STATUS_OBJECT_PATH_NOT_FOUND},
        {true, u"\\DosDevices\\", STATUS_OBJECT_NAME_INVALID},
    };
    UNICODE_STRING target = counted(u"\\Device\\probe");
    for (const Case& c : cases) {
        SCOPED_TRACE(detail::to_utf8(c.name));
        UNICODE_STRING name = counted(c.name);
        // Starting from null lets one check serve both kinds of row: a refused device creation
        // must leave the pointer alone, and link rows do not touch it.
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status = c.link ? IoCreateSymbolicLink(&name, &target)
                                 : IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                                  &device);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(device, nullptr);
    }
    UNICODE_STRING missing = counted(u"\\DosDevices\\missing");
    EXPECT_EQ(IoDeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);

    // Left uninitialised because the first two opens are expected to fail. Only the last open
    // fills it, and only that handle is closed.
    HANDLE handle;
    EXPECT_EQ(io_open(u"\\DosDevices\\missing", identity_admin(), GENERIC_READ, &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(io_open(u"\\Elsewhere\\probe", identity_admin(), GENERIC_READ, &handle),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // A device can also be opened by its own name without the link, again in any letter case.
    EXPECT_EQ(io_open(u"\\Device\\PROBE", identity_admin(), GENERIC_READ, &handle), STATUS_SUCCESS);
    ZwClose(handle);
}

TEST_F(ProbeTest, CreateReachesTheDriverAndCloseSendsTheCloseRequest)
{
    // Both snapshots come before load(), because the open inside it already sends the create
    // request.
    int created = creates;
    int closed = closes;
    load(FILE_READ_DATA);
    EXPECT_EQ(creates - created, 1);
    // A specific right such as FILE_READ_DATA reaches the driver unchanged, and the handle is
    // granted exactly that right.
    EXPECT_EQ(create_access, static_cast<ACCESS_MASK>(FILE_READ_DATA));
    EXPECT_EQ(io_granted_access(handle_), static_cast<ACCESS_MASK>(FILE_READ_DATA));
    EXPECT_EQ(closes - closed, 0);
    ZwClose(handle_);
    // Tells TearDown that the handle is already closed.
    handle_ = nullptr;
    EXPECT_EQ(closes - closed, 1);
}

// A test that configures the probe sets it back to the plain probe at its
// end, so that the next test in the process loads the probe it expects.
class ConfiguredProbe : public testing::Test {
protected:
    // Resets the configuration only. Unlike ProbeTest, this fixture holds no driver or handle, so
    // its tests unload the probe themselves.
    void TearDown() override { config = ProbeConfig{}; }
};

// --- Security --------------------------------------------------------------

using IoSecurity = ConfiguredProbe;

TEST_F(IoSecurity, OpenIsCheckedAgainstTheDacl)
{
    // A protected DACL with two entries, granting full access to the system account and to
    // built-in administrators. An ordinary user matches neither entry.
    const char16_t* locked = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    // On success, granted holds specific rights, not the generic ones asked for: GENERIC_WRITE
    // comes back as FILE_GENERIC_WRITE, and MAXIMUM_ALLOWED for an administrator as
    // FILE_ALL_ACCESS. Rows that are denied give 0, which is not checked.
    struct Case {
        const char16_t* sddl;
        Identity who;
        ACCESS_MASK desired;
        NTSTATUS expected;
        ACCESS_MASK granted;
    } cases[] = {
        // The default DACL lets everyone read and write, but not more.
        {nullptr, identity_user(1000), GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS,
         FILE_GENERIC_READ | FILE_GENERIC_WRITE},
        {nullptr, identity_user(1000), GENERIC_ALL, STATUS_ACCESS_DENIED, 0},
        {nullptr, identity_user(1000), WRITE_DAC, STATUS_ACCESS_DENIED, 0},
        {locked, identity_user(1000), GENERIC_READ, STATUS_ACCESS_DENIED, 0},
        {locked, identity_user(1000), FILE_WRITE_DATA, STATUS_ACCESS_DENIED, 0},
        {locked, identity_user(1000), MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
        // Asking for nothing still needs the DACL to grant something.
        {locked, identity_user(1000), 0, STATUS_ACCESS_DENIED, 0},
        {nullptr, identity_user(1000), 0, STATUS_SUCCESS, 0},
        {locked, identity_admin(1000), 0, STATUS_SUCCESS, 0},
        {locked, identity_admin(1000), MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {locked, identity_admin(0), FILE_READ_DATA, STATUS_SUCCESS, FILE_READ_DATA},
        {locked, identity_system(), GENERIC_WRITE, STATUS_SUCCESS, FILE_GENERIC_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sddl " << (c.sddl != nullptr) << " admin "
                                        << c.who.admin << " desired 0x" << std::hex << c.desired);
        // Must precede load_probe, which creates the device with this descriptor. The probe is
        // therefore loaded and unloaded once per row.
        config.sddl = c.sddl;
        PDRIVER_OBJECT driver = load_probe();
        int before = creates;
        HANDLE handle = nullptr;
        EXPECT_EQ(io_open(u"\\DosDevices\\probe", c.who, c.desired, &handle), c.expected);
        if (NT_SUCCESS(c.expected)) {
            EXPECT_EQ(io_granted_access(handle), c.granted);
            ZwClose(handle);
        } else {
            // The access check comes before the create request, so a refusal must leave the create
            // counter where it was.
            EXPECT_EQ(creates, before) << "a refused open reached the driver";
        }
        io_unload_driver(driver);
    }
}

// A kernel handle to the driver's device with `access`, or null.
HANDLE open_device_object(PDRIVER_OBJECT driver, ACCESS_MASK access)
{
    HANDLE object = nullptr;
    // The access given here is what the handle is later judged by: a WRITE_DAC handle can replace
    // the DACL, while a READ_CONTROL handle to the same device is refused.
    EXPECT_EQ(ObOpenObjectByPointer(driver->DeviceObject, OBJ_KERNEL_HANDLE, nullptr, access,
                                    *IoDeviceObjectType, KernelMode, &object),
              STATUS_SUCCESS);
    return object;
}

// An absolute descriptor whose DACL is `acl` (null: open to all).
SECURITY_DESCRIPTOR dacl_descriptor(PACL acl)
{
    // An absolute descriptor only points to its ACL, so it can be returned by value, but the ACL's
    // storage must stay alive as long as the descriptor is used.
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION),
              STATUS_SUCCESS);
    // The TRUE says that a DACL is present. A present but null DACL grants everyone access, unlike
    // an empty ACL, which grants nothing.
    EXPECT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE), STATUS_SUCCESS);
    return descriptor;
}

TEST_F(IoSecurity, DriverSetsItsOwnDacl)
{
    PDRIVER_OBJECT driver = load_probe();
    HANDLE object = open_device_object(driver, WRITE_DAC);
    ASSERT_NE(object, nullptr);
    // An allow entry takes 8 bytes plus its SID. The administrators SID has two sub-authorities
    // and takes 16 bytes, making 24; the system SID has one and takes 12, making 20. With the
    // 8-byte ACL header that is 52, so 12 bytes remain.
    alignas(8) uint8_t storage[64];
    auto* acl = reinterpret_cast<PACL>(storage);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof storage, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                     SeExports->SeAliasAdminsSid),
              STATUS_SUCCESS);
    // 8 + 24 + 20 of the 64 bytes are used; another 24 do not fit.
    ASSERT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                     SeExports->SeLocalSystemSid),
              STATUS_SUCCESS);
    // The refused entry must leave the two earlier ones intact, because the same ACL is applied to
    // the device next.
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS,
                                     SeExports->SeAliasAdminsSid),
              STATUS_ALLOTTED_SPACE_EXCEEDED);
    SECURITY_DESCRIPTOR descriptor = dacl_descriptor(acl);
    EXPECT_EQ(ZwSetSecurityObject(object, DACL_SECURITY_INFORMATION, &descriptor), STATUS_SUCCESS);
    ZwClose(object);

    HANDLE handle;
    // The default DACL would have let this user read, so the denial shows that the new DACL has
    // replaced it.
    EXPECT_EQ(io_open(u"\\DosDevices\\probe", identity_user(5), GENERIC_READ, &handle),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(io_open(u"\\DosDevices\\probe", identity_admin(5), GENERIC_READ, &handle),
              STATUS_SUCCESS);
    ZwClose(handle);

    // Without WRITE_DAC the handle may not change the DACL.
    ASSERT_EQ(ObOpenObjectByPointer(driver->DeviceObject, OBJ_KERNEL_HANDLE, nullptr, READ_CONTROL,
                                    nullptr, KernelMode, &object),
              STATUS_SUCCESS);
    // The same descriptor was accepted above, so only the handle's missing right can explain this
    // result.
    EXPECT_EQ(ZwSetSecurityObject(object, DACL_SECURITY_INFORMATION, &descriptor),
              STATUS_ACCESS_DENIED);
    ZwClose(object);
    io_unload_driver(driver);
}

// --- Device control --------------------------------------------------------

TEST_F(ProbeTest, BufferedRequestsCopyInAndBackAsTheIoManagerDoes)
{
    load();
    // The first two fields are sent to probe_echo as its command, so each row dictates how the
    // driver completes the request. Information sets how much is copied back, which is why success
    // with 5 of 16 bytes gives the caller 5.
    struct Case {
        NTSTATUS status;
        uint32_t information;
        ULONG out_length;
        size_t copied;  // bytes of the output the caller gets
    } cases[] = {
        {STATUS_SUCCESS, 0, 16, 0},
        {STATUS_SUCCESS, 5, 16, 5},
        {STATUS_SUCCESS, 16, 16, 16},
        {STATUS_BUFFER_OVERFLOW, 16, 16, 16},   // a warning still copies
        {STATUS_INVALID_PARAMETER, 16, 16, 0},  // an error copies nothing
        {STATUS_SUCCESS, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status << " information "
                                        << std::dec << c.information);
        uint32_t command[2] = {static_cast<uint32_t>(c.status), c.information};
        uint8_t out[32];
        // 0xEE lies outside the 0x10 to 0x1F that probe_echo writes, so each byte shows whether it
        // was copied. The array has 32 bytes while at most 16 are offered, so a copy that runs too
        // far is also seen.
        std::memset(out, 0xEE, sizeof out);
        IoResult result = io_device_control(handle_, PROBE_CODE, command, sizeof command, out,
                                            c.out_length);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
        for (size_t i = 0; i < sizeof out; ++i)
            ASSERT_EQ(out[i], i < c.copied ? 0x10 + i : 0xEE) << "byte " << i;
        // One buffer of the larger length: the input, then poison.
        ASSERT_EQ(seen_buffer.size(), std::max<size_t>(sizeof command, c.out_length));
        EXPECT_EQ(std::memcmp(seen_buffer.data(), command, sizeof command), 0);
        // With 8 input and 16 output bytes, bytes 8 to 15 must hold the poison, so a driver that
        // reads past its input does not find zeros there. With no output the buffer is just the 8
        // input bytes and the loop does not run.
        for (size_t i = sizeof command; i < seen_buffer.size(); ++i)
            ASSERT_EQ(seen_buffer[i], IO_BUFFER_POISON) << "byte " << i;
    }
}

TEST_F(ProbeTest, AccessBitsOfTheCodeAreCheckedBeforeTheDriver)
{
    // Only the driver is kept in the fixture. Each row opens and closes a handle of its own with
    // the access under test.
    driver_ = load_probe();
    struct Case {
        ACCESS_MASK handle_access;
        ULONG code_access;
        bool reaches_driver;
    } cases[] = {
        {FILE_READ_DATA, FILE_ANY_ACCESS, true},
        {FILE_READ_DATA, FILE_READ_ACCESS, true},
        {FILE_READ_DATA, FILE_WRITE_ACCESS, false},
        {FILE_READ_DATA, FILE_READ_ACCESS | FILE_WRITE_ACCESS, false},
        {FILE_WRITE_DATA, FILE_READ_ACCESS, false},
        {FILE_WRITE_DATA, FILE_WRITE_ACCESS, true},
        {0, FILE_ANY_ACCESS, true},
        {GENERIC_READ | GENERIC_WRITE, FILE_READ_ACCESS | FILE_WRITE_ACCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "handle 0x" << std::hex << c.handle_access
                                        << " code access " << c.code_access);
        HANDLE handle = open_probe(c.handle_access);
        int before = controls;
        // The code differs from PROBE_CODE only in its access bits. probe_echo does not look at
        // the code, and with no input it reports success, so a denial can only come from the check
        // in front of the driver.
        IoResult result = io_device_control(
            handle, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, c.code_access), nullptr,
            0, nullptr, 0);
        EXPECT_EQ(result.status, c.reaches_driver ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        EXPECT_EQ(controls - before, c.reaches_driver ? 1 : 0);
        ZwClose(handle);
    }
}

// --- Verifier stops --------------------------------------------------------

NTSTATUS completes_twice(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Status and first completion are in order, so this second call is the only rule broken. The
    // routines below follow the same pattern, each completing properly except for the one thing it
    // tests.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS writes_after_completion(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    // The request was given up by the completion above, so even a store to one of its fields must
    // be caught.
    irp->IoStatus.Information = 1;
    return STATUS_SUCCESS;
}

NTSTATUS reads_status_after_completion(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    // A read is enough to trigger the stop. The value would have been the right one to return, but
    // it has to be remembered before completing, as complete() does.
    return irp->IoStatus.Status;
}

NTSTATUS never_completes(PDEVICE_OBJECT, PIRP)
{
    // Success is returned, yet the request is left with nobody to complete it.
    return STATUS_SUCCESS;
}

NTSTATUS returns_other_status(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS pending_unmarked(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    // The returned value also differs from the stored STATUS_SUCCESS, but the stop expected for
    // this routine is the one about the missing IoMarkIrpPending.
    return STATUS_PENDING;
}

NTSTATUS raises_irql(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    KIRQL old;
    // The old level is saved but deliberately not restored, so the routine returns at
    // DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return STATUS_SUCCESS;
}

// Global because the lock is still held when the routine returns, and a lock on its stack would be
// gone by then.
KSPIN_LOCK kept_lock;

NTSTATUS keeps_spin_lock(PDEVICE_OBJECT, PIRP irp)
{
    complete(irp, STATUS_SUCCESS);
    KeInitializeSpinLock(&kept_lock);
    // On Windows, taking a spin lock also raises the IRQL. The expected stop nevertheless names
    // the held lock, not the changed level.
    KfAcquireSpinLock(&kept_lock);
    return STATUS_SUCCESS;
}

NTSTATUS information_too_large(PDEVICE_OBJECT, PIRP irp)
{
    // Read before completing, while the stack location still belongs to the driver. With the
    // test's 8-byte output the request claims 9 bytes.
    ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    return complete(irp, STATUS_SUCCESS, out + 1);
}

TEST(IoVerifierDeathTest, RequestHandlingRules)
{
    struct Case {
        PDRIVER_DISPATCH routine;
        const char* stop;
    } cases[] = {
        {completes_twice, "request completed twice"},
        {writes_after_completion, "request touched after its completion"},
        {reads_status_after_completion, "request touched after its completion"},
        {never_completes, "dispatch routine returned without completing the request"},
        {returns_other_status, "returned status differs from IoStatus.Status"},
        {pending_unmarked, "STATUS_PENDING returned without IoMarkIrpPending"},
        {raises_irql, "IRQL changed across a dispatch routine"},
        {keeps_spin_lock, "dispatch routine returned holding a spin lock"},
        {information_too_large, "Information above OutputBufferLength"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        // The block runs in a child process, so the parent's config keeps its value and no reset
        // is needed between rows. The 8-byte output buffer gives information_too_large a limit to
        // exceed; the other routines ignore it.
        EXPECT_DEATH(
            {
                config.control = c.routine;
                load_probe();
                HANDLE handle = open_probe();
                uint8_t out[8];
                io_device_control(handle, PROBE_CODE, nullptr, 0, out, sizeof out);
            },
            std::string("korvel verifier: ") + c.stop);
    }
}

TEST(IoVerifierDeathTest, ObjectReferencesAreCounted)
{
    // IoGetDeviceObjectPointer gives the caller one reference, on the file object. The first
    // dereference returns it and the second has nothing left to return.
    EXPECT_DEATH(
        {
            UNICODE_STRING name = counted(DD_IPFLTRDRVR_DEVICE_NAME);
            PFILE_OBJECT file;
            PDEVICE_OBJECT device;
            IoGetDeviceObjectPointer(&name, STANDARD_RIGHTS_ALL, &file, &device);
            ObDereferenceObject(file);
            ObDereferenceObject(file);
        },
        "korvel verifier: object dereferenced more often than referenced");
}

TEST(IoVerifierDeathTest, UnloadLeavesNothingBehind)
{
    // The stop texts are regular expressions inside C++ literals, so four backslashes in the
    // source match a single one in the message.
    struct Case {
        unsigned leak;
        const char* stop;
    } cases[] = {
        {leak_device, "driver left behind: device \\\\Device\\\\probe"},
        {leak_link, "driver left behind: symbolic link \\\\DosDevices\\\\probe"},
        {leak_reference, "driver left behind: 1 object reference"},
        {leak_pool, "driver left behind: 1 pool block"},
        {leak_request, "driver left behind: 1 request outstanding"},
        {leak_hook, "driver left behind: the filter hook installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        // No handle is opened here, because an open device would trigger a different stop at
        // unload and hide the leftover.
        EXPECT_DEATH(
            {
                config.leak = c.leak;
                io_unload_driver(load_probe());
            },
            std::string("korvel verifier: ") + c.stop);
    }
}

TEST(IoVerifierDeathTest, UnloadWithAnOpenHandle)
{
    // The handle is dropped on purpose. The probe has no leak configured, so the open device is
    // the only thing wrong.
    EXPECT_DEATH(
        {
            PDRIVER_OBJECT driver = load_probe();
            open_probe();
            io_unload_driver(driver);
        },
        "korvel verifier: driver unloaded while its device is open");
}

// The reporting unload returns, so each case runs in a child that prints
// the report and exits with the answer.
TEST(IoUnloadReportDeathTest, NamesEachThingLeftBehind)
{
    // The brackets are escaped because they are special in a regular expression. They also mark
    // where the report ends, so an extra leftover would not match. In the combined row the entries
    // are joined by semicolons.
    struct Case {
        unsigned leak;
        const char* report;
    } cases[] = {
        {leak_none, "report \\[\\]"},
        {leak_device, "report \\[device \\\\Device\\\\probe\\]"},
        {leak_link, "report \\[symbolic link \\\\DosDevices\\\\probe\\]"},
        {leak_reference, "report \\[1 object reference\\]"},
        {leak_pool, "report \\[1 pool block: 16 bytes tagged 'Prob'\\]"},
        {leak_request, "report \\[1 request outstanding\\]"},
        {leak_hook, "report \\[the filter hook installed\\]"},
        {leak_device | leak_link | leak_pool,
         "report \\[device \\\\Device\\\\probe; symbolic link \\\\DosDevices\\\\probe; "
         "1 pool block: 16 bytes tagged 'Prob'\\]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        // The report goes to stderr because that is the stream the pattern is matched against. The
        // text starts as "not set", so the empty report of the leak_none row proves that the call
        // cleared it. _Exit ends the child without running destructors or exit handlers, so the
        // exit code is the unload's answer alone.
        EXPECT_EXIT(
            {
                config.leak = c.leak;
                std::string leftovers = "not set";
                bool clean = io_unload_driver_checked(load_probe(), &leftovers);
                std::fprintf(stderr, "report [%s]\n", leftovers.c_str());
                std::fflush(stderr);
                std::_Exit(clean ? 0 : 1);
            },
            testing::ExitedWithCode(c.leak == leak_none ? 0 : 1), c.report);
    }
}

using IoUnloadReport = ConfiguredProbe;

// What a driver left stays valid after the reporting unload: its device
// can still be opened and deleted, its link followed and deleted.
TEST_F(IoUnloadReport, WhatWasLeftStaysUsable)
{
    config.leak = leak_device | leak_link;
    PDRIVER_OBJECT driver = load_probe();
    // Fetched before the unload, because the driver object is not used again after it, while the
    // device is still to be deleted.
    PDEVICE_OBJECT device = driver->DeviceObject;
    std::string leftovers;
    EXPECT_FALSE(io_unload_driver_checked(driver, &leftovers));
    EXPECT_EQ(leftovers, "device \\Device\\probe; symbolic link \\DosDevices\\probe");
    // This opens by the link's name, so it shows at once that the link still resolves and that the
    // device behind it still accepts an open.
    HANDLE handle = open_probe();
    ASSERT_NE(handle, nullptr);
    ZwClose(handle);
    UNICODE_STRING link = counted(u"\\DosDevices\\probe");
    // Does by hand what the configured unload skipped, so that the final check finds nothing left.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    IoDeleteDevice(device);
    EXPECT_FALSE(io_device_exists(u"\\Device\\probe"));
    verify_driver_unloaded();
}

// --- Links and their observer ------------------------------------------------

struct LinkEvent {
    std::u16string link;
    bool created;
    bool exists;  // as the namespace answered the observer
    KIRQL irql;
    // Lets the whole recorded sequence be compared with the expected one in a single check, order
    // included.
    bool operator==(const LinkEvent&) const = default;
};

TEST(IoLinks, ObserverHearsEachCreationAndDeletionInOrder)
{
    std::vector<LinkEvent> events;
    // The lambda refers to the local vector, so the observer has to be removed before this test
    // returns.
    io_set_link_observer([&events](const std::u16string& link, bool created) {
        // The namespace is asked from inside the callback, which shows that a change has already
        // taken effect when it is announced: a new link exists and a deleted one does not.
        events.push_back(LinkEvent{link, created, io_link_exists(link), KeGetCurrentIrql()});
    });
    PDRIVER_OBJECT driver = load_probe();
    // Two spellings of one link. It is created through the first and deleted through the second,
    // and is reported both times as \\DosDevices\\Extra.
    UNICODE_STRING extra = counted(u"\\??\\Extra");
    UNICODE_STRING extra_upper = counted(u"\\DosDevices\\EXTRA");
    UNICODE_STRING target = counted(u"\\Device\\probe");
    EXPECT_EQ(IoCreateSymbolicLink(&extra, &target), STATUS_SUCCESS);
    // Failed changes are not heard.
    EXPECT_EQ(IoCreateSymbolicLink(&extra_upper, &target), STATUS_OBJECT_NAME_COLLISION);
    // The list is not in creation order: probe was created first, with the driver, yet Extra comes
    // before it.
    EXPECT_EQ(io_dos_links(),
              (std::vector<std::u16string>{u"\\DosDevices\\Extra", u"\\DosDevices\\probe"}));
    EXPECT_EQ(IoDeleteSymbolicLink(&extra_upper), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&extra_upper), STATUS_OBJECT_NAME_NOT_FOUND);
    // The probe's own unload routine deletes its link, which produces the last of the four
    // expected events.
    io_unload_driver(driver);
    EXPECT_TRUE(io_dos_links().empty());

    // Besides protecting the local vector, this lets the next two calls show that nothing is heard
    // without an observer. The probe is already unloaded, so they also show that a link can be
    // created to a target that does not exist.
    io_set_link_observer(nullptr);
    EXPECT_EQ(IoCreateSymbolicLink(&extra, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&extra), STATUS_SUCCESS);

    // Named as created, whatever spelling deleted them.
    const std::vector<LinkEvent> expected = {
        {u"\\DosDevices\\probe", true, true, PASSIVE_LEVEL},
        {u"\\DosDevices\\Extra", true, true, PASSIVE_LEVEL},
        {u"\\DosDevices\\Extra", false, false, PASSIVE_LEVEL},
        {u"\\DosDevices\\probe", false, false, PASSIVE_LEVEL},
    };
    EXPECT_EQ(events, expected);
}

// --- The IP Filter Driver and the IP stack -----------------------------------

struct HookCall {
    std::vector<uint8_t> header;
    unsigned length;
    unsigned recv_if;
    unsigned send_if;
    KIRQL irql;
};
// Filled by recording_hook. A test must clear it before each call whose hook activity it wants to
// count.
std::vector<HookCall> hook_calls;

PF_FORWARD_ACTION recording_hook(unsigned char* header, unsigned char* packet, unsigned int length,
                                 unsigned int recv_if, unsigned int send_if, IPAddr, IPAddr)
{
    // The hook is not told the header's length but gets it from the distance between the two
    // pointers, so both must point into one contiguous packet. Five header words give 20.
    size_t header_length = static_cast<size_t>(packet - header);
    // Reads every byte it was given, so that a short buffer is an overflow.
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i)
        sum += packet[i];
    (void)sum;
    hook_calls.push_back(HookCall{std::vector<uint8_t>(header, header + header_length), length,
                                  recv_if, send_if, KeGetCurrentIrql()});
    // Byte 9 of an IPv4 header is the protocol, so the packet itself selects the answer: 17 (UDP)
    // is dropped, 1 (ICMP) is dropped with an ICMP reply, 2 (IGMP) is passed, and ip_packet's
    // default of 6 (TCP) is forwarded.
    switch (header[9]) {
    case 17: return PF_DROP;
    case 1: return PF_ICMP_ON_DROP;
    case 2: return PF_PASS;
    default: return PF_FORWARD;
    }
}

// Sends one hook request to the IP Filter Driver as another driver would and returns its final
// status, whether the driver answers at once or later. The result can also be the error of looking
// up the device, in which case no request is built.
NTSTATUS hook_request(const void* input, ULONG length)
{
    UNICODE_STRING name = counted(DD_IPFLTRDRVR_DEVICE_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, STANDARD_RIGHTS_ALL, &file, &device);
    if (!NT_SUCCESS(status))
        return status;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status_block;
    // The request records the addresses of the event and the status block, both on this stack, so
    // the function must not return before completion. Once sent, the request is freed by the I/O
    // manager and not here.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_PF_SET_EXTENSION_POINTER, device,
                                             const_cast<void*>(input), length, nullptr, 0, FALSE,
                                             &done, &status_block);
    if (irp == nullptr) {
        // The file reference was taken before the request was built, so this early return has to
        // give it back too.
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // STATUS_PENDING only says that the answer comes later. After the wait the real result is in
    // status_block, which is therefore what is returned in both cases.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(file);
    return status_block.Status;
}

// A null routine asks for the current hook to be removed. The record can live on the stack because
// hook_request returns only when the request is finished.
NTSTATUS set_hook(PacketFilterExtensionPtr routine)
{
    PF_SET_EXTENSION_HOOK_INFO info{routine};
    return hook_request(&info, sizeof info);
}

PF_FORWARD_ACTION drop_all(unsigned char*, unsigned char*, unsigned int, unsigned int, unsigned int,
                           IPAddr, IPAddr)
{
    return PF_DROP;
}

TEST(IpFilter, TakesOneHookAtATime)
{
    // The IP Filter Driver counts every request since the process started.
    const IpFilterRequests start = ipfilter_requests();
    // The same sequence must give the same results whether the requests are answered at once or
    // left pending for a while.
    for (IpFilterMode mode : {IpFilterMode::immediate, IpFilterMode::pending}) {
        ipfilter_set_mode(mode, 1);
        EXPECT_EQ(set_hook(forward_all), STATUS_SUCCESS);
        EXPECT_EQ(ipfilter_hook(), &forward_all);
        // A second hook is refused, and the check after it shows that the first one stays in
        // place.
        EXPECT_EQ(set_hook(drop_all), STATUS_DEVICE_BUSY);
        EXPECT_EQ(ipfilter_hook(), &forward_all);
        EXPECT_EQ(set_hook(nullptr), STATUS_SUCCESS);
        // Removing a hook when none is installed also succeeds.
        EXPECT_EQ(set_hook(nullptr), STATUS_SUCCESS);
        EXPECT_EQ(ipfilter_hook(), nullptr);
        EXPECT_EQ(io_requests_outstanding(), 0u);
    }
    // Four bytes are a complete record where pointers have 4 bytes, and then hold a null routine,
    // which is a removal. Where pointers have 8 bytes the record is too short and is refused.
    uint32_t short_record = 0;
    EXPECT_EQ(hook_request(&short_record, sizeof short_record),
              sizeof(PF_SET_EXTENSION_HOOK_INFO) == 4 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ipfilter_requests().last_input_length, sizeof short_record);
    IpFilterRequests requests = ipfilter_requests();
    // Each of the two modes adds one install and two removals. The refused drop_all is not counted
    // as an install, while the removal that found no hook does count.
    EXPECT_EQ(requests.installs - start.installs, 2u);
    EXPECT_EQ(requests.removals - start.removals, 4u);

    ipfilter_set_mode(IpFilterMode::absent);
    // With the device gone, this fails at the lookup by name, before any request is built.
    EXPECT_EQ(set_hook(forward_all), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(io_device_exists(DD_IPFLTRDRVR_DEVICE_NAME));
    ipfilter_set_mode(IpFilterMode::immediate);
    EXPECT_TRUE(io_device_exists(DD_IPFLTRDRVR_DEVICE_NAME));
}

// A fault armed and never met, or a mode left set, must not reach the next
// test: the harness's reset puts each back.
TEST(IoFaults, ResetPutsEveryFaultBack)
{
    io_fail_set_security_next(1, STATUS_INVALID_SECURITY_DESCR);
    io_fail_build_next(2);
    ipfilter_set_mode(IpFilterMode::absent);
    platform::reset();

    EXPECT_TRUE(io_device_exists(DD_IPFLTRDRVR_DEVICE_NAME));
    // Installing and then removing builds two requests, so a build fault still armed with a count
    // of 2 would show up in one of them.
    EXPECT_EQ(set_hook(forward_all), STATUS_SUCCESS);
    EXPECT_EQ(set_hook(nullptr), STATUS_SUCCESS);

    PDRIVER_OBJECT driver = load_probe();
    HANDLE object = open_device_object(driver, WRITE_DAC);
    ASSERT_NE(object, nullptr);
    SECURITY_DESCRIPTOR open_to_all = dacl_descriptor(nullptr);
    // The first security change after the reset, and so the call that the armed security fault
    // would have hit.
    EXPECT_EQ(ZwSetSecurityObject(object, DACL_SECURITY_INFORMATION, &open_to_all), STATUS_SUCCESS);
    ZwClose(object);
    io_unload_driver(driver);
    verify_driver_unloaded();
}

// Builds a packet whose header may contradict its size: total is the length the header claims,
// bytes is the number really present. The malformed and short-capture rows depend on setting the
// two apart.
std::vector<uint8_t> ip_packet(size_t header_words, uint16_t total, size_t bytes,
                               uint8_t protocol = 6)
{
    packet_builder::Ipv4 ip{.protocol = protocol,
                            .total_length = total,
                            .header_words = static_cast<int>(header_words)};
    std::vector<uint8_t> p = packet_builder::ipv4_header(ip);
    // Cuts as well as pads: 19 or 1 leaves only part of a header, while 60 fills up with 0xA5
    // behind it.
    p.resize(bytes, 0xA5);
    return p;
}

TEST(IpStack, ChecksCutsAndHandsOnPackets)
{
    ASSERT_EQ(set_hook(recording_hook), STATUS_SUCCESS);
    constexpr IpVerdict forward = IpVerdict::forward;
    constexpr IpVerdict drop = IpVerdict::drop;
    constexpr IpVerdict malformed = IpVerdict::malformed;
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        // The two calls under test answer in different terms. PF_FORWARD and PF_PASS both become
        // the verdict forward, PF_DROP and PF_ICMP_ON_DROP both become drop, and a malformed
        // packet gets PF_DROP although the hook was not asked.
        PF_FORWARD_ACTION action;
        IpVerdict verdict;
        // This is the smaller of the claimed total and the bytes present, less the header. Six
        // header words and a total of 40 give 40 - 24 = 16; a claimed 1500 with 54 bytes present
        // gives 54 - 20 = 34.
        unsigned length;  // PacketLength the hook gets
    } cases[] = {
        {"plain", ip_packet(5, 40, 40), PF_FORWARD, forward, 20},
        {"with options", ip_packet(6, 40, 40), PF_FORWARD, forward, 16},
        {"header only", ip_packet(5, 20, 20), PF_FORWARD, forward, 0},
        {"bytes beyond the total are cut", ip_packet(5, 28, 60), PF_FORWARD, forward, 8},
        {"short capture: what is there", ip_packet(5, 1500, 54), PF_FORWARD, forward, 34},
        {"hook's own answer", ip_packet(5, 28, 28, 17), PF_DROP, drop, 8},
        {"hook's drop with ICMP", ip_packet(5, 28, 28, 1), PF_ICMP_ON_DROP, drop, 8},
        {"hook passes it on", ip_packet(5, 28, 28, 2), PF_PASS, forward, 8},
        // clang-format off
        {"version 6", [] { auto p = ip_packet(5, 40, 40); p[0] = 0x65; return p; }(), PF_DROP,
         malformed, 0},
        {"version 0", [] { auto p = ip_packet(5, 40, 40); p[0] = 0x05; return p; }(), PF_DROP,
         malformed, 0},
        // clang-format on
        {"header under 5 words", ip_packet(4, 40, 40), PF_DROP, malformed, 0},
        {"header of 0 words", ip_packet(0, 40, 40), PF_DROP, malformed, 0},
        {"header beyond the bytes", ip_packet(15, 80, 40), PF_DROP, malformed, 0},
        {"header one word beyond", ip_packet(6, 24, 23), PF_DROP, malformed, 0},
        {"total under the header", ip_packet(6, 20, 40), PF_DROP, malformed, 0},
        {"total of 0", ip_packet(5, 0, 40), PF_DROP, malformed, 0},
        {"under 20 bytes", ip_packet(5, 19, 19), PF_DROP, malformed, 0},
        {"one byte", ip_packet(5, 0, 1), PF_DROP, malformed, 0},
        {"empty", {}, PF_DROP, malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool malformed_packet = c.verdict == malformed;
        hook_calls.clear();
        EXPECT_EQ(ip_stack_judge(c.packet.data(), c.packet.size(), 3, INVALID_PF_IF_INDEX),
                  c.verdict);
        EXPECT_EQ(hook_calls.size(), malformed_packet ? 0u : 1u);
        // ip_stack_judge has already called the hook once, so the list is emptied for the call to
        // ip_stack_packet to be counted separately.
        hook_calls.clear();
        // Taken after the judging, so the difference covers ip_stack_packet alone.
        IpStackCounters before = ip_stack_counters();
        EXPECT_EQ(ip_stack_packet(c.packet.data(), c.packet.size(), 3, INVALID_PF_IF_INDEX),
                  c.action);
        IpStackCounters after = ip_stack_counters();
        EXPECT_EQ(after.malformed - before.malformed, malformed_packet ? 1u : 0u);
        if (malformed_packet) {
            EXPECT_TRUE(hook_calls.empty());
            // There is no recorded call to inspect, and for the empty packet there is no first
            // byte to read either.
            continue;
        }
        ASSERT_EQ(hook_calls.size(), 1u);
        EXPECT_EQ(hook_calls[0].length, c.length);
        // The low four bits of the first byte count the header's 32-bit words, so 6 gives 24 bytes
        // with options included.
        EXPECT_EQ(hook_calls[0].header.size(), (c.packet[0] & 0x0Fu) * 4);
        // These four bytes include the total length field, so the claimed total must reach the
        // hook as it was, even when fewer or more bytes are present.
        EXPECT_EQ(std::memcmp(hook_calls[0].header.data(), c.packet.data(), 4), 0)
            << "the header is handed on untouched";
        EXPECT_EQ(hook_calls[0].recv_if, 3u);
        EXPECT_EQ(hook_calls[0].send_if, INVALID_PF_IF_INDEX);
        EXPECT_EQ(hook_calls[0].irql, DISPATCH_LEVEL);
    }
    // The hook ran at DISPATCH_LEVEL, so this shows that the stack lowered the level again.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_EQ(set_hook(nullptr), STATUS_SUCCESS);
    hook_calls.clear();
    // Protocol 17 would be dropped by recording_hook, so the forward below shows that the hook is
    // really out of the path.
    auto packet = ip_packet(5, 40, 40, 17);
    EXPECT_EQ(ip_stack_packet(packet.data(), packet.size(), 1, 2), PF_FORWARD);
    EXPECT_EQ(ip_stack_judge(packet.data(), packet.size(), 1, 2), IpVerdict::forward);
    // Only 19 of the 40 bytes are offered. The header checks are the stack's own and apply with no
    // hook installed.
    EXPECT_EQ(ip_stack_judge(packet.data(), 19, 1, 2), IpVerdict::malformed);
    EXPECT_TRUE(hook_calls.empty());
}

}  // namespace
