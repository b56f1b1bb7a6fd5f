// log.h: the log service.
//
// Messages become numbered, time-stamped lines in one text file per local
// day under \SystemRoot\security\logs. Callers at PASSIVE_LEVEL write their
// own lines; callers above it go through a ring that a writer thread
// empties.
#pragma once

#include "platform/kernel/kernel.h"

// Any IRQL up to DISPATCH_LEVEL; never fails, never waits above
// PASSIVE_LEVEL. The service ends the line itself: callers pass no line end.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// PASSIVE_LEVEL, once at driver entry before anything is logged. The
// driver runs on without a queue when it fails.
NTSTATUS log_start(void);
// PASSIVE_LEVEL; safe to call twice. Lines still queued are discarded.
void log_stop(void);

// Whether the writer has taken every queued line: TRUE also when there is
// no queue. Any IRQL up to DISPATCH_LEVEL; for the machine that hosts the
// driver, which lets the writer catch up before a stop.
BOOLEAN log_queue_empty(void);
