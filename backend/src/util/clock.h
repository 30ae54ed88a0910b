// The application's clock. Every timestamp and every "today" of the date rules
// comes from here, so tests (and the headless server's --now) can fix time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace praxalo {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using ClockFn = std::function<TimePoint()>;

// Replaces the clock for the whole process; an empty function restores the system clock.
void set_clock(ClockFn clock);
TimePoint clock_now();

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when
// the sub-second part is not zero, then "+00:00".
std::string format_rfc3339(TimePoint t);
std::string now_rfc3339();

// The date part of the current UTC time, "YYYY-MM-DD".
std::string today_utc();

// Whole seconds since the Unix epoch.
int64_t unix_seconds_now();

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; false when the text is not such a time.
bool parse_rfc3339(const std::string& text, TimePoint& out);

}  // namespace praxalo
