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
#include "support/bridge_support.h"
#include "support/temp_dir.h"

namespace praxalo::test {

using TempDir = testing::TempDir;

// Opens (creating and migrating) the database of a data directory; fails the test
// on error.
db::Database open_test_database(const std::filesystem::path& dir);

// Opens nothing and cancels every dialog unless told otherwise; tasks run at once.
using FakeAppHandle = testing::RecordingHandle;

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
  AppState& state() { return *fixture_.state; }
  const std::filesystem::path& dir() const { return fixture_.dir.path(); }

 private:
  testing::BridgeFixture fixture_;
};

}  // namespace praxalo::test
