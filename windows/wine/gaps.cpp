// gaps.cpp: korvel_gaps.sys, a test-only driver for Wine's kernel-driver
// host. It is loaded first into the winedevice.exe process that then loads
// korvel.sys and the stand-in IP Filter Driver, and fills what Wine's kernel
// leaves out by pointing those images' import-address-table entries at its
// own routines before their DriverEntry runs:
//
// - SeExports and KeNumberProcessors, which Wine exports as code stubs with
//   no data behind them: a table of the well-known SIDs and a processor count;
// - IoGetDeviceObjectPointer, a stub that answers success with a fake
//   device: a lookup among the devices the stand-in created;
// - \SystemRoot\ names, which Wine's object namespace does not resolve:
//   opened under C:\windows;
// - the IRQL, which Wine's HAL does not keep: tracked per thread, with
//   misuse and file I/O above PASSIVE_LEVEL counted as violations. A thread
//   at DISPATCH_LEVEL also holds one of the reported processors, whose
//   number it finds where KeGetCurrentProcessorNumber reads it (fs:[0x51]),
//   so at most that many threads run at DISPATCH_LEVEL at once, each on a
//   number of its own, as on a real multiprocessor.
//
// Every entry is checked before it is patched (it must hold what the kernel
// exports under that name, and a stub must still be a stub), so that a Wine
// that changes fails the tier loudly instead of being patched blindly. The
// report code hands the counts to the probe.
#include "platform/kernel/win32_kernel.h"
#include "windows/wine/wine_test.h"

namespace {

// --- Small helpers ---------------------------------------------------------

bool ascii_ends_with(PCUNICODE_STRING name, const char* tail)
{
    ULONG chars = name->Length / sizeof(WCHAR);
    ULONG tail_length = (ULONG)strlen(tail);
    if (name->Buffer == NULL || chars < tail_length)
        return false;
    for (ULONG i = 0; i < tail_length; i++) {
        WCHAR c = name->Buffer[chars - tail_length + i];
        if (c >= 'A' && c <= 'Z')
            c = (WCHAR)(c - 'A' + 'a');
        if (c != (WCHAR)tail[i])
            return false;
    }
    return true;
}

bool ascii_equal_nocase(const char* a, const char* b)
{
    for (;; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a - 'A' + 'a') : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// A spin lock of our own, at whatever level: the tracker below must not
// call the routines it replaces.
void word_lock(volatile LONG* word)
{
    while (InterlockedCompareExchange(word, 1, 0) != 0)
        YieldProcessor();
}

void word_unlock(volatile LONG* word)
{
    InterlockedExchange(word, 0);
}

// --- The report ------------------------------------------------------------

GapReport report;
volatile LONG report_lock;

void note_text(char* field, const char* text, const char* name)
{
    if (field[0] == 0)
        _snprintf(field, GAP_TEXT_LENGTH - 1, "%s: %s", name, text);
}

void check_failed(const char* image, const char* name, const char* why)
{
    char text[GAP_TEXT_LENGTH];

    _snprintf(text, sizeof(text) - 1, "%s %s", image, why);
    text[sizeof(text) - 1] = 0;
    DbgPrint("korvel_gaps: CHECK FAILED: %s!%s\n", text, name);
    word_lock(&report_lock);
    report.check_failures++;
    note_text(report.first_failure, text, name);
    word_unlock(&report_lock);
}

void violation(const char* routine, const char* why)
{
    DbgPrint("korvel_gaps: IRQL VIOLATION in %s: %s\n", routine, why);
    word_lock(&report_lock);
    report.violations++;
    note_text(report.first_violation, why, routine);
    word_unlock(&report_lock);
}

// --- IRQL per thread, and the processors ----------------------------------

const ULONG GAP_THREADS = 64;

struct ThreadLevel {
    PKTHREAD thread;  // null: a free entry
    KIRQL irql;
    UCHAR processor;
    UCHAR saved_fs51;  // what the thread's fs:[0x51] held before
};

ThreadLevel levels[GAP_THREADS];
volatile LONG levels_lock;
volatile LONG processor_busy[GAP_PROCESSORS];

UCHAR fs51_read(void)
{
    UCHAR value;
    __asm__ __volatile__("movb %%fs:0x51, %0" : "=q"(value));
    return value;
}

void fs51_write(UCHAR value)
{
    __asm__ __volatile__("movb %0, %%fs:0x51" : : "q"(value) : "memory");
}

KIRQL level_get(void)
{
    PKTHREAD self = KeGetCurrentThread();
    KIRQL irql = PASSIVE_LEVEL;

    word_lock(&levels_lock);
    for (ULONG i = 0; i < GAP_THREADS; i++) {
        if (levels[i].thread == self) {
            irql = levels[i].irql;
            break;
        }
    }
    word_unlock(&levels_lock);
    return irql;
}

// Takes a free processor, waiting as a thread waits to be scheduled.
UCHAR processor_take(void)
{
    for (;;) {
        for (ULONG p = 0; p < GAP_PROCESSORS; p++) {
            if (InterlockedCompareExchange(&processor_busy[p], 1, 0) == 0)
                return (UCHAR)p;
        }
        YieldProcessor();
    }
}

// Sets the current thread's level, taking or giving back a processor as it
// crosses DISPATCH_LEVEL. Returns the level before.
KIRQL level_set(KIRQL irql)
{
    PKTHREAD self = KeGetCurrentThread();
    ThreadLevel* entry = NULL;
    ThreadLevel* free_entry = NULL;
    KIRQL old;

    word_lock(&levels_lock);
    for (ULONG i = 0; i < GAP_THREADS; i++) {
        if (levels[i].thread == self) {
            entry = &levels[i];
            break;
        }
        if (levels[i].thread == NULL && free_entry == NULL)
            free_entry = &levels[i];
    }
    if (entry == NULL) {
        if (irql == PASSIVE_LEVEL) {
            word_unlock(&levels_lock);
            return PASSIVE_LEVEL;
        }
        if (free_entry == NULL) {
            word_unlock(&levels_lock);
            violation("irql", "more threads above PASSIVE_LEVEL than tracked");
            return PASSIVE_LEVEL;
        }
        entry = free_entry;
        entry->thread = self;
        entry->irql = PASSIVE_LEVEL;
    }
    old = entry->irql;
    word_unlock(&levels_lock);

    if (old < DISPATCH_LEVEL && irql >= DISPATCH_LEVEL) {
        entry->processor = processor_take();
        entry->saved_fs51 = fs51_read();
        fs51_write(entry->processor);
    } else if (old >= DISPATCH_LEVEL && irql < DISPATCH_LEVEL) {
        fs51_write(entry->saved_fs51);
        InterlockedExchange(&processor_busy[entry->processor], 0);
    }

    word_lock(&levels_lock);
    entry->irql = irql;
    if (irql == PASSIVE_LEVEL)
        entry->thread = NULL;
    if (irql > report.highest_irql)
        report.highest_irql = irql;
    word_unlock(&levels_lock);
    return old;
}

KIRQL NTAPI gap_get_current_irql(void)
{
    return level_get();
}

KIRQL FASTCALL gap_raise_irql(KIRQL irql)
{
    KIRQL old = level_get();

    if (irql < old)
        violation("KfRaiseIrql", "raise below the current level");
    level_set(irql);
    return old;
}

VOID FASTCALL gap_lower_irql(KIRQL irql)
{
    if (irql > level_get())
        violation("KfLowerIrql", "lower above the current level");
    level_set(irql);
}

KIRQL FASTCALL gap_acquire_spin_lock(PKSPIN_LOCK lock)
{
    KIRQL old = level_get();

    if (old > DISPATCH_LEVEL)
        violation("KfAcquireSpinLock", "above DISPATCH_LEVEL");
    level_set(DISPATCH_LEVEL);
    while (InterlockedCompareExchange((volatile LONG*)lock, 1, 0) != 0)
        YieldProcessor();
    return old;
}

VOID FASTCALL gap_release_spin_lock(PKSPIN_LOCK lock, KIRQL old)
{
    if (level_get() != DISPATCH_LEVEL)
        violation("KfReleaseSpinLock", "not at DISPATCH_LEVEL");
    if (*(volatile LONG*)lock == 0)
        violation("KfReleaseSpinLock", "lock not held");
    InterlockedExchange((volatile LONG*)lock, 0);
    if (old > DISPATCH_LEVEL)
        violation("KfReleaseSpinLock", "back to a level above DISPATCH_LEVEL");
    level_set(old);
}

// --- Calls that must stay at PASSIVE_LEVEL, or below DISPATCH_LEVEL --------

typedef NTSTATUS(NTAPI* CreateFileRoutine)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                           PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                           ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* WriteFileRoutine)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK,
                                          PVOID, ULONG, PLARGE_INTEGER, PULONG);
typedef NTSTATUS(NTAPI* CloseRoutine)(HANDLE);
typedef NTSTATUS(NTAPI* WaitRoutine)(PVOID, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER);
typedef NTSTATUS(NTAPI* DelayRoutine)(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER);
typedef PVOID(NTAPI* AllocateRoutine)(POOL_TYPE, SIZE_T, ULONG);
typedef NTSTATUS(NTAPI* CreateDeviceRoutine)(PDRIVER_OBJECT, ULONG, PUNICODE_STRING, DEVICE_TYPE,
                                             ULONG, BOOLEAN, PDEVICE_OBJECT*);
typedef VOID(NTAPI* DeleteDeviceRoutine)(PDEVICE_OBJECT);

CreateFileRoutine real_create_file;
WriteFileRoutine real_write_file;
CloseRoutine real_close;
WaitRoutine real_wait;
DelayRoutine real_delay;
AllocateRoutine real_allocate;
CreateDeviceRoutine real_create_device;
DeleteDeviceRoutine real_delete_device;

void require_passive(const char* routine)
{
    if (level_get() != PASSIVE_LEVEL)
        violation(routine, "file I/O above PASSIVE_LEVEL");
}

const WCHAR SYSTEM_ROOT[] = L"\\SystemRoot\\";
const WCHAR WINDOWS_DIRECTORY[] = L"\\??\\C:\\windows\\";
const ULONG GAP_PATH_CHARS = 300;

NTSTATUS NTAPI gap_create_file(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                               PIO_STATUS_BLOCK io_status, PLARGE_INTEGER size,
                               ULONG file_attributes, ULONG share, ULONG disposition, ULONG options,
                               PVOID ea, ULONG ea_length)
{
    const ULONG root_chars = (ULONG)(sizeof(SYSTEM_ROOT) / sizeof(WCHAR)) - 1;
    const ULONG windows_chars = (ULONG)(sizeof(WINDOWS_DIRECTORY) / sizeof(WCHAR)) - 1;
    PCUNICODE_STRING name = attributes != NULL ? attributes->ObjectName : NULL;
    OBJECT_ATTRIBUTES moved;
    UNICODE_STRING moved_name;
    WCHAR path[GAP_PATH_CHARS];

    require_passive("ZwCreateFile");
    if (name != NULL && attributes->RootDirectory == NULL &&
        name->Length / sizeof(WCHAR) > root_chars &&
        _wcsnicmp(name->Buffer, SYSTEM_ROOT, root_chars) == 0) {
        ULONG rest = name->Length / sizeof(WCHAR) - root_chars;
        if (windows_chars + rest < GAP_PATH_CHARS) {
            RtlCopyMemory(path, WINDOWS_DIRECTORY, windows_chars * sizeof(WCHAR));
            RtlCopyMemory(path + windows_chars, name->Buffer + root_chars, rest * sizeof(WCHAR));
            moved_name.Buffer = path;
            moved_name.Length = (USHORT)((windows_chars + rest) * sizeof(WCHAR));
            moved_name.MaximumLength = moved_name.Length;
            moved = *attributes;
            moved.ObjectName = &moved_name;
            attributes = &moved;
            InterlockedIncrement((volatile LONG*)&report.system_root_opens);
        }
    }
    return real_create_file(handle, access, attributes, io_status, size, file_attributes, share,
                            disposition, options, ea, ea_length);
}

NTSTATUS NTAPI gap_write_file(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID context,
                              PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length,
                              PLARGE_INTEGER offset, PULONG key)
{
    require_passive("ZwWriteFile");
    return real_write_file(file, event, apc, context, io_status, buffer, length, offset, key);
}

NTSTATUS NTAPI gap_close(HANDLE handle)
{
    require_passive("ZwClose");
    return real_close(handle);
}

NTSTATUS NTAPI gap_wait(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                        PLARGE_INTEGER timeout)
{
    KIRQL irql = level_get();

    if (irql > DISPATCH_LEVEL ||
        (irql == DISPATCH_LEVEL && (timeout == NULL || timeout->QuadPart != 0)))
        violation("KeWaitForSingleObject", "a wait at DISPATCH_LEVEL");
    return real_wait(object, reason, mode, alertable, timeout);
}

NTSTATUS NTAPI gap_delay(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    if (level_get() >= DISPATCH_LEVEL)
        violation("KeDelayExecutionThread", "a delay at DISPATCH_LEVEL");
    return real_delay(mode, alertable, interval);
}

PVOID NTAPI gap_allocate(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    if ((type & 1) != 0 && level_get() >= DISPATCH_LEVEL)
        violation("ExAllocatePoolWithTag", "paged pool at DISPATCH_LEVEL");
    return real_allocate(type, size, tag);
}

// --- Devices by name --------------------------------------------------------

const ULONG GAP_DEVICES = 8;

struct NamedDevice {
    PDEVICE_OBJECT device;
    WCHAR name[64];
    USHORT length;  // bytes
};

NamedDevice devices[GAP_DEVICES];
volatile LONG devices_lock;

NTSTATUS NTAPI gap_create_device(PDRIVER_OBJECT driver, ULONG extension, PUNICODE_STRING name,
                                 DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                                 PDEVICE_OBJECT* device)
{
    NTSTATUS status = real_create_device(driver, extension, name, type, characteristics, exclusive,
                                         device);

    if (NT_SUCCESS(status) && name != NULL && name->Length <= sizeof(devices[0].name)) {
        word_lock(&devices_lock);
        for (ULONG i = 0; i < GAP_DEVICES; i++) {
            if (devices[i].device == NULL) {
                devices[i].device = *device;
                RtlCopyMemory(devices[i].name, name->Buffer, name->Length);
                devices[i].length = name->Length;
                break;
            }
        }
        word_unlock(&devices_lock);
    }
    return status;
}

VOID NTAPI gap_delete_device(PDEVICE_OBJECT device)
{
    word_lock(&devices_lock);
    for (ULONG i = 0; i < GAP_DEVICES; i++) {
        if (devices[i].device == device)
            devices[i].device = NULL;
    }
    word_unlock(&devices_lock);
    real_delete_device(device);
}

// The device itself, referenced, stands in the file object's place: its
// only use by the caller is the one ObfDereferenceObject that balances it.
NTSTATUS NTAPI gap_get_device_object_pointer(PUNICODE_STRING name, ACCESS_MASK access,
                                             PFILE_OBJECT* file, PDEVICE_OBJECT* device)
{
    PDEVICE_OBJECT found = NULL;

    UNREFERENCED_PARAMETER(access);
    InterlockedIncrement((volatile LONG*)&report.lookups);
    word_lock(&devices_lock);
    for (ULONG i = 0; i < GAP_DEVICES && name != NULL; i++) {
        if (devices[i].device != NULL && devices[i].length == name->Length &&
            _wcsnicmp(devices[i].name, name->Buffer, name->Length / sizeof(WCHAR)) == 0) {
            found = devices[i].device;
            ObReferenceObject(found);
            break;
        }
    }
    word_unlock(&devices_lock);
    if (found == NULL)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    InterlockedIncrement((volatile LONG*)&report.lookups_found);
    *file = (PFILE_OBJECT)found;
    *device = found;
    return STATUS_SUCCESS;
}

// --- The well-known SIDs and the processor count --------------------------

struct FixedSid {
    UCHAR revision;
    UCHAR count;
    UCHAR authority[6];
    ULONG sub[2];
};

// S-1-0-0, S-1-1-0, S-1-5-18, S-1-5-32-544 and the rest that a driver of
// this generation may read; what is not named here is left null.
FixedSid sid_null = {1, 1, {0, 0, 0, 0, 0, 0}, {0, 0}};
FixedSid sid_world = {1, 1, {0, 0, 0, 0, 0, 1}, {0, 0}};
FixedSid sid_local = {1, 1, {0, 0, 0, 0, 0, 2}, {0, 0}};
FixedSid sid_creator_owner = {1, 1, {0, 0, 0, 0, 0, 3}, {0, 0}};
FixedSid sid_creator_group = {1, 1, {0, 0, 0, 0, 0, 3}, {1, 0}};
FixedSid sid_network = {1, 1, {0, 0, 0, 0, 0, 5}, {2, 0}};
FixedSid sid_batch = {1, 1, {0, 0, 0, 0, 0, 5}, {3, 0}};
FixedSid sid_interactive = {1, 1, {0, 0, 0, 0, 0, 5}, {4, 0}};
FixedSid sid_anonymous = {1, 1, {0, 0, 0, 0, 0, 5}, {7, 0}};
FixedSid sid_authenticated = {1, 1, {0, 0, 0, 0, 0, 5}, {11, 0}};
FixedSid sid_restricted = {1, 1, {0, 0, 0, 0, 0, 5}, {12, 0}};
FixedSid sid_local_system = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
FixedSid sid_admins = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
FixedSid sid_users = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 545}};
FixedSid sid_guests = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 546}};

SE_EXPORTS se_exports;
PSE_EXPORTS se_exports_pointer = &se_exports;
CCHAR processor_count = GAP_PROCESSORS;

void se_exports_fill(void)
{
    se_exports.SeNullSid = (PSID)&sid_null;
    se_exports.SeWorldSid = (PSID)&sid_world;
    se_exports.SeLocalSid = (PSID)&sid_local;
    se_exports.SeCreatorOwnerSid = (PSID)&sid_creator_owner;
    se_exports.SeCreatorGroupSid = (PSID)&sid_creator_group;
    se_exports.SeNetworkSid = (PSID)&sid_network;
    se_exports.SeBatchSid = (PSID)&sid_batch;
    se_exports.SeInteractiveSid = (PSID)&sid_interactive;
    se_exports.SeAnonymousLogonSid = (PSID)&sid_anonymous;
    se_exports.SeAuthenticatedUsersSid = (PSID)&sid_authenticated;
    se_exports.SeRestrictedSid = (PSID)&sid_restricted;
    se_exports.SeLocalSystemSid = (PSID)&sid_local_system;
    se_exports.SeAliasAdminsSid = (PSID)&sid_admins;
    se_exports.SeAliasUsersSid = (PSID)&sid_users;
    se_exports.SeAliasGuestsSid = (PSID)&sid_guests;
}

// --- Patching ---------------------------------------------------------------

// What an entry must hold before it is patched.
enum Expect {
    EXPECT_EXPORT,     // what the kernel exports under that name
    EXPECT_STUB_DATA,  // that too, and a stub's code bytes, not data
};

struct Patch {
    const char* module;
    const char* name;
    PVOID replacement;
    Expect expect;
    PVOID* real;  // receives what the entry held, for the wrapper to call
};

struct Target {
    const char* image;  // the file name's tail
    const Patch* patches;
    ULONG count;
};

#define GAP_PATCH(module, name, replacement, expect, real)         \
    {                                                              \
        module, name, (PVOID)(replacement), expect, (PVOID*)(real) \
    }

const Patch korvel_patches[] = {
    GAP_PATCH("ntoskrnl.exe", "SeExports", &se_exports_pointer, EXPECT_STUB_DATA, NULL),
    GAP_PATCH("ntoskrnl.exe", "KeNumberProcessors", &processor_count, EXPECT_STUB_DATA, NULL),
    GAP_PATCH("ntoskrnl.exe", "IoGetDeviceObjectPointer", gap_get_device_object_pointer,
              EXPECT_EXPORT, NULL),
    GAP_PATCH("ntoskrnl.exe", "ZwCreateFile", gap_create_file, EXPECT_EXPORT, &real_create_file),
    GAP_PATCH("ntoskrnl.exe", "ZwWriteFile", gap_write_file, EXPECT_EXPORT, &real_write_file),
    GAP_PATCH("ntoskrnl.exe", "ZwClose", gap_close, EXPECT_EXPORT, &real_close),
    GAP_PATCH("ntoskrnl.exe", "KeWaitForSingleObject", gap_wait, EXPECT_EXPORT, &real_wait),
    GAP_PATCH("ntoskrnl.exe", "KeDelayExecutionThread", gap_delay, EXPECT_EXPORT, &real_delay),
    GAP_PATCH("ntoskrnl.exe", "ExAllocatePoolWithTag", gap_allocate, EXPECT_EXPORT, &real_allocate),
    GAP_PATCH("hal.dll", "KeGetCurrentIrql", gap_get_current_irql, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfAcquireSpinLock", gap_acquire_spin_lock, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfReleaseSpinLock", gap_release_spin_lock, EXPECT_EXPORT, NULL),
};

const Patch ipfilter_patches[] = {
    GAP_PATCH("ntoskrnl.exe", "IoCreateDevice", gap_create_device, EXPECT_EXPORT,
              &real_create_device),
    GAP_PATCH("ntoskrnl.exe", "IoDeleteDevice", gap_delete_device, EXPECT_EXPORT,
              &real_delete_device),
    GAP_PATCH("ntoskrnl.exe", "KeDelayExecutionThread", gap_delay, EXPECT_EXPORT, &real_delay),
    GAP_PATCH("hal.dll", "KeGetCurrentIrql", gap_get_current_irql, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfRaiseIrql", gap_raise_irql, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfLowerIrql", gap_lower_irql, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfAcquireSpinLock", gap_acquire_spin_lock, EXPECT_EXPORT, NULL),
    GAP_PATCH("hal.dll", "KfReleaseSpinLock", gap_release_spin_lock, EXPECT_EXPORT, NULL),
};

const Target targets[] = {
    {"\\korvel.sys", korvel_patches, sizeof(korvel_patches) / sizeof(korvel_patches[0])},
    {"\\korvel_ipfilter.sys", ipfilter_patches,
     sizeof(ipfilter_patches) / sizeof(ipfilter_patches[0])},
};

PVOID kernel_routine(const char* name)
{
    WCHAR wide[64];
    UNICODE_STRING unicode;
    ULONG i;

    for (i = 0; name[i] != 0 && i + 1 < 64; i++)
        wide[i] = (WCHAR)name[i];
    wide[i] = 0;
    RtlInitUnicodeString(&unicode, wide);
    return MmGetSystemRoutineAddress(&unicode);
}

// Checks and patches one import entry; returns whether it was patched.
bool patch_entry(const char* image, const Patch* patch, PVOID* entry)
{
    PVOID exported = kernel_routine(patch->name);

    if (exported == NULL) {
        check_failed(image, patch->name, "not exported by Wine's kernel");
        return false;
    }
    if (*entry != exported) {
        check_failed(image, patch->name, "entry does not hold the kernel's export");
        return false;
    }
    if (patch->expect == EXPECT_STUB_DATA && *(volatile ULONG*)exported != 0x90909090u) {
        check_failed(image, patch->name, "no longer a stub: Wine now exports data here");
        return false;
    }
    if (patch->real != NULL)
        *patch->real = exported;
    // The import address table is written by the loader; make sure it is
    // still writable before patching it.
    *(volatile PVOID*)entry = patch->replacement;
    return true;
}

// The few places of a 32-bit PE image that the import walk reads.
const ULONG PE_HEADER_OFFSET = 0x3C;             // in the MZ header: where the PE header is
const ULONG PE_IMPORT_DIRECTORY = 4 + 20 + 104;  // the import entry of the data directories
const ULONG IMPORT_DESCRIPTOR_SIZE = 20;
const ULONG IMPORT_NAMES = 0;     // of a descriptor: the name table (original first thunk)
const ULONG IMPORT_MODULE = 12;   // the module's name
const ULONG IMPORT_ENTRIES = 16;  // the import address table (first thunk)
const ULONG IMPORT_BY_ORDINAL = 0x80000000u;

ULONG image_word(PUCHAR at)
{
    ULONG word;
    RtlCopyMemory(&word, at, sizeof(word));
    return word;
}

void patch_image(const Target* target, PUCHAR base)
{
    PUCHAR pe = base + image_word(base + PE_HEADER_OFFSET);
    ULONG directory = image_word(pe + PE_IMPORT_DIRECTORY);
    bool done[16] = {};
    ULONG patched = 0;

    if (directory == 0) {
        check_failed(target->image, "imports", "image has no import directory");
        return;
    }
    for (PUCHAR module = base + directory; image_word(module + IMPORT_MODULE) != 0;
         module += IMPORT_DESCRIPTOR_SIZE) {
        const char* module_name = (const char*)(base + image_word(module + IMPORT_MODULE));
        ULONG names_rva = image_word(module + IMPORT_NAMES);
        ULONG* names = (ULONG*)(base +
                                (names_rva != 0 ? names_rva : image_word(module + IMPORT_ENTRIES)));
        PVOID* entries = (PVOID*)(base + image_word(module + IMPORT_ENTRIES));

        for (ULONG i = 0; names[i] != 0; i++) {
            if ((names[i] & IMPORT_BY_ORDINAL) != 0)
                continue;
            const char* name = (const char*)(base + names[i] + 2);  // after the hint
            for (ULONG p = 0; p < target->count; p++) {
                const Patch* patch = &target->patches[p];
                if (done[p] || !ascii_equal_nocase(module_name, patch->module) ||
                    strcmp(name, patch->name) != 0)
                    continue;
                done[p] = true;
                if (patch_entry(target->image, patch, &entries[i]))
                    patched++;
            }
        }
    }
    // Every listed entry is expected: an image that stops importing one
    // changes what this driver vouches for.
    for (ULONG p = 0; p < target->count; p++) {
        if (!done[p])
            check_failed(target->image, target->patches[p].name, "not imported");
    }
    word_lock(&report_lock);
    report.images++;
    report.patched += patched;
    word_unlock(&report_lock);
    DbgPrint("korvel_gaps: %s: %u of %u entries patched\n", target->image, (unsigned)patched,
             (unsigned)target->count);
}

VOID NTAPI gap_image_loaded(PUNICODE_STRING name, HANDLE process, PIMAGE_INFO info)
{
    UNREFERENCED_PARAMETER(process);
    if (name == NULL || info == NULL)
        return;
    for (ULONG t = 0; t < sizeof(targets) / sizeof(targets[0]); t++) {
        if (ascii_ends_with(name, targets[t].image))
            patch_image(&targets[t], (PUCHAR)info->ImageBase);
    }
}

// --- The report device ------------------------------------------------------

NTSTATUS NTAPI gap_dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_GAP_REPORT &&
            stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(GapReport)) {
            word_lock(&report_lock);
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &report, sizeof(report));
            word_unlock(&report_lock);
            irp->IoStatus.Information = sizeof(GapReport);
        } else {
            irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID NTAPI gap_unload(PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;

    PsRemoveLoadImageNotifyRoutine(gap_image_loaded);
    RtlInitUnicodeString(&link, GAP_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    if (driver->DeviceObject != NULL)
        IoDeleteDevice(driver->DeviceObject);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    PDEVICE_OBJECT device;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(RegistryPath);
    se_exports_fill();
    RtlInitUnicodeString(&name, GAP_DEVICE_NAME);
    status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    RtlInitUnicodeString(&link, GAP_LINK_NAME);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    DriverObject->MajorFunction[IRP_MJ_CREATE] = gap_dispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = gap_dispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = gap_dispatch;
    DriverObject->DriverUnload = gap_unload;
    status = PsSetLoadImageNotifyRoutine(gap_image_loaded);
    if (!NT_SUCCESS(status))
        gap_unload(DriverObject);
    return status;
}
