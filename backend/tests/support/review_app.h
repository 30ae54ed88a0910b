// A test application for the ambiguity, history, undo and reset commands: the import
// tests' command harness (a fresh database behind a real AppState, commands through
// the real dispatcher) plus plain SQL for fixtures and whole-table snapshots.
#pragma once

#include <string>
#include <vector>

#include "json/values.h"
#include "support/import_support.h"
#include "support/report_rows.h"
#include "util/result.h"

namespace praxalo::testing {

class ReviewApp {
 public:
  // Sends one command; the reply's JSON text, or its error text.
  Result<std::string> call_text(const std::string& name, const json::Value& args = json::Value::object());
  // The same, with the reply parsed.
  Result<json::Value> call(const std::string& name, const json::Value& args = json::Value::object());

  // Runs SQL on the connection (under the lock); fails the test on error.
  void exec(const std::string& sql);
  // The first column of the first row as an integer.
  int64_t scalar(const std::string& sql) { return harness_.count(sql); }
  // Every row of a query, each row its columns as SQL literals joined by '|'.
  std::vector<std::string> rows(const std::string& sql);

  // All rows of every table the commands write (and of expenses), ordered by id.
  // Columns named in `ignored` (as "table.column") are left out; those named in
  // `replaced` are read through the SQL expression given instead.
  using Replacements = std::vector<std::pair<std::string, std::string>>;
  std::string snapshot(const std::vector<std::string>& ignored = {}, const Replacements& replaced = {});
  // The tables as an undo must give them back: update times of actes are not restored;
  // an acte's last writer is compared as far as the tables can tell it, since a write
  // that left no change-log row (a sighting) leaves no trace once a later import has
  // written the acte again.
  std::string restorable_snapshot();

  // The data directory, for a second program on the same file.
  const std::filesystem::path& dir() const { return harness_.dir(); }

 private:
  CommandHarness harness_;
};

}  // namespace praxalo::testing
