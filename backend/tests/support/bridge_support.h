// A command context over a temporary database, for tests that go through the
// command bridge, with a platform double that records what it was asked.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "bridge/dispatch.h"
#include "db/open_database.h"
#include "json/values.h"
#include "support/temp_dir.h"

namespace praxalo::testing {

class RecordingHandle : public AppHandle {
 public:
  // The data directory it reports; an error stands for one that cannot be resolved.
  explicit RecordingHandle(Result<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}
  Status open(const std::string& target) override;
  Result<std::optional<DialogLocation>> choose_save_path(const std::string& suggested_name,
                                                         const std::vector<FileFilter>& filters) override;
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>& filters) override;
  // Runs the task at once, on the calling thread.
  void spawn(std::function<void()> task) override { task(); }
  Result<std::filesystem::path> data_dir() override { return data_dir_; }

  std::vector<std::string> opened;
  std::vector<std::string> dialog_names;                // suggested names (empty for open dialogs)
  std::vector<std::vector<FileFilter>> dialog_filters;  // filters of each dialog
  std::deque<std::optional<DialogLocation>> answers;    // next dialog answers; empty: cancel
  std::optional<std::string> open_error;                // when set, open fails with it

 private:
  Result<std::filesystem::path> data_dir_;
};

// A temporary data directory (or one given) with its database behind AppState, a
// recording handle, and the real command bridge to call commands through.
class CommandHarness {
 public:
  CommandHarness();
  // Over a data directory that already exists (a second program on the same files).
  explicit CommandHarness(const std::filesystem::path& data_dir);
  // Runs a command with JSON arguments: the reply's JSON text, or its error text
  // ("command not found: NAME" for a name outside the table).
  Result<std::string> call(const std::string& name, const json::Value& args);
  // Runs a command and parses its successful reply; fails the test on error.
  json::Value call_ok(const std::string& name, const json::Value& args);
  // Dispatches one request, whatever its payload: the reply's JSON text or error
  // text; none for a name outside the table.
  std::optional<Result<std::string>> dispatch(const std::string& name, bridge::ArgsPayload args);
  // Runs SQL under the lock: the single integer it gives; fails the test on error.
  int64_t count(const std::string& sql);
  // The connection, between commands.
  db::Database& db();
  AppState& state() { return *state_; }
  RecordingHandle& handle() { return *handle_; }
  const std::filesystem::path& dir() const { return data_dir_; }

 private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<RecordingHandle> handle_;
  std::unique_ptr<bridge::CommandContext> ctx_;
};

// A reply as one text, "ok:" and its JSON or "err:" and its error, for tests that
// compare whole replies.
std::string reply_text(const Result<std::string>& reply);

}  // namespace praxalo::testing
