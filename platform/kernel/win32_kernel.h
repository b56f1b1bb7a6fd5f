// win32_kernel.h: the kernel as the driver sees it on 32-bit Windows.
//
// The toolchain's own kernel headers declare the real thing; this header
// picks the kernel generation, includes them, and smooths the few places
// where they do not hold up in C++ or leave out what the host header offers.
// Nothing is declared here that the installed headers already declare.
#pragma once

#if !defined(__i386__)
#error "korvel.sys is built for 32-bit x86 only"
#endif

// The XP headers describe what 2000 exports for the calls the driver makes;
// the 2000 headers hand an ntddk driver KeNumberProcessors as the pointer
// that WDM drivers of that time saw, while both kernels export the byte.
// windows/check-imports.sh keeps out what only later kernels export.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x05010000
#endif
// wdm.h tests this name in one place where sdkddkver.h only spells it
// NTDDI_VISTA; left undefined it would count as 0 and pull in a Vista type.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif

// wdm.h defines these two itself; the compiler's intrin-impl.h, which wdm.h
// pulls in first, would define them again with other types.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// KeGetCurrentProcessorNumber reads the processor's number at fs:0x51
// through a pointer made from that small constant, which GCC takes for an
// access near a null pointer wherever the inline routine lands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <ntifs.h>
#include <pfhook.h>
#pragma GCC diagnostic pop

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// A C library header seen before this one sets its own default generation.
#if _WIN32_WINNT != 0x0501 || NTDDI_VERSION != 0x05010000
#error "build with -D_WIN32_WINNT=0x0501 -DNTDDI_VERSION=0x05010000"
#endif

static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 4, "32-bit target");

// A wide-string literal of NT's 16-bit characters, on either build.
#define NT_WIDE(s) L##s

typedef const void* PCVOID;

#define IoGetFunctionCodeMethod(code) ((code)&3)
#define IoGetFunctionCodeAccess(code) (((code) >> 14) & 3)

extern "C" {

// Exported by ntoskrnl.exe; the toolchain's ntifs.h has only the file type.
extern NTSYSAPI POBJECT_TYPE* IoDeviceObjectType;

// The kernel's C runtime, exported by ntoskrnl.exe. The headers leave the
// counted routines to the user-mode stdio.h, which a driver does not include.
// Their results follow the kernel: on overflow a negative count and no
// terminator; _snwprintf's %s takes a wide string.
int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...);
int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
int __cdecl sprintf(char* buffer, const char* format, ...);

}  // extern "C"

// The 2000/XP kernels export no 64-bit interlocked calls. On i586 and later
// these are lock cmpxchg8b, inline; the sums wrap as unsigned.
static __inline__ LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination,
                                                        LONGLONG Exchange, LONGLONG Comparand)
{
    return __sync_val_compare_and_swap(Destination, Comparand, Exchange);
}

static __inline__ LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value)
{
    LONGLONG old = *Addend;

    for (;;) {
        LONGLONG sum = (LONGLONG)((ULONGLONG)old + (ULONGLONG)Value);
        LONGLONG seen = __sync_val_compare_and_swap(Addend, old, sum);

        if (seen == old)
            return old;
        old = seen;
    }
}

static __inline__ LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value)
{
    LONGLONG old = *Target;

    for (;;) {
        LONGLONG seen = __sync_val_compare_and_swap(Target, old, Value);

        if (seen == old)
            return old;
        old = seen;
    }
}
