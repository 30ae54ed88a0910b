// The database file, its connection settings and the migrations to schema version 6.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db/sqlite.h"

namespace praxalo::db {

inline constexpr int64_t kSchemaVersion = 6;
inline constexpr const char* kDatabaseFileName = "praxalo.sqlite";
// The directory of receipt copies, beside the database.
inline constexpr const char* kAttachmentsDirName = "attachments";

// The data directory holds patients' names, sessions, amounts and receipts: it and
// its receipts directory are the user's alone, and so are the database and its log
// and index files, whatever the umask.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the directory, opens "praxalo.sqlite" in it, switches on foreign keys and
// write-ahead logging, and migrates the file to version 6. The directory, its
// receipts directory and the database files are given the private modes, those an
// earlier version left included.
Result<Database> open_database(const std::string& data_dir);

// Creates the directory with every missing parent and gives it the private mode (a
// directory that is not the user's keeps its own); the error is the creation's.
std::error_code create_private_directory(const std::filesystem::path& dir);

// Gives the data directory, its receipts directory and the database files that exist
// the private modes; never through a link, and an entry that cannot be changed is
// left as it is.
void keep_data_dir_private(const std::filesystem::path& data_dir);

Result<int64_t> read_user_version(Database& db);

// The migration batches in order: base schema (to 1), then 2, 3, 4, 5 and 6. Each batch is
// run in one transaction together with its user_version statement, so a batch that
// fails part-way leaves the file as it was.
struct MigrationBatch {
  int64_t target_version;
  std::vector<std::string> statements;  // the last one sets user_version
};
const std::vector<MigrationBatch>& migration_batches();

// Runs the batches the file needs, each in a transaction that reads the version under
// the write lock: programs started together migrate the file once, and the later ones
// find it migrated.
Status migrate(Database& db);

}  // namespace praxalo::db
