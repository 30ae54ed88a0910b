// A command context over a temporary database, for tests that go through the
// command bridge, with a platform double that records what it was asked.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "bridge/dispatch.h"
#include "db/open_database.h"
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

// A temporary data directory with its database, AppState and handle.
class BridgeFixture {
 public:
  BridgeFixture();
  // Over a data directory that already exists (a second program on the same files);
  // `dir` then stays unused.
  explicit BridgeFixture(const std::filesystem::path& data_dir);
  // Dispatches one request and returns its reply ("ok:" + JSON text or "err:" + text);
  // "unhandled" when the name is outside the table.
  std::string call(const std::string& name, const json::Value& args);
  std::string call_text(const std::string& name, const std::string& args_json);
  std::string call_bytes(const std::string& name, std::vector<uint8_t> bytes);
  // Dispatches one request: the reply's JSON text or error text; none for a name
  // outside the table.
  std::optional<Result<std::string>> dispatch(const std::string& name, bridge::ArgsPayload args);
  db::Database& db();

  TempDir dir;
  std::unique_ptr<AppState> state;
  std::unique_ptr<RecordingHandle> handle;
  std::unique_ptr<bridge::CommandContext> ctx;

 private:
  void open(const std::filesystem::path& data_dir);
};

}  // namespace praxalo::testing
