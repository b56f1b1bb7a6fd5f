// log_internal.h: the log service's state, shared by its sources and its
// tests.
//
// Everything here lives in static storage, zero at load, with no
// constructors: the locks and the event are set up by log_start.
#pragma once

#include "log/log.h"

// Indexed by is_leap_year().
extern const USHORT DAYS_IN_YEAR[2];
extern const UCHAR DAYS_IN_MONTH[2][12];

// --- Day file ----------------------------------------------------------------
// file_lock guards log_file, last_fields and the file itself, and the reset
// of line_sequence at a change of day.
extern HANDLE log_file;
extern KMUTEX file_lock;
extern TimeFields last_fields;
// Advanced with InterlockedIncrement, outside any lock.
extern volatile ULONG line_sequence;

// Writes the end marker into the open day file, if any, and closes it.
// PASSIVE_LEVEL; takes file_lock.
void log_end_file(void);

// --- Queue and writer ----------------------------------------------------------
// queue_lock guards log_queue (whether it exists, and its slots), queue_write
// and queue_read. It never nests with file_lock.
extern LogSlot* log_queue;
extern KSPIN_LOCK queue_lock;
extern ULONG queue_write;
extern ULONG queue_read;
extern KEVENT work_event;
// Set once by log_stop, read by the writer after each wake-up; accessed
// with interlocked operations since the writer may wake for an earlier
// signal while log_stop stores it.
extern volatile LONG stop_flag;
extern HANDLE worker_thread;
// Serialises log_stop: stop requests may come on several control threads at
// once, and the writer must be waited for, its handle closed and the queue
// freed behind it exactly once. Taken before file_lock and queue_lock.
extern KMUTEX stop_lock;
