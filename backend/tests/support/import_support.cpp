/*
 * Opens a data directory's database for a test, recording a test failure instead of returning an
 * error.
 */
#include "support/import_support.h"

#include <gtest/gtest.h>

#include "db/open_database.h"

namespace praxalo::testing {

db::Database open_test_database(const std::filesystem::path& dir) {
  auto db = db::open_database(dir.string());
  if (!db) {
    ADD_FAILURE() << "open_database: " << db.error();
    // ADD_FAILURE does not stop the test, so the caller gets a default-constructed Database and
    // must not rely on it.
    return {};
  }
  return std::move(*db);
}

}  // namespace praxalo::testing
