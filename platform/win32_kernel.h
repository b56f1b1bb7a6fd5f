// win32_kernel.h: the kernel as the driver sees it on 32-bit Windows.
//
// The toolchain's own kernel headers declare the real thing; this header
// picks the kernel generation, includes them, and smooths the few places
// where they do not hold up in C++ or leave out what the kernel exports.
// Nothing of the kernel is declared here that the installed headers declare.
#pragma once

#if !defined(_X86_) || defined(_WIN64)
#error "korvel.sys is built for 32-bit x86 only"
#endif

// The XP headers describe what 2000 exports for the calls the driver makes;
// the 2000 headers hand an ntddk driver KeNumberProcessors as the pointer
// that WDM drivers of that time saw, while both kernels export the byte.
// The import check keeps newer calls out, whatever the headers declare.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0501
#endif
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x05010000
#endif
// wdm.h tests this name in one place, where sdkddkver.h only spells it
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

// A wide-string literal of NT's 16-bit characters, on either build.
#define NT_WIDE(s) L##s

static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits");
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 4, "32-bit target");

// The kernel's C runtime, exported by ntoskrnl.exe. The headers leave the
// counted routines to the user-mode stdio.h, which a driver does not include.
// Their results follow the kernel: on overflow a negative count and no
// terminator; _snwprintf's %s takes a wide string.
extern "C" {
int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...);
int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
int __cdecl sprintf(char* buffer, const char* format, ...);
}
