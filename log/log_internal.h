// log_internal.h: what the log service's sources share with each other and
// with its tests; other modules include log.h.
//
// Everything here lives in static storage, zero at load, with no
// constructors: the locks and the event are set up by log_start.
#pragma once

#include "log/calendar.h"
#include "log/log.h"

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

// --- Day file ----------------------------------------------------------------
// file_lock guards log_file, last_fields and the file itself, and the reset
// of line_sequence at a change of day.
// Declarations only: the definitions have constant initializers.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern HANDLE log_file;
extern KMUTEX file_lock;
extern TimeFields last_fields;
// Advanced with InterlockedIncrement, outside any lock.
extern volatile ULONG line_sequence;
// NOLINTEND(bugprone-dynamic-static-initializers)

// PASSIVE_LEVEL; takes file_lock.
void log_write_line(const TimeFields* fields, const char* text);
// Writes the end marker into the open day file, if any, and closes it.
// PASSIVE_LEVEL; takes file_lock.
void log_end_file(void);

// --- Entry, queue and writer ---------------------------------------------------
// As log_message. The queue's own state is file-local to log_queue.cpp.
void log_message_v(const char* format, va_list args);
// The writer thread's routine.
VOID NTAPI log_worker(PVOID context);

// The queue's state as the service left it, for tests. Any IRQL up to
// DISPATCH_LEVEL; waiting is read under queue_lock.
struct LogQueueState {
    BOOLEAN queue;    // log_queue exists
    BOOLEAN writer;   // worker_thread exists
    BOOLEAN stopped;  // stop_flag is set
    ULONG waiting;    // entries from queue_read up to queue_write
};
LogQueueState log_queue_state(void);
// Back to what a fresh image holds at load, for a harness that loads the
// driver again in one process: stop_flag, line_sequence and last_fields 0.
void log_reset_image(void);
