// System time and its conversion to local time in the host's time zone.
#include "platform/harness/harness.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr int64_t MS = 10'000;
constexpr int64_t HOUR = 3600 * 10'000'000ll;
constexpr int64_t UNIX_EPOCH = 116'444'736'000'000'000;

// 2004-03-07 13:05:09 UTC, and the instants around the 2004 changes of
// European summer time (28 March and 31 October, 01:00 UTC).
constexpr int64_t MARCH_7 = 127'231'383'090'000'000;
constexpr int64_t SPRING = 127'249'092'000'000'000;
constexpr int64_t JULY_1 = 127'331'568'000'000'000;
constexpr int64_t AUTUMN = 127'436'580'000'000'000;
constexpr int64_t SECOND = 10'000'000;

void use_zone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

int64_t local_of(int64_t system_ticks)
{
    LARGE_INTEGER system, local;
    system.QuadPart = system_ticks;
    ExSystemTimeToLocalTime(&system, &local);
    return local.QuadPart;
}

constexpr const char* EUROPE = "CET-1CEST,M3.5.0,M10.5.0/3";

// A clock set by a test runs on from where it was set until something sets
// it back, so each test leaves the host's clock behind for the next.
class Time : public testing::Test {
protected:
    void TearDown() override { platform::clock_use_host(); }
};

TEST_F(Time, LocalTimeUsesTheOffsetAtThatInstant)
{
    struct Case {
        const char* tz;
        int64_t system;
        int64_t offset;
    } cases[] = {
        {"UTC0", MARCH_7, 0},
        {EUROPE, MARCH_7 + 42 * MS, 1 * HOUR},
        {EUROPE, SPRING - SECOND, 1 * HOUR},
        {EUROPE, SPRING, 2 * HOUR},
        {EUROPE, JULY_1, 2 * HOUR},
        {EUROPE, AUTUMN - 1, 2 * HOUR},
        {EUROPE, AUTUMN, 1 * HOUR},
        {"EST5EDT,M4.1.0,M10.5.0", MARCH_7, -5 * HOUR},
        {"EST5EDT,M4.1.0,M10.5.0", JULY_1, -4 * HOUR},
        {"IST-5:30", JULY_1, 5 * HOUR + HOUR / 2},
        {EUROPE, 0, 1 * HOUR},  // 1601, far before the host's epoch
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " at " << c.system);
        use_zone(c.tz);
        EXPECT_EQ(local_of(c.system) - c.system, c.offset);
    }
}

// Local time stays within the years 1601 to 9999 whatever the system time
// and the zone; local_ticks is the same conversion without that limit.
TEST_F(Time, LocalTimeStaysWithinTheFourDigitYears)
{
    constexpr int64_t LAST = 2'650'467'743'999'999'999;  // 9999-12-31, last tick
    struct Case {
        const char* tz;
        int64_t system;
        int64_t local;
        int64_t unheld;
    } cases[] = {
        {"XST-9", LAST - 9 * HOUR, LAST, LAST},
        {"XST-9", LAST, LAST, LAST + 9 * HOUR},
        {"XST+9", 9 * HOUR, 0, 0},
        {"XST+9", 1, 0, 1 - 9 * HOUR},
        {"XST+9", LAST + 9 * HOUR, LAST, LAST},
        {"UTC0", INT64_MAX, LAST, INT64_MAX},
        {"XST-9", INT64_MAX, LAST, INT64_MAX},
        {"UTC0", -1, 0, -1},
        {"XST+9", INT64_MIN, 0, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tz << " at " << c.system);
        use_zone(c.tz);
        EXPECT_EQ(local_of(c.system), c.local);
        EXPECT_EQ(platform::local_ticks(c.system), c.unheld);
    }

    // A clock set just before the end runs on past it in system time, but
    // its local time stops at the last tick.
    use_zone("UTC0");
    platform::clock_set(LAST - MS);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_GT(system.QuadPart, LAST);
    EXPECT_EQ(local_of(system.QuadPart), LAST);
    // Set at the very top, it neither wraps nor overflows.
    platform::clock_set(INT64_MAX);
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, INT64_MAX);
}

TEST_F(Time, TicksFromLocalIsTheInverse)
{
    struct Case {
        const char* tz;
        int hour;
        int64_t system;
    } cases[] = {
        {EUROPE, 14, MARCH_7 + 42 * MS},
        {"UTC0", 13, MARCH_7 + 42 * MS},
        {"EST5EDT,M4.1.0,M10.5.0", 8, MARCH_7 + 42 * MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        use_zone(c.tz);
        EXPECT_EQ(platform::ticks_from_local(2004, 3, 7, c.hour, 5, 9, 42), c.system);
    }
}

TEST_F(Time, SetClockRunsOnFromTheSetTime)
{
    const int64_t start = MARCH_7;
    platform::clock_set(start);
    LARGE_INTEGER first, second;
    KeQuerySystemTime(&first);
    EXPECT_GE(first.QuadPart, start);
    EXPECT_LT(first.QuadPart, start + 10 * SECOND);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    KeQuerySystemTime(&second);
    EXPECT_GE(second.QuadPart - first.QuadPart, 30 * MS);
    EXPECT_LT(second.QuadPart, start + 10 * SECOND);

    // Setting again starts again from the new time, even an earlier one.
    platform::clock_set(start - HOUR);
    KeQuerySystemTime(&second);
    EXPECT_LT(second.QuadPart, start);
    EXPECT_GE(second.QuadPart, start - HOUR);
}

TEST_F(Time, HostClockByDefaultAndAfterUse)
{
    auto host_now = [] {
        return UNIX_EPOCH + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                    .count() /
                                100;
    };
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_LT(std::llabs(now.QuadPart - host_now()), 5 * SECOND);

    platform::clock_set(MARCH_7);
    platform::clock_use_host();
    KeQuerySystemTime(&now);
    EXPECT_LT(std::llabs(now.QuadPart - host_now()), 5 * SECOND);
}

}  // namespace
