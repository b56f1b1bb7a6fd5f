// wine_test.h: what the Wine tier's test drivers and its probe share: the
// names of the two test devices, their control codes and their records.
// Included by kernel code (after the kernel headers) and by the user-mode
// probe (after windows.h); plain records of 32-bit fields only.
#pragma once

// The processor count the gap driver reports for KeNumberProcessors, and the
// number of threads it lets run at DISPATCH_LEVEL at once.
#define GAP_PROCESSORS 4

#define GAP_DEVICE_NAME L"\\Device\\korvel_gaps"
#define GAP_LINK_NAME   L"\\DosDevices\\korvel_gaps"
#define GAP_TEXT_LENGTH 96

// 0x8000 and up: a vendor's own device type; buffered, any access.
#define WINE_TEST_CODE(function) ((0x8000u << 16) | ((function) << 2))
#define IOCTL_GAP_REPORT         WINE_TEST_CODE(0x900)
#define IOCTL_STANDIN_SEND       WINE_TEST_CODE(0x910)
#define IOCTL_STANDIN_STORM      WINE_TEST_CODE(0x911)
#define IOCTL_STANDIN_STORM_END  WINE_TEST_CODE(0x912)
#define IOCTL_STANDIN_STATE      WINE_TEST_CODE(0x913)

struct GapReport {
    ULONG images;             // images patched
    ULONG patched;            // entries patched in them
    ULONG check_failures;     // entries that did not hold what was expected
    ULONG violations;         // IRQL misuse, file I/O above PASSIVE_LEVEL
    ULONG highest_irql;       // the highest level any thread reached
    ULONG system_root_opens;  // \SystemRoot\ names opened under C:\windows
    ULONG lookups;            // IoGetDeviceObjectPointer calls
    ULONG lookups_found;      // of them, those that found the device
    char first_failure[GAP_TEXT_LENGTH];
    char first_violation[GAP_TEXT_LENGTH];
};

// The stand-in IP Filter Driver's own link, to its one device.
#define STANDIN_LINK_NAME  L"\\DosDevices\\korvel_ipfilter"
#define STANDIN_PACKET_MAX 1500u

// Input of IOCTL_STANDIN_SEND, and of IOCTL_STANDIN_STORM with its counts:
// the packet's bytes, of which the first header_length go to the hook as the
// header and the rest as the bytes after it.
struct StandinPacket {
    ULONG recv_if;
    ULONG send_if;
    ULONG header_length;
    ULONG length;
    ULONG threads;  // storm only: kernel threads
    ULONG rounds;   // storm only: packets each thread sends
    unsigned char bytes[STANDIN_PACKET_MAX];
};

// Output of IOCTL_STANDIN_SEND and IOCTL_STANDIN_STORM_END.
struct StandinVerdicts {
    ULONG hook_calls;
    ULONG forwarded;  // by the hook
    ULONG dropped;
    ULONG unhooked;  // sent while no hook was installed, so forwarded
    ULONG highest_irql_in_hook;
    ULONG lowest_irql_in_hook;
};

// Output of IOCTL_STANDIN_STATE.
struct StandinState {
    ULONG hook_installed;
    ULONG installs;
    ULONG removals;
    ULONG refused_busy;   // an install while another hook was in place
    ULONG refused_user;   // the hook's code sent from user mode
    ULONG refused_other;  // wrong length
    ULONG waits;          // removals that waited for calls in progress
};
