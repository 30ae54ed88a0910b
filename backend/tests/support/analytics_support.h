// A temporary database behind a real AppState and command bridge, for the analytics
// and expense suites: commands go through dispatch_command with JSON arguments and
// come back as the reply's JSON text or error text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "db/sqlite.h"
#include "json/values.h"
#include "util/clock.h"
#include "util/result.h"

namespace praxalo::testing {

// The platform as the analytics commands see it: nothing is opened and no dialog
// answers; tasks run at once on the calling thread.
class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status open(const std::string&) override { return fail("no system handler in tests"); }
  Result<std::optional<DialogLocation>> choose_save_path(const std::string&, const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  void spawn(std::function<void()> task) override { task(); }
  Result<std::filesystem::path> data_dir() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Fixes the application's clock at an RFC 3339 time for the lifetime of the object.
class FixedClock {
 public:
  explicit FixedClock(const std::string& rfc3339);
  ~FixedClock() { set_clock({}); }
};

// A fresh database at schema version 4 in its own temporary directory.
class AnalyticsDb {
 public:
  AnalyticsDb();
  ~AnalyticsDb();
  AnalyticsDb(const AnalyticsDb&) = delete;
  AnalyticsDb& operator=(const AnalyticsDb&) = delete;

  // Runs a command through the bridge: the reply's JSON text, or its error text.
  Result<std::string> call(const std::string& name, const json::Value& args = json::Value::object());
  // Like call, but a failure fails the test and the reply is parsed.
  json::Value ok(const std::string& name, const json::Value& args = json::Value::object());
  // The error text of a call that must fail.
  std::string err(const std::string& name, const json::Value& args = json::Value::object());

  // Direct SQL on the same connection (under the lock), for filling and inspecting tables.
  void exec(std::string_view sql);
  int64_t query_int(std::string_view sql);
  std::optional<std::string> query_text(std::string_view sql);

  // Inserts a patient under the given name key; returns its id.
  int64_t patient(const std::string& canonical, const std::string& normalized);
  // Inserts an acte of a patient (an import batch is created on first use); returns its id.
  int64_t acte(int64_t patient_id, const std::string& date, const std::optional<std::string>& invoice,
               int64_t honoraires_cents = 1000, int64_t retro_cents = 500, const std::string& cotation = "");
  // Adds a written form under which the patient was imported.
  void alias(int64_t patient_id, const std::string& normalized);

  AppState& state() { return *state_; }

 private:
  int64_t batch_id();
  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<FakeAppHandle> handle_;
  int64_t batch_ = 0;
  int64_t cotations_ = 0;
};

}  // namespace praxalo::testing
