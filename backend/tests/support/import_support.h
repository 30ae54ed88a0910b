// Fixtures of the import tests: a temporary data directory with a migrated
// database, an AppHandle that answers without a platform, and a way to run one
// command through the real bridge.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "bridge/dispatch.h"
#include "db/sqlite.h"
#include "json/values.h"

namespace praxalo::test {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens (creating and migrating) the database of a data directory; fails the test
// on error.
db::Database open_test_database(const std::filesystem::path& dir);

// No system handler and no dialogs; tasks run at once on the calling thread.
class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  Status open(const std::string&) override { return {}; }
  Result<std::optional<DialogLocation>> choose_save_path(const std::string&, const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>&) override {
    return std::optional<DialogLocation>{};
  }
  void spawn(std::function<void()> task) override { task(); }
  Result<std::filesystem::path> data_dir() override { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
};

// A data directory, its database behind AppState, and the bridge to call commands.
class CommandHarness {
 public:
  CommandHarness();
  // Runs a command with JSON arguments: the reply text, or the error text.
  Result<std::string> call(const std::string& name, const json::Value& args);
  // Runs a command and parses its successful reply; fails the test on error.
  json::Value call_ok(const std::string& name, const json::Value& args);
  // Runs SQL under the lock: the single integer it gives.
  int64_t count(const std::string& sql);
  AppState& state() { return *state_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<AppState> state_;
  FakeAppHandle handle_;
};

}  // namespace praxalo::test
