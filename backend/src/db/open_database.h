// The database file, its connection settings and the migrations to schema version 6.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace praxalo::db {

inline constexpr int64_t kSchemaVersion = 6;
inline constexpr const char* kDatabaseFileName = "praxalo.sqlite";

// Creates the directory, opens "praxalo.sqlite" in it, switches on foreign keys and
// write-ahead logging, and migrates the file to version 6.
Result<Database> open_database(const std::string& data_dir);

Result<int64_t> read_user_version(Database& db);

// The migration batches in order: base schema (to 1), then 2, 3, 4, 5 and 6. Each batch is
// run in one transaction together with its user_version statement, so a batch that
// fails part-way leaves the file as it was.
struct MigrationBatch {
  int64_t target_version;
  std::vector<std::string> statements;  // the last one sets user_version
};
const std::vector<MigrationBatch>& migration_batches();

// Runs the batches that a file at `version` needs.
Status migrate(Database& db, int64_t version);

}  // namespace praxalo::db
