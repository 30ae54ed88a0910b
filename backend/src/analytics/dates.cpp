/*
 * Turns stored date text into std::chrono calendar dates and gives today's date. read_iso_date
 * reads each number with read_number, needs a hyphen after year and month, and leaves impossible
 * days to year_month_day::ok.
 */
#include "analytics/dates.h"

#include "util/clock.h"

namespace praxalo::analytics {
namespace {

// Reads min_digits to max_digits decimal digits at pos; advances pos.
bool read_number(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int& out) {
  size_t start = pos;
  out = 0;
  // Stops after max_digits even when more digits follow, so "123456-1-1" reads the year 12345 and
  // then fails on the '6', which is not a hyphen.
  while (pos < s.size() && pos - start < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
  }
  return pos - start >= min_digits;
}

}  // namespace

std::optional<std::chrono::year_month_day> read_iso_date(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y, m, d;
  if (!read_number(s, pos, 1, 5, y) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_number(s, pos, 1, 2, m) || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_number(s, pos, 1, 2, d) || pos != s.size()) return std::nullopt;
  // A year holds at most 32767, so a five-digit year such as 40000 is refused here before it
  // reaches the year type.
  if (y > static_cast<int>(year::max())) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Rejects dates that do not exist, such as "2023-02-29".
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::chrono::year_month_day today_date() {
  using namespace std::chrono;
  return year_month_day{floor<days>(clock_now())};
}

}  // namespace praxalo::analytics
