/*
 * Keeps one replaceable source of time for the whole process, and converts between time points and
 * RFC 3339 text in UTC. set_clock stores a function under a mutex, and clock_now calls that
 * function when one is set; otherwise it reads the system clock. now_rfc3339, today_utc and
 * unix_seconds_now all go through clock_now, so fixing the clock fixes all three. format_rfc3339
 * always writes "+00:00". parse_rfc3339 accepts any offset and turns the time into UTC.
 */
#include "util/clock.h"

#include <cstdio>
#include <mutex>

namespace praxalo {
namespace {

std::mutex g_clock_mutex;
// An empty function means clock_now falls back to the system clock.
ClockFn g_clock;

}  // namespace

void set_clock(ClockFn clock) {
  std::lock_guard<std::mutex> guard(g_clock_mutex);
  g_clock = std::move(clock);
}

// The installed function runs while the mutex is held, and std::mutex is not recursive, so a clock
// function must not call set_clock or clock_now.
TimePoint clock_now() {
  {
    std::lock_guard<std::mutex> guard(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(TimePoint t) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before 1970 still rounds down to its own day: one
  // nanosecond before the epoch gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = floor<seconds>(since_midnight);
  int64_t nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    char frac[32];
    // Uses the shortest group of 3, 6 or 9 digits that is exact: 250000000 ns gives ".250",
    // 1500000 ns gives ".001500", 7 ns gives ".000000007".
    if (nanos % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(clock_now()); }

// The first ten characters of the UTC text are the date, so the local zone never moves "today".
std::string today_utc() { return now_rfc3339().substr(0, 10); }

int64_t unix_seconds_now() { return std::chrono::floor<std::chrono::seconds>(clock_now().time_since_epoch()).count(); }

bool parse_rfc3339(const std::string& s, TimePoint& out) {
  using namespace std::chrono;
  // Reads exactly n ASCII digits at pos, and fails when they would run past the end.
  auto digits = [&](size_t pos, size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      value = value * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size check comes before any direct index, so s[4] through s[18] are in range. The
  // separator may be 'T', 't' or a space.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return false;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as February 30. A seconds value of 60 is accepted and simply rolls
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return false;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Only the first nine fraction digits count; later digits are read and dropped. For example
    // ".25" gives 2×100000000 + 5×10000000 = 250000000 ns. A '.' with no digits after it fails.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return false;
    // The sign applies to both hours and minutes. "-01:30" gives -90.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // Subtracting the offset converts to UTC: "2024-03-21T00:30:00+01:00" becomes 2024-03-20T23:30Z.
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{nanos} - minutes{offset_minutes};
  out = t;
  return true;
}

}  // namespace praxalo
