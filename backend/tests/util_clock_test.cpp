// The current-time text and today's date come from the injectable clock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge/app_state.h"
#include "db/open_database.h"
#include "support/temp_dir.h"
#include "util/clock.h"

using namespace praxalo;

TEST(Clock, Rfc3339TextHasAFractionOnlyWhenNotZero) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00"},
      {"2024-03-05T10:20:30.5Z", "2024-03-05T10:20:30.500+00:00"},
      {"2024-03-05T10:20:30.123456Z", "2024-03-05T10:20:30.123456+00:00"},
      {"2024-03-05T10:20:30.000000001Z", "2024-03-05T10:20:30.000000001+00:00"},
      {"2024-03-05T10:20:30.120000+00:00", "2024-03-05T10:20:30.120+00:00"},
      // Offsets are turned into UTC, across the day boundary.
      {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00+00:00"},
      {"1999-12-31T23:59:59-00:30", "2000-01-01T00:29:59+00:00"},
  };
  // Each input is parsed and then formatted back, so this checks the round trip rather than
  // parsing alone.
  for (const auto& c : cases) {
    TimePoint t;
    ASSERT_TRUE(parse_rfc3339(c.in, t)) << c.in;
    EXPECT_EQ(format_rfc3339(t), c.out) << c.in;
  }
  TimePoint t;
  // Rejected inputs: a date with no time, the impossible 30 February, a time without an offset,
  // and non-date text.
  for (const char* bad : {"2024-03-05", "2024-02-30T00:00:00Z", "2024-03-05T10:20:30", "x"}) {
    EXPECT_FALSE(parse_rfc3339(bad, t)) << bad;
  }
}

TEST(Clock, InjectedClockDrivesNowAndToday) {
  TimePoint t;
  ASSERT_TRUE(parse_rfc3339("2024-12-31T23:59:59.25+00:00", t));
  // The injected clock is used by every time helper below, so the date, text and epoch seconds all
  // agree.
  set_clock([t] { return t; });
  EXPECT_EQ(now_rfc3339(), "2024-12-31T23:59:59.250+00:00");
  EXPECT_EQ(today_utc(), "2024-12-31");
  EXPECT_EQ(unix_seconds_now(), 1735689599);
  // nullptr restores the real clock, and the next check relies on the real day not being the
  // injected one.
  set_clock(nullptr);
  EXPECT_NE(today_utc(), "2024-12-31");
}

TEST(AppStateLock, ExceptionWhileHoldingTheLockPoisonsIt) {
  praxalo::testing::TempDir dir;
  AppState state(std::move(*db::open_database(dir.str())));
  // This guard is a temporary that is released at the end of the statement, so locking normally
  // leaves the state unpoisoned.
  ASSERT_TRUE(state.lock().has_value());
  EXPECT_FALSE(state.poisoned());
  try {
    // The guard is still held when the exception unwinds through it, and that is what poisons the
    // lock.
    auto guard = state.lock();
    throw std::runtime_error("fault inside a body");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.poisoned());
  // After poisoning, every later lock fails with this error text instead of giving a guard.
  auto again = state.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // An error result is no abnormal end: it does not poison.
  praxalo::testing::TempDir dir2;
  AppState other(std::move(*db::open_database(dir2.str())));
  // A body that returns a failed Result ends normally, so it reports its error without poisoning.
  auto r = other.with_db([](db::Database&) -> Result<int64_t> { return fail("refused"); });
  EXPECT_EQ(r.error(), "refused");
  EXPECT_FALSE(other.poisoned());
}
