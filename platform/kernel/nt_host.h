// nt_host.h: the kernel as the driver sees it, on the Linux host.
//
// Written from what the driver calls: NT's names, argument lists, status
// values and record shapes. The host is 64-bit, so every width is spelled
// out: ULONG is 32 bits and WCHAR is 16 bits, as on NT, whatever the host's
// long and wchar_t are. Only freestanding C headers are used here, so driver
// sources compiled against this header cannot reach the C++ library.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Basic types

#define NTAPI
#define FASTCALL
#define IN
#define OUT
#define OPTIONAL
#define VOID void

typedef void* PVOID;
typedef const void* PCVOID;
typedef uint8_t UCHAR, *PUCHAR;
typedef char CHAR, *PCHAR;
typedef const char* PCSTR;
typedef int8_t CCHAR;
typedef uint16_t USHORT, *PUSHORT;
typedef int16_t SHORT;
typedef uint32_t ULONG, *PULONG;
typedef int32_t LONG, *PLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef UCHAR BOOLEAN, *PBOOLEAN;
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t* PCWSTR;
typedef PVOID HANDLE, *PHANDLE;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL, *PKIRQL;

#define TRUE  1
#define FALSE 0

// A wide-string literal of NT's 16-bit characters, on either build.
#define NT_WIDE(s) u##s

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// ---------------------------------------------------------------------------
// Status values

#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

#define STATUS_SUCCESS                ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0                 ((NTSTATUS)0x00000000L)
#define STATUS_ALERTED                ((NTSTATUS)0x00000101L)
#define STATUS_TIMEOUT                ((NTSTATUS)0x00000102L)
#define STATUS_PENDING                ((NTSTATUS)0x00000103L)
#define STATUS_UNSUCCESSFUL           ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED        ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_HANDLE         ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER      ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_FILE           ((NTSTATUS)0xC000000FL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_ACCESS_DENIED          ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL       ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH   ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID    ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND  ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION  ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_INVALID    ((NTSTATUS)0xC0000039L)
#define STATUS_OBJECT_PATH_NOT_FOUND  ((NTSTATUS)0xC000003AL)
#define STATUS_OBJECT_PATH_SYNTAX_BAD ((NTSTATUS)0xC000003BL)
#define STATUS_SHARING_VIOLATION      ((NTSTATUS)0xC0000043L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_FILE_IS_A_DIRECTORY    ((NTSTATUS)0xC00000BAL)
#define STATUS_NOT_SUPPORTED          ((NTSTATUS)0xC00000BBL)
#define STATUS_MUTANT_NOT_OWNED       ((NTSTATUS)0xC0000046L)
#define STATUS_NOT_A_DIRECTORY        ((NTSTATUS)0xC0000103L)

// ---------------------------------------------------------------------------
// Interrupt levels and processors

#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2

extern "C" KIRQL KeGetCurrentIrql(void);
extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
#define KeRaiseIrql(a, b) (*(b) = KfRaiseIrql(a))
#define KeLowerIrql(a)    KfLowerIrql(a)
// The stand-in's verifier behind IRQL_AT_MOST: stops the process when the
// caller runs above level. Not an NT call.
void platform_require_irql_at_most(KIRQL level, const char* routine);

// The emulated processors. A thread at DISPATCH_LEVEL owns the processor it
// runs on until it lowers its level below DISPATCH_LEVEL.
extern "C" CCHAR KeNumberProcessors;
extern "C" ULONG KeGetCurrentProcessorNumber(void);

// Relaxes the processor in a spin loop.
extern "C" VOID YieldProcessor(void);

// ---------------------------------------------------------------------------
// Spin locks

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

extern "C" VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);

// ---------------------------------------------------------------------------
// Dispatcher objects: events, mutexes, waits

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _KPROCESSOR_MODE_ENUM { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE_ENUM;
typedef CCHAR KPROCESSOR_MODE;

// Type, then the signal state; the stand-in keeps its bookkeeping in the
// remaining words. Objects are plain storage: zero-filled static instances
// need no constructor and are set up by their KeInitialize call.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    PVOID WaitListHead[2];
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    PVOID MutantListEntry[2];
    PVOID OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
extern "C" LONG KeResetEvent(PRKEVENT Event);
extern "C" VOID KeClearEvent(PRKEVENT Event);
extern "C" LONG KeReadStateEvent(PRKEVENT Event);

extern "C" VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);

// Waits on an event or a mutex. A null Timeout waits for ever; a negative one
// is relative, in 100-ns units; zero only tests the object.
extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                          KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                          PLARGE_INTEGER Timeout);

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                           PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------
// Interlocked operations

extern "C" LONG FASTCALL InterlockedIncrement(LONG volatile* Addend);
extern "C" LONG FASTCALL InterlockedDecrement(LONG volatile* Addend);
extern "C" LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value);
extern "C" LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                                    LONG Comparand);
extern "C" LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value);
extern "C" LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value);
extern "C" LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange,
                                                 LONGLONG Comparand);

// ---------------------------------------------------------------------------
// Object attributes, names, status blocks

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

extern "C" VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

#define OBJ_INHERIT          0x00000002L
#define OBJ_PERMANENT        0x00000010L
#define OBJ_EXCLUSIVE        0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF           0x00000080L
#define OBJ_KERNEL_HANDLE    0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// ---------------------------------------------------------------------------
// Access rights

#define DELETE                   0x00010000L
#define READ_CONTROL             0x00020000L
#define WRITE_DAC                0x00040000L
#define WRITE_OWNER              0x00080000L
#define SYNCHRONIZE              0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL      0x001F0000L
#define GENERIC_READ             0x80000000L
#define GENERIC_WRITE            0x40000000L
#define GENERIC_EXECUTE          0x20000000L
#define GENERIC_ALL              0x10000000L
#define MAXIMUM_ALLOWED          0x02000000L
#define THREAD_ALL_ACCESS        (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3FF)

// ---------------------------------------------------------------------------
// System threads

typedef VOID (*PKSTART_ROUTINE)(PVOID StartContext);

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                         PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext);
extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

extern "C" NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
extern "C" NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------
// System time: 100-ns ticks since 1601-01-01 UTC

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
extern "C" VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);

// ---------------------------------------------------------------------------
// Pool

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
extern "C" VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------
// Files

#define FILE_READ_DATA        0x0001
#define FILE_WRITE_DATA       0x0002
#define FILE_APPEND_DATA      0x0004
#define FILE_READ_ATTRIBUTES  0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define FILE_SUPERSEDE    0x00000000
#define FILE_OPEN         0x00000001
#define FILE_CREATE       0x00000002
#define FILE_OPEN_IF      0x00000003
#define FILE_OVERWRITE    0x00000004
#define FILE_OVERWRITE_IF 0x00000005

#define FILE_DIRECTORY_FILE          0x00000001
#define FILE_WRITE_THROUGH           0x00000002
#define FILE_SYNCHRONOUS_IO_ALERT    0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE      0x00000040

extern "C" NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes,
                                 PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize,
                                 ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                                 ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
extern "C" NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);

// ---------------------------------------------------------------------------
// The kernel's C runtime. The counted routines follow the platform: on
// overflow they return a negative count and add no terminator, and when the
// output exactly fills the buffer they return the count without one.
// _snwprintf's %s takes a wide string. The others behave as the host's.

extern "C" int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
extern "C" int _snprintf(char* buffer, size_t count, const char* format, ...);
extern "C" int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
extern "C" int sprintf(char* buffer, const char* format, ...) noexcept;
extern "C" char* strncpy(char* dest, const char* src, size_t count) noexcept;
extern "C" size_t strlen(const char* s) noexcept;

#define RtlCopyMemory(d, s, n)  __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n)  __builtin_memmove((d), (s), (n))
#define RtlZeroMemory(d, n)     __builtin_memset((d), 0, (n))
#define RtlFillMemory(d, n, v)  __builtin_memset((d), (v), (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)

// ---------------------------------------------------------------------------
// The IP Filter Driver's filter hook

typedef enum _PF_FORWARD_ACTION {
    PF_FORWARD = 0,
    PF_DROP = 1,
    PF_PASS = 2,
    PF_ICMP_ON_DROP = 3
} PF_FORWARD_ACTION;

#define INVALID_PF_IF_INDEX 0xffffffffu

typedef ULONG IPAddr;

typedef PF_FORWARD_ACTION (*PacketFilterExtensionPtr)(
    unsigned char* PacketHeader, unsigned char* Packet, unsigned int PacketLength,
    unsigned int RecvInterfaceIndex, unsigned int SendInterfaceIndex, IPAddr RecvLinkNextHop,
    IPAddr SendLinkNextHop);

typedef struct _PF_SET_EXTENSION_HOOK_INFO {
    PacketFilterExtensionPtr ExtensionPointer;
} PF_SET_EXTENSION_HOOK_INFO, *PPF_SET_EXTENSION_HOOK_INFO;

#define FILE_DEVICE_NETWORK            0x00000012
#define IOCTL_PF_SET_EXTENSION_POINTER 0x00128058u
#define DD_IPFLTRDRVR_DEVICE_NAME      NT_WIDE("\\Device\\IPFILTERDRIVER")

// The I/O manager's part (devices, links, requests, security) is declared in
// nt_host_io.h, which this header pulls in once it exists.
#if __has_include("platform/kernel/nt_host_io.h")
#include "platform/kernel/nt_host_io.h"
#endif
