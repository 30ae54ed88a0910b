// Fixtures of the import tests: a temporary data directory with a migrated database,
// and the command harness of support/bridge_support.h.
#pragma once

#include <filesystem>

#include "db/sqlite.h"
#include "support/bridge_support.h"
#include "support/temp_dir.h"

namespace praxalo::testing {

// Opens (creating and migrating) the database of a data directory; fails the test
// on error.
db::Database open_test_database(const std::filesystem::path& dir);

}  // namespace praxalo::testing
