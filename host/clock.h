// clock.h: the host's checks of times against the clock that the log can
// write: local years 1601 to 9999 in the host's time zone (TZ).
#pragma once

#include <cstdint>
#include <string>

// Parses YYYY-MM-DDTHH:MM:SS[.mmm] as a local time in the host's TZ, of
// the years 1601 to 9999 that the log can write, into system ticks.
bool clock_parse_local_time(const std::string& text, int64_t* ticks, std::string* error);

// Whether a system time (100-ns ticks since 1601 UTC) is at most
// WIRE_MAX_TIME and falls, in the host's TZ, within the local years 1601
// to 9999 that the log can write.
bool clock_time_writable(uint64_t system_ticks);
