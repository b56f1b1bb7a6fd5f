// log.h: the log service.
//
// Messages become numbered, time-stamped lines in one text file per local
// day under \SystemRoot\security\logs. Callers at PASSIVE_LEVEL write their
// own lines under file_lock; callers above it go through a 100-slot ring
// that the writer thread empties.
#pragma once

#include "platform/kernel/kernel.h"

// A local calendar time. No day of the week.
struct TimeFields {
    USHORT year;
    USHORT month;
    USHORT day;
    USHORT hour;
    USHORT minute;
    USHORT second;
    USHORT millisecond;
};

#define LOG_MESSAGE_CHARS   256
#define LOG_LINE_CHARS      294
#define LOG_SLOT_TEXT_CHARS 128
#define LOG_QUEUE_SLOTS     100

// "Lrok" in memory.
#define LOG_POOL_TAG 0x6B6F724Cu

struct LogSlot {
    char text[LOG_SLOT_TEXT_CHARS];
    TimeFields fields;
    ULONG skipped;
};

// --- Calendar (any IRQL, no state) ----------------------------------------
// The last tick of 9999-12-31, in 100-ns ticks since 1601-01-01 00:00:00:
// the latest time that a four-digit year, and so the log, can show.
#define LOG_LAST_TICK 2650467743999999999LL

// Domain: 0 to LOG_LAST_TICK, which give the years 1601 to 9999. A negative
// count gives 1601-01-01 00:00:00.000 and a later one 9999-12-31
// 23:59:59.999, so any count yields fields of those years.
void time_to_fields(LARGE_INTEGER ticks, TimeFields* fields);
int is_leap_year(LONG year);

// --- Day file (PASSIVE_LEVEL; takes file_lock) -----------------------------
void log_write_line(const TimeFields* fields, const char* text);

// --- Entry, queue and writer -----------------------------------------------
// Any IRQL up to DISPATCH_LEVEL; never fails, never waits above PASSIVE_LEVEL.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_message_v(const char* format, va_list args);

// PASSIVE_LEVEL, once at driver entry before anything is logged.
NTSTATUS log_start(void);
// PASSIVE_LEVEL; safe to call twice.
void log_stop(void);
// The writer thread's routine.
VOID NTAPI log_worker(PVOID context);
