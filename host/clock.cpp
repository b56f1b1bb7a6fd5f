// clock.cpp: local times checked against the log's calendar.
#include "host/clock.h"

#include "host/wire.h"
#include "log/calendar.h"
#include "platform/harness/harness.h"

bool clock_parse_local_time(const std::string& text, int64_t* ticks, std::string* error)
{
    auto expected = [&](const std::string& why) {
        *error = "\"" + text + "\": " + why;
        return false;
    };
    // Positions of the digits in YYYY-MM-DDTHH:MM:SS and .mmm.
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    size_t base = sizeof pattern - 1;
    if (text.size() != base && text.size() != base + 4)
        return expected("expected a local time YYYY-MM-DDTHH:MM:SS[.mmm]");
    for (size_t i = 0; i < text.size(); ++i) {
        char want = i < base ? pattern[i] : (i == base ? '.' : 'd');
        bool ok = want == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == want;
        if (!ok)
            return expected("expected a local time YYYY-MM-DDTHH:MM:SS[.mmm]");
    }
    auto number = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    int millisecond = text.size() > base ? number(base + 1, 3) : 0;
    int leap = is_leap_year(year);
    if (year < 1601)
        return expected("before 1601, the first year the log can write");
    if (month < 1 || month > 12 || day < 1 || day > DAYS_IN_MONTH[leap][month - 1] || hour > 23 ||
        minute > 59 || second > 59)
        return expected("no such date or time");

    *ticks = platform::ticks_from_local(year, month, day, hour, minute, second, millisecond);
    if (*ticks < 0)
        return expected("before the system clock's first day, 1601-01-01 UTC");
    // A time that the zone skips (a change to summer time) does not exist:
    // the conversion moves it, and it comes back as another local time.
    LARGE_INTEGER system_time;
    LARGE_INTEGER local_time;
    TimeFields back;
    system_time.QuadPart = *ticks;
    ExSystemTimeToLocalTime(&system_time, &local_time);
    time_to_fields(local_time, &back);
    if (back.year != year || back.month != month || back.day != day || back.hour != hour ||
        back.minute != minute || back.second != second)
        return expected("this local time does not exist in the time zone");
    return true;
}

bool clock_time_writable(uint64_t system_ticks)
{
    if (system_ticks > WIRE_MAX_TIME)
        return false;
    int64_t local = platform::local_ticks(static_cast<int64_t>(system_ticks));
    return local >= 0 && local <= LOG_LAST_TICK;
}
