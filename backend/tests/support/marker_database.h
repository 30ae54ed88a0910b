// A real database at the current schema version that holds one marker row, and the
// marker read back: which database a start-up opened.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/open_database.h"

namespace praxalo::testing {

inline void make_marker_database(const std::filesystem::path& dir, const std::string& marker) {
  auto db = db::open_database(dir.string());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO patients(canonical_name, normalized_name, created_at) VALUES ('" + marker + "', '" +
                       marker + "', 'now')"));
  // Fold the write-ahead log into the file so the file alone carries the row.
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The first patient's name in the database of the directory; empty when there is none.
inline std::string marker_of(const std::filesystem::path& dir) {
  auto db = db::open_database(dir.string());
  if (!db) return "open failed: " + db.error();
  auto st = db->prepare("SELECT canonical_name FROM patients ORDER BY id LIMIT 1");
  if (!st) return "prepare failed";
  auto row = st->step();
  if (!row || !*row) return "";
  return st->text(0);
}

}  // namespace praxalo::testing
