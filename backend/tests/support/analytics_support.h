// The command harness of the import suites, with what the analytics and expense
// suites add: a fixed clock, direct SQL to fill and inspect the tables, and short
// forms for calls that must succeed or fail.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/import_support.h"
#include "util/clock.h"

namespace praxalo::testing {

// Fixes the application's clock at an RFC 3339 time for the lifetime of the object.
class FixedClock {
 public:
  explicit FixedClock(const std::string& rfc3339);
  ~FixedClock() { set_clock({}); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

// Clocks under which change times tell nothing, or nothing reliable, about the order
// of the changes, all from 2024-06-01T00:00:00Z: a second forward at every reading
// (ticking), standing still (frozen), or a second forward at every reading and an hour
// back at every seventh (set_back).
enum class ClockKind { ticking, frozen, set_back };

// Sets the application's clock until set_clock({}) restores the system clock.
void use_clock(ClockKind kind);
// "Ticking", "Frozen" or "SetBack", as test names show them.
const char* clock_name(ClockKind kind);

// A fresh database at schema version 4 behind the real command bridge.
class AnalyticsDb : public CommandHarness {
 public:
  using CommandHarness::call;
  Result<std::string> call(const std::string& name) { return call(name, json::Value::object()); }
  // The parsed reply of a call that must succeed.
  json::Value ok(const std::string& name, const json::Value& args = json::Value::object()) {
    return call_ok(name, args);
  }
  // The error text of a call that must fail.
  std::string err(const std::string& name, const json::Value& args = json::Value::object());

  // Direct SQL on the same connection, under the lock.
  void exec(std::string_view sql);
  int64_t query_int(const std::string& sql) { return count(sql); }
  std::optional<std::string> query_text(std::string_view sql);

  // Inserts a patient under the given name key; returns its id.
  int64_t patient(const std::string& canonical, const std::string& normalized);
  // Adds a written form under which the patient was imported.
  void alias(int64_t patient_id, const std::string& normalized);
  // Inserts an acte of a patient (an import batch is created on first use); returns its id.
  int64_t acte(int64_t patient_id, const std::string& date, const std::optional<std::string>& invoice,
               int64_t honoraires_cents = 1000, int64_t retro_cents = 500, const std::string& cotation = "");

 private:
  int64_t batch_id();
  int64_t batch_ = 0;
  int64_t cotations_ = 0;
};

}  // namespace praxalo::testing
