// calendar.h: 100-ns ticks since 1601 as a Gregorian calendar time.
//
// Stateless and lock-free: any IRQL.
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

// The last tick of 9999-12-31, in 100-ns ticks since 1601-01-01 00:00:00:
// the latest time that a four-digit year, and so the log, can show.
#define LOG_LAST_TICK 2650467743999999999LL

// Indexed by is_leap_year().
// Declarations only: the definitions have constant initializers.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)
extern const USHORT DAYS_IN_YEAR[2];
extern const UCHAR DAYS_IN_MONTH[2][12];
// NOLINTEND(bugprone-dynamic-static-initializers)

// Domain: 0 to LOG_LAST_TICK, which give the years 1601 to 9999. A negative
// count gives 1601-01-01 00:00:00.000 and a later one 9999-12-31
// 23:59:59.999, so any count yields fields of those years.
void time_to_fields(LARGE_INTEGER ticks, TimeFields* fields);
// 1 for a leap year of the Gregorian calendar, 0 otherwise.
int is_leap_year(LONG year);
