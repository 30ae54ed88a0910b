// A test application for the ambiguity, history, undo and reset commands: a fresh
// database in a temporary directory behind a real AppState, commands sent through
// the real dispatcher, and plain SQL for fixtures and table snapshots.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/app_state.h"
#include "bridge/dispatch.h"
#include "json/values.h"
#include "util/result.h"

namespace praxalo::testing {

// The platform as the commands under test need it: nothing is opened, dialogs cancel,
// tasks run at once.
class NullHandle : public AppHandle {
 public:
  explicit NullHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status open(const std::string& target) override;
  Result<std::optional<DialogLocation>> choose_save_path(const std::string&, const std::vector<FileFilter>&) override;
  Result<std::optional<DialogLocation>> choose_open_path(const std::vector<FileFilter>&) override;
  void spawn(std::function<void()> task) override { task(); }
  Result<std::filesystem::path> data_dir() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

class ReviewApp {
 public:
  ReviewApp();
  ~ReviewApp();

  // Sends one command; the reply's JSON text, or its error text.
  Result<std::string> call_text(const std::string& name, const json::Value& args = json::Value::object());
  // The same, with the reply parsed.
  Result<json::Value> call(const std::string& name, const json::Value& args = json::Value::object());

  // Runs SQL on the connection (under the lock); fails the test on error.
  void exec(const std::string& sql);
  // The first column of the first row as an integer (test fails on no row).
  int64_t scalar(const std::string& sql);
  // Every row of a query, each row its columns as SQL literals joined by '|'.
  std::vector<std::string> rows(const std::string& sql);

  // All rows of every table the commands write (and of expenses), ordered by id.
  // Columns named in `ignored` (as "table.column") are left out.
  std::string snapshot(const std::vector<std::string>& ignored = {});

 private:
  std::filesystem::path dir_;
  std::unique_ptr<AppState> state_;
  std::unique_ptr<NullHandle> handle_;
};

// A ParsedRow object as the page sends it.
json::Value parsed_row(const std::string& date, const std::string& patient, const std::string& cotation,
                       const json::Value& invoice, const std::string& honoraires, const std::string& retro);

}  // namespace praxalo::testing
