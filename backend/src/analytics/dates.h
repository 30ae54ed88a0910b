// Calendar dates as the date rules read them: stored acte and expense dates, and
// today's date from the application's clock (always the UTC date).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace praxalo::analytics {

// Reads "year-month-day": a year of one to five digits, a month and a day of one
// or two digits, a real calendar date, and nothing before or after it.
std::optional<std::chrono::year_month_day> read_iso_date(std::string_view text);

// Today's calendar date in UTC, from the injected clock.
std::chrono::year_month_day today_date();

}  // namespace praxalo::analytics
