#include "log/calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace {

using namespace std::chrono;

constexpr int64_t TICKS_PER_MS = 10'000;
constexpr int64_t TICKS_PER_DAY = 864'000'000'000;

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = 134'774;

int64_t ticks_of(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    int64_t days = sys_days{year{y} / mo / d}.time_since_epoch().count() + DAYS_1601_TO_1970;
    return days * TICKS_PER_DAY + (((h * 60LL + mi) * 60 + s) * 1000 + ms) * TICKS_PER_MS;
}

TimeFields fields_of(int64_t ticks)
{
    LARGE_INTEGER t;
    t.QuadPart = ticks;
    TimeFields f{};
    time_to_fields(t, &f);
    return f;
}

struct Expect {
    int year, month, day, hour, minute, second, millisecond;
};

void expect_fields(const TimeFields& f, const Expect& e, int64_t ticks)
{
    EXPECT_EQ(f.year, e.year) << ticks;
    EXPECT_EQ(f.month, e.month) << ticks;
    EXPECT_EQ(f.day, e.day) << ticks;
    EXPECT_EQ(f.hour, e.hour) << ticks;
    EXPECT_EQ(f.minute, e.minute) << ticks;
    EXPECT_EQ(f.second, e.second) << ticks;
    EXPECT_EQ(f.millisecond, e.millisecond) << ticks;
}

TEST(LogCalendar, WorkedValues)
{
    struct Case {
        int64_t ticks;
        Expect want;
    } cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0}},
        {TICKS_PER_DAY - 1, {1601, 1, 1, 23, 59, 59, 999}},
        {365 * TICKS_PER_DAY, {1602, 1, 1, 0, 0, 0, 0}},
        // Fractions of a millisecond are dropped.
        {TICKS_PER_MS - 1, {1601, 1, 1, 0, 0, 0, 0}},
        {10'000'000 + TICKS_PER_MS - 1, {1601, 1, 1, 0, 0, 1, 0}},
        // 1970-01-01, the other well-known epoch.
        {116'444'736'000'000'000, {1970, 1, 1, 0, 0, 0, 0}},
        {ticks_of(2004, 3, 7, 14, 5, 9, 42), {2004, 3, 7, 14, 5, 9, 42}},
        // 1900 is common, 2000 and 2004 are leap years.
        {ticks_of(1900, 2, 28) + TICKS_PER_DAY, {1900, 3, 1, 0, 0, 0, 0}},
        {ticks_of(2000, 2, 28) + TICKS_PER_DAY, {2000, 2, 29, 0, 0, 0, 0}},
        {ticks_of(2004, 2, 28) + TICKS_PER_DAY, {2004, 2, 29, 0, 0, 0, 0}},
        {ticks_of(2003, 2, 28) + TICKS_PER_DAY, {2003, 3, 1, 0, 0, 0, 0}},
        {ticks_of(2000, 12, 31, 23, 59, 59, 999), {2000, 12, 31, 23, 59, 59, 999}},
        {ticks_of(2001, 1, 1), {2001, 1, 1, 0, 0, 0, 0}},
        {ticks_of(2004, 12, 31, 12), {2004, 12, 31, 12, 0, 0, 0}},
    };
    for (const Case& c : cases)
        expect_fields(fields_of(c.ticks), c.want, c.ticks);
}

// Every count a LARGE_INTEGER can hold gives a time of the years 1601 to
// 9999; counts outside them take the nearest end.
TEST(LogCalendar, DomainEndsAndCountsOutsideIt)
{
    const Expect first{1601, 1, 1, 0, 0, 0, 0};
    const Expect last{9999, 12, 31, 23, 59, 59, 999};
    struct Case {
        int64_t ticks;
        Expect want;
    } cases[] = {
        {LOG_LAST_TICK, last},
        {ticks_of(9999, 12, 31, 23, 59, 59, 999), last},
        {ticks_of(9999, 12, 31), {9999, 12, 31, 0, 0, 0, 0}},
        {LOG_LAST_TICK + 1, last},
        {ticks_of(10000, 1, 1, 0, 0, 1), last},
        {INT64_MAX, last},
        {-1, first},
        {-TICKS_PER_DAY, first},
        {INT64_MIN, first},
    };
    EXPECT_EQ(LOG_LAST_TICK, ticks_of(10000, 1, 1) - 1);
    for (const Case& c : cases)
        expect_fields(fields_of(c.ticks), c.want, c.ticks);
}

TEST(LogCalendar, LeapYears)
{
    struct Case {
        LONG year;
        int leap;
    } cases[] = {
        {1600, 1}, {1601, 0}, {1700, 0}, {1900, 0}, {1996, 1},
        {1999, 0}, {2000, 1}, {2004, 1}, {2100, 0}, {2400, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;

    for (int leap = 0; leap < 2; leap++) {
        int sum = 0;
        for (int m = 0; m < 12; m++)
            sum += DAYS_IN_MONTH[leap][m];
        EXPECT_EQ(sum, DAYS_IN_YEAR[leap]);
    }
}

// Against the C++ library's civil calendar, over the years a clock can show.
TEST(LogCalendar, MatchesCivilCalendar)
{
    std::mt19937_64 random(20040307);
    std::uniform_int_distribution<int64_t> pick(0, ticks_of(9999, 12, 31, 23, 59, 59, 999));
    for (int i = 0; i < 4000; i++) {
        int64_t ticks = pick(random);
        int64_t day_number = ticks / TICKS_PER_DAY;
        int64_t ms_of_day = (ticks % TICKS_PER_DAY) / TICKS_PER_MS;
        year_month_day ymd{sys_days{days{day_number - DAYS_1601_TO_1970}}};
        Expect want{int(ymd.year()),
                    int(unsigned(ymd.month())),
                    int(unsigned(ymd.day())),
                    int(ms_of_day / 3'600'000),
                    int(ms_of_day / 60'000 % 60),
                    int(ms_of_day / 1000 % 60),
                    int(ms_of_day % 1000)};
        expect_fields(fields_of(ticks), want, ticks);
        if (HasFailure())
            return;
    }
}

}  // namespace
