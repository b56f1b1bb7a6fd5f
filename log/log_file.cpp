// log_file.cpp: the day file.
//
// One file per local day, korvelYYYYMMDD.log under \SystemRoot\security\logs,
// only ever appended to. The open file stays open from line to line; a line
// of another date ends it with a midnight marker and opens that date's file.
// All of it runs at PASSIVE_LEVEL under file_lock.
#include "log/log_internal.h"

#define LOG_PATH_CHARS 256

static const WCHAR LOG_DIRECTORY[] = NT_WIDE("\\SystemRoot\\security\\logs");

static const char LOG_BEGIN_MARKER[] = "--- begin ---\r\n";
static const char LOG_MIDNIGHT_MARKER[] = "--- midnight ---\r\n";
static const char LOG_END_MARKER[] = "--- end ---\r\n";

static const char LOG_LINE_END[] = "\r\n";

HANDLE log_file;
KMUTEX file_lock;
TimeFields last_fields;
volatile ULONG line_sequence;
// The date of the day file whose last write fell short, leaving a line
// without its end; year 0 when there is none. Guarded by file_lock.
static TimeFields cut_date;

static BOOLEAN log_same_date(const TimeFields* a, const TimeFields* b)
{
    return a->year == b->year && a->month == b->month && a->day == b->day;
}

// Caller holds file_lock. TRUE when all the bytes reached the file. The
// handle has append access only, so every write lands at the end of the
// file.
static BOOLEAN log_file_write(const char* bytes, ULONG length)
{
    IO_STATUS_BLOCK io_status;
    NTSTATUS status;

    io_status.Status = STATUS_UNSUCCESSFUL;
    io_status.Information = 0;
    status = ZwWriteFile(log_file, NULL, NULL, NULL, &io_status, (PVOID)bytes, length, NULL, NULL);
    return NT_SUCCESS(status) && io_status.Information == length;
}

// Caller holds file_lock and log_file, the file of date, is open. Nothing
// is reported: the log is the driver's only report channel. A write that
// fails or falls short (a full disk) may leave a line without its end; the
// next write into that file first ends it with CR LF, so that no line is
// fused onto it. Until that CR LF is in, later bytes are dropped.
static void log_file_append(const TimeFields* date, const char* bytes, ULONG length)
{
    if (cut_date.year != 0 && log_same_date(date, &cut_date)) {
        if (!log_file_write(LOG_LINE_END, sizeof(LOG_LINE_END) - 1))
            return;
        cut_date.year = 0;
    }
    if (!log_file_write(bytes, length))
        cut_date = *date;
}

// Caller holds file_lock and no file is open. On failure log_file stays 0
// and the next line tries again.
static void log_file_open(const TimeFields* fields)
{
    WCHAR path[LOG_PATH_CHARS];
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK io_status;
    NTSTATUS status;
    int length;

    length = _snwprintf(path, LOG_PATH_CHARS, NT_WIDE("%s\\korvel%04d%02d%02d.log"), LOG_DIRECTORY,
                        fields->year, fields->month, fields->day);
    // A path that exactly fills the buffer has no terminator either.
    if (length < 0 || length >= LOG_PATH_CHARS)
        return;

    RtlInitUnicodeString(&name, path);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);

    // Append access without write access: the file can only grow. Readers
    // may look at it while it is open; nobody else may write or delete it.
    status = ZwCreateFile(&log_file, SYNCHRONIZE | FILE_APPEND_DATA, &attributes, &io_status, NULL,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                          FILE_SYNCHRONOUS_IO_ALERT, NULL, 0);
    if (status != STATUS_SUCCESS) {
        log_file = NULL;
        return;
    }
    log_file_append(fields, LOG_BEGIN_MARKER, sizeof(LOG_BEGIN_MARKER) - 1);
}

void log_write_line(const TimeFields* fields, const char* text)
{
    IRQL_AT_MOST(PASSIVE_LEVEL);
    KeWaitForSingleObject(&file_lock, Executive, KernelMode, FALSE, NULL);

    if (log_file != NULL) {
        if (log_same_date(fields, &last_fields))
            goto write_text;

        // Any other date, earlier ones too, ends the open file.
        log_file_append(&last_fields, LOG_MIDNIGHT_MARKER, sizeof(LOG_MIDNIGHT_MARKER) - 1);
        ZwClose(log_file);
        log_file = NULL;
        // An atomic store: loggers increment the counter without the lock.
        InterlockedExchange((LONG volatile*)&line_sequence, 0);
    }

    log_file_open(fields);
    if (log_file == NULL)
        goto remember_fields;

write_text:
    log_file_append(fields, text, (ULONG)strlen(text));

remember_fields:
    // Also for a lost line, so that the next line of its day retries the
    // open without a midnight marker.
    last_fields = *fields;
    KeReleaseMutex(&file_lock, FALSE);
}

void log_end_file(void)
{
    IRQL_AT_MOST(PASSIVE_LEVEL);
    KeWaitForSingleObject(&file_lock, Executive, KernelMode, FALSE, NULL);
    if (log_file != NULL) {
        // The open file is the one of the last line's date.
        log_file_append(&last_fields, LOG_END_MARKER, sizeof(LOG_END_MARKER) - 1);
        ZwClose(log_file);
        log_file = NULL;
    }
    KeReleaseMutex(&file_lock, FALSE);
}
