// ex_time.cpp: system time and its conversion to local time.
//
// System time: the host's clock, or a clock set by a test that runs on from
// the time it was set to. Local time follows the host's time zone (TZ) and
// stays within the years 1601 to 9999, which a four-digit year can show, so
// a clock that runs on past the end stops at its last tick.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace {

constexpr int64_t TICKS_PER_SECOND = 10'000'000;
// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr int64_t UNIX_EPOCH_TICKS = 116'444'736'000'000'000;
// 9999-12-31 23:59:59.9999999 in 100-ns ticks since 1601.
constexpr int64_t LAST_LOCAL_TICK = 2'650'467'743'999'999'999;

struct ClockState {
    std::mutex lock;
    bool use_host = true;
    int64_t base_ticks = 0;
    std::chrono::steady_clock::time_point base_instant;
};

ClockState& clock_state()
{
    static ClockState state;
    return state;
}

int64_t host_system_ticks()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return UNIX_EPOCH_TICKS + static_cast<int64_t>(now.tv_sec) * TICKS_PER_SECOND +
           now.tv_nsec / 100;
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The zone's offset from UTC, in seconds, at the given UTC instant.
int64_t local_offset_seconds(int64_t system_ticks)
{
    time_t unix_seconds = static_cast<time_t>(
        floor_div(system_ticks - UNIX_EPOCH_TICKS, TICKS_PER_SECOND));
    tm local{};
    tzset();
    if (localtime_r(&unix_seconds, &local) == nullptr) {
        return 0;
    }
    return local.tm_gmtoff;
}

}  // namespace

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    ClockState& state = clock_state();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.use_host) {
        CurrentTime->QuadPart = host_system_ticks();
        return;
    }
    auto elapsed = std::chrono::steady_clock::now() - state.base_instant;
    int64_t ticks = 0;
    if (__builtin_add_overflow(
            state.base_ticks,
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100, &ticks))
        ticks = INT64_MAX;
    CurrentTime->QuadPart = ticks;
}

extern "C" VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    LocalTime->QuadPart = std::clamp<int64_t>(platform::local_ticks(SystemTime->QuadPart), 0,
                                              LAST_LOCAL_TICK);
}

namespace platform {

int64_t local_ticks(int64_t system_ticks)
{
    // Far outside the years, the offset at the nearest end will do: it keeps
    // the conversion within time_t and the sum within 64 bits.
    int64_t at = std::clamp<int64_t>(system_ticks, 0, LAST_LOCAL_TICK);
    int64_t local = 0;
    if (__builtin_add_overflow(system_ticks, local_offset_seconds(at) * TICKS_PER_SECOND, &local))
        return system_ticks < 0 ? INT64_MIN : INT64_MAX;
    return local;
}

void clock_set(int64_t system_ticks)
{
    ClockState& state = clock_state();
    std::lock_guard<std::mutex> guard(state.lock);
    state.use_host = false;
    state.base_ticks = system_ticks;
    state.base_instant = std::chrono::steady_clock::now();
}

void clock_use_host()
{
    ClockState& state = clock_state();
    std::lock_guard<std::mutex> guard(state.lock);
    state.use_host = true;
}

int64_t ticks_from_local(int year, int month, int day, int hour, int minute, int second,
                         int millisecond)
{
    tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    tzset();
    time_t unix_seconds = mktime(&local);
    return UNIX_EPOCH_TICKS + static_cast<int64_t>(unix_seconds) * TICKS_PER_SECOND +
           static_cast<int64_t>(millisecond) * 10'000;
}

}  // namespace platform
