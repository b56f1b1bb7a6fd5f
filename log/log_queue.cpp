// log_queue.cpp: log lines, the queue and the writer thread.
//
// Every message becomes one numbered, time-stamped line. A PASSIVE_LEVEL
// caller writes its own line; a caller above it may not wait or touch a
// file, so its line goes into a ring of LOG_QUEUE_SLOTS slots that the
// writer thread empties. A full ring drops its oldest entry and hands the
// drop count on to the newest, so the skip lines add up to what was lost.
#include "log/log_internal.h"

#define LOG_SKIP_LINE_CHARS 24

// queue_lock guards log_queue (whether it exists, and its slots), queue_write
// and queue_read. It never nests with file_lock.
static LogSlot* log_queue;
static KSPIN_LOCK queue_lock;
static ULONG queue_write;
static ULONG queue_read;
static KEVENT work_event;
// Set once by log_stop, read by the writer after each wake-up; accessed
// with interlocked operations since the writer may wake for an earlier
// signal while log_stop stores it.
static volatile LONG stop_flag;
static HANDLE worker_thread;
// Whether worker_thread names a running writer, for readers that hold none
// of the locks (a status query at any moment): the handle itself is only
// touched by log_start and by log_stop under stop_lock.
static volatile LONG writer_alive;
// Serialises log_stop: stop requests may come on several control threads at
// once, and the writer must be waited for, its handle closed and the queue
// freed behind it exactly once. Taken before file_lock and queue_lock.
static KMUTEX stop_lock;

// Any IRQL up to DISPATCH_LEVEL. Never blocks above PASSIVE_LEVEL: takes
// queue_lock for one slot copy. Kept out of line because, inlined, the
// compiler sees the longer line buffer and flags the intended cut.
__attribute__((noinline)) static void log_enqueue(const TimeFields* fields, const char* line)
{
    LogSlot slot;
    KIRQL old_irql;
    ULONG next;

    // At most 127 characters, zeros after them.
    strncpy(slot.text, line, LOG_SLOT_TEXT_CHARS - 1);
    slot.text[LOG_SLOT_TEXT_CHARS - 1] = 0;
    slot.fields = *fields;

    old_irql = KfAcquireSpinLock(&queue_lock);
    if (log_queue == NULL) {
        // Never started, failed to start, or stopped: the line is dropped.
        KfReleaseSpinLock(&queue_lock, old_irql);
        return;
    }
    next = (queue_write + 1) % LOG_QUEUE_SLOTS;
    if (next == queue_read) {
        // The oldest entry gives way; its own count travels with the new one.
        slot.skipped = log_queue[queue_read].skipped + 1;
        queue_read = (queue_read + 1) % LOG_QUEUE_SLOTS;
    } else {
        slot.skipped = 0;
    }
    log_queue[queue_write] = slot;
    queue_write = next;
    KfReleaseSpinLock(&queue_lock, old_irql);

    KeSetEvent(&work_event, 0, FALSE);
}

void log_message_v(const char* format, va_list args)
{
    char message[LOG_MESSAGE_CHARS];
    char line[LOG_LINE_CHARS];
    LARGE_INTEGER system_time;
    LARGE_INTEGER local_time;
    TimeFields fields;
    size_t length;
    ULONG number;

    IRQL_AT_MOST(DISPATCH_LEVEL);
    // On overflow the counted formatter leaves no terminator.
    _vsnprintf(message, LOG_MESSAGE_CHARS, format, args);
    message[LOG_MESSAGE_CHARS - 1] = 0;

    // The service ends every line itself.
    length = strlen(message);
    while (length > 0 && message[length - 1] == '\n')
        message[--length] = 0;

    KeQuerySystemTime(&system_time);
    ExSystemTimeToLocalTime(&system_time, &local_time);
    time_to_fields(local_time, &fields);

    number = (ULONG)InterlockedIncrement((LONG volatile*)&line_sequence);

    if (_snprintf(line, LOG_LINE_CHARS, "%010u %04d.%02d.%02d %02d:%02d:%02d.%03d\t%s\r\n",
                  (unsigned int)number, fields.year, fields.month, fields.day, fields.hour,
                  fields.minute, fields.second, fields.millisecond, message) < 0)
        line[LOG_LINE_CHARS - 1] = 0;

    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        log_write_line(&fields, line);
        return;
    }
    log_enqueue(&fields, line);
}

// The one entry of every message takes _vsnprintf's arguments, checked by
// the format attribute of its declaration.
void log_message(const char* format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list args;

    va_start(args, format);
    log_message_v(format, args);
    va_end(args);
}

// Takes the oldest entry into slot. FALSE when the queue is empty.
static BOOLEAN log_dequeue(LogSlot* slot)
{
    KIRQL old_irql;
    BOOLEAN taken = FALSE;

    old_irql = KfAcquireSpinLock(&queue_lock);
    if (queue_read != queue_write) {
        *slot = log_queue[queue_read];
        queue_read = (queue_read + 1) % LOG_QUEUE_SLOTS;
        taken = TRUE;
    }
    KfReleaseSpinLock(&queue_lock, old_irql);
    return taken;
}

// The writer thread. Signals that arrive while it writes
// collapse into one wake-up, so each wake-up empties the whole queue.
// stop_flag is looked at only right after a wait, so a stop discards what
// was queued after the writer last found the queue empty.
VOID NTAPI log_worker(PVOID context)
{
    LogSlot slot;
    char skip_line[LOG_SKIP_LINE_CHARS];

    IRQL_AT_MOST(PASSIVE_LEVEL);
    (void)context;
    for (;;) {
        KeWaitForSingleObject(&work_event, Executive, KernelMode, FALSE, NULL);
        if (InterlockedCompareExchange(&stop_flag, 0, 0) != 0)
            return;

        // Writes happen outside queue_lock: the two locks never nest.
        while (log_dequeue(&slot)) {
            if (slot.skipped != 0) {
                sprintf(skip_line, "SKIP\t%u\r\n", (unsigned int)slot.skipped);
                log_write_line(&slot.fields, skip_line);
            }
            log_write_line(&slot.fields, slot.text);
        }
    }
}

NTSTATUS log_start(void)
{
    NTSTATUS status;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    // First, so that PASSIVE_LEVEL callers can write whatever fails below.
    KeInitializeMutex(&file_lock, 0);
    KeInitializeSpinLock(&queue_lock);
    KeInitializeEvent(&work_event, SynchronizationEvent, FALSE);
    KeInitializeMutex(&stop_lock, 0);

    log_queue = (LogSlot*)ExAllocatePoolWithTag(NonPagedPool, LOG_QUEUE_SLOTS * sizeof(LogSlot),
                                                LOG_POOL_TAG);
    if (log_queue == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(log_queue, LOG_QUEUE_SLOTS * sizeof(LogSlot));
    queue_read = 0;
    queue_write = 0;
    log_file = NULL;
    // A load begins with the writer's stop unsignalled, as the zeroed image
    // of a fresh load has it; a host that loads the driver again in one
    // process would otherwise start a writer that ends at its first wake.
    InterlockedExchange(&stop_flag, 0);

    status = PsCreateSystemThread(&worker_thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, log_worker,
                                  NULL);
    if (status != STATUS_SUCCESS)
        goto free_queue;
    InterlockedExchange(&writer_alive, 1);
    return STATUS_SUCCESS;

free_queue:
    worker_thread = NULL;
    ExFreePool(log_queue);
    log_queue = NULL;
    return status;
}

// A second call finds no thread and no queue and only ends a
// file that a PASSIVE_LEVEL line opened again in between. Calls made at the
// same time take turns under stop_lock.
void log_stop(void)
{
    LogSlot* queue;
    KIRQL old_irql;

    IRQL_AT_MOST(PASSIVE_LEVEL);
    KeWaitForSingleObject(&stop_lock, Executive, KernelMode, FALSE, NULL);

    // Stored before the signal: the writer reads it after its wait returns.
    InterlockedExchange(&stop_flag, 1);
    KeSetEvent(&work_event, 0, FALSE);

    if (worker_thread != NULL) {
        InterlockedExchange(&writer_alive, 0);
        ZwWaitForSingleObject(worker_thread, FALSE, NULL);
        ZwClose(worker_thread);
        worker_thread = NULL;
    }

    // Entries still queued go unwritten, without a skip line. The queue is
    // detached under the lock and freed after it.
    old_irql = KfAcquireSpinLock(&queue_lock);
    queue = log_queue;
    log_queue = NULL;
    KfReleaseSpinLock(&queue_lock, old_irql);
    if (queue != NULL)
        ExFreePool(queue);

    log_end_file();
    KeReleaseMutex(&stop_lock, FALSE);
}

BOOLEAN log_queue_empty(void)
{
    LogQueueState state = log_queue_state();

    return !state.queue || state.waiting == 0;
}

LogQueueState log_queue_state(void)
{
    LogQueueState state;
    KIRQL old_irql;

    IRQL_AT_MOST(DISPATCH_LEVEL);
    old_irql = KfAcquireSpinLock(&queue_lock);
    state.queue = log_queue != NULL;
    state.waiting = (queue_write + LOG_QUEUE_SLOTS - queue_read) % LOG_QUEUE_SLOTS;
    KfReleaseSpinLock(&queue_lock, old_irql);
    state.writer = InterlockedCompareExchange(&writer_alive, 0, 0) != 0;
    state.stopped = InterlockedCompareExchange(&stop_flag, 0, 0) != 0;
    return state;
}

void log_reset_image(void)
{
    InterlockedExchange(&stop_flag, 0);
    InterlockedExchange((LONG volatile*)&line_sequence, 0);
    RtlZeroMemory(&last_fields, sizeof(last_fields));
}
