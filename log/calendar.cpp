// calendar.cpp: 100-ns ticks since 1601 into a Gregorian calendar time.
//
// Stateless and lock-free, so it may run at any IRQL.
#include "log/calendar.h"

#define TICKS_PER_SECOND      10000000
#define TICKS_PER_MILLISECOND 10000
#define SECONDS_PER_DAY       86400
#define FIRST_YEAR            1601

const USHORT DAYS_IN_YEAR[2] = {365, 366};

const UCHAR DAYS_IN_MONTH[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

int is_leap_year(LONG year)
{
    if (year % 4 != 0)
        return 0;
    if (year % 100 != 0)
        return 1;
    if (year % 400 != 0)
        return 0;
    return 1;
}

void time_to_fields(LARGE_INTEGER ticks, TimeFields* fields)
{
    LONGLONG t;
    LONGLONG seconds;
    LONG days;
    LONG sec;
    LONG year;
    int leap;
    int month;

    // Outside its domain a count takes the nearest end: the year stays
    // within four digits, and the year walk below stays short.
    t = ticks.QuadPart;
    if (t < 0)
        t = 0;
    else if (t > LOG_LAST_TICK)
        t = LOG_LAST_TICK;

    fields->millisecond = (USHORT)((t % TICKS_PER_SECOND) / TICKS_PER_MILLISECOND);

    // Not negative, so truncating division splits days and seconds exactly.
    seconds = t / TICKS_PER_SECOND;
    days = (LONG)(seconds / SECONDS_PER_DAY);
    sec = (LONG)(seconds % SECONDS_PER_DAY);

    fields->hour = (USHORT)(sec / 3600);
    fields->minute = (USHORT)((sec % 3600) / 60);
    fields->second = (USHORT)((sec % 3600) % 60);

    year = FIRST_YEAR;
    for (;;) {
        leap = is_leap_year(year);
        if (days < DAYS_IN_YEAR[leap])
            break;
        days -= DAYS_IN_YEAR[leap];
        year++;
    }

    // days is below the year's length here, so month stays within 0..11.
    month = 0;
    while (days >= DAYS_IN_MONTH[leap][month]) {
        days -= DAYS_IN_MONTH[leap][month];
        month++;
    }

    fields->year = (USHORT)year;
    fields->month = (USHORT)(month + 1);
    fields->day = (USHORT)(days + 1);
}
