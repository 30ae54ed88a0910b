#include "db/open_database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace praxalo::db {

namespace fs = std::filesystem;

const std::vector<MigrationBatch>& migration_batches() {
  static const std::vector<MigrationBatch> batches = {
      {1,
       {
           "CREATE TABLE IF NOT EXISTS patients (id INTEGER PRIMARY KEY AUTOINCREMENT, canonical_name TEXT NOT NULL, "
           "normalized_name TEXT NOT NULL, created_at TEXT NOT NULL);",
           "CREATE TABLE IF NOT EXISTS import_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, imported_at TEXT NOT "
           "NULL, file_name TEXT NOT NULL, file_hash TEXT NOT NULL, report_variant TEXT NOT NULL, practitioner TEXT, "
           "date_range_start TEXT, date_range_end TEXT, rows_parsed INTEGER NOT NULL DEFAULT 0, rows_inserted "
           "INTEGER NOT NULL DEFAULT 0, rows_updated INTEGER NOT NULL DEFAULT 0, rows_unchanged INTEGER NOT NULL "
           "DEFAULT 0, rows_ambiguous INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL);",
           "CREATE UNIQUE INDEX IF NOT EXISTS idx_import_batches_file_hash ON import_batches(file_hash);",
           "CREATE TABLE IF NOT EXISTS patient_aliases (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id INTEGER NOT "
           "NULL REFERENCES patients(id), alias_raw TEXT NOT NULL, alias_normalized TEXT NOT NULL, first_seen_at "
           "TEXT NOT NULL, source_import_id INTEGER REFERENCES import_batches(id), confirmed_by_user INTEGER NOT NULL "
           "DEFAULT 0, UNIQUE(patient_id, alias_normalized));",
           "CREATE INDEX IF NOT EXISTS idx_patient_aliases_normalized ON patient_aliases(alias_normalized);",
           "CREATE TABLE IF NOT EXISTS actes (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_id INTEGER NOT NULL "
           "REFERENCES patients(id), acte_date TEXT NOT NULL, cotation TEXT NOT NULL, ordonnance_owner TEXT, "
           "invoice_number TEXT, honoraires_cents INTEGER NOT NULL, retro_cents INTEGER NOT NULL, trt_number TEXT, "
           "first_seen_import_id INTEGER NOT NULL REFERENCES import_batches(id), last_updated_import_id INTEGER NOT "
           "NULL REFERENCES import_batches(id), created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
           "UNIQUE(patient_id, acte_date, cotation));",
           "CREATE INDEX IF NOT EXISTS idx_actes_patient ON actes(patient_id);",
           "CREATE INDEX IF NOT EXISTS idx_actes_unbilled ON actes(invoice_number) WHERE invoice_number IS NULL;",
           "CREATE TABLE IF NOT EXISTS acte_changelog (id INTEGER PRIMARY KEY AUTOINCREMENT, acte_id INTEGER NOT NULL "
           "REFERENCES actes(id), import_id INTEGER NOT NULL REFERENCES import_batches(id), field TEXT NOT NULL, "
           "old_value TEXT, new_value TEXT, changed_at TEXT NOT NULL);",
           "CREATE TABLE IF NOT EXISTS pending_ambiguities (id INTEGER PRIMARY KEY AUTOINCREMENT, import_id INTEGER "
           "NOT NULL REFERENCES import_batches(id), raw_row_json TEXT NOT NULL, ambiguity_type TEXT NOT NULL, "
           "candidate_patient_ids TEXT, detail_message TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', "
           "resolution TEXT, resolved_at TEXT);",
           "PRAGMA user_version = 1;",
       }},
      {2,
       {
           "ALTER TABLE patients ADD COLUMN email TEXT;",
           "ALTER TABLE patients ADD COLUMN phone TEXT;",
           "PRAGMA user_version = 2;",
       }},
      {3,
       {
           "ALTER TABLE actes ADD COLUMN payment_status TEXT;",
           "CREATE TABLE IF NOT EXISTS expenses (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_name TEXT NOT NULL, "
           "label TEXT NOT NULL, amount_cents INTEGER NOT NULL, is_fixed INTEGER NOT NULL DEFAULT 0, incurred_on "
           "TEXT NOT NULL, created_at TEXT NOT NULL);",
           "CREATE INDEX IF NOT EXISTS idx_expenses_owner ON expenses(owner_name);",
           "PRAGMA user_version = 3;",
       }},
      {4,
       {
           "ALTER TABLE expenses ADD COLUMN category TEXT NOT NULL DEFAULT 'autre';",
           "ALTER TABLE expenses ADD COLUMN recurrence TEXT;",
           "ALTER TABLE expenses ADD COLUMN attachment_path TEXT;",
           "PRAGMA user_version = 4;",
       }},
      // The undo's reads and the foreign-key checks of its deletions go through these
      // indexes, so its cost follows the size of the import, not of the tables. An
      // import records the highest row ids just before it began and each answer its
      // place in the order of answers: the undo rewinds to those ids and gives the
      // later answers again. Batches imported before this version count as imported
      // just before it.
      {5,
       {
           "CREATE INDEX IF NOT EXISTS idx_acte_changelog_acte ON acte_changelog(acte_id);",
           "CREATE INDEX IF NOT EXISTS idx_acte_changelog_import ON acte_changelog(import_id);",
           "CREATE INDEX IF NOT EXISTS idx_actes_first_seen_import ON actes(first_seen_import_id);",
           "CREATE INDEX IF NOT EXISTS idx_actes_last_updated_import ON actes(last_updated_import_id);",
           "CREATE INDEX IF NOT EXISTS idx_patient_aliases_source_import ON patient_aliases(source_import_id);",
           "CREATE INDEX IF NOT EXISTS idx_pending_ambiguities_import ON pending_ambiguities(import_id);",
           "ALTER TABLE import_batches ADD COLUMN prior_patient_id INTEGER;",
           "ALTER TABLE import_batches ADD COLUMN prior_alias_id INTEGER;",
           "ALTER TABLE import_batches ADD COLUMN prior_acte_id INTEGER;",
           "ALTER TABLE import_batches ADD COLUMN prior_change_id INTEGER;",
           "ALTER TABLE import_batches ADD COLUMN prior_ambiguity_id INTEGER;",
           "ALTER TABLE import_batches ADD COLUMN prior_answer_seq INTEGER;",
           "ALTER TABLE pending_ambiguities ADD COLUMN answer_kind TEXT;",
           "ALTER TABLE pending_ambiguities ADD COLUMN answer_patient_id INTEGER;",
           "ALTER TABLE pending_ambiguities ADD COLUMN answer_seq INTEGER;",
           "CREATE INDEX IF NOT EXISTS idx_pending_ambiguities_answer ON pending_ambiguities(answer_seq);",
           "UPDATE import_batches SET prior_patient_id = (SELECT ifnull(max(id), 0) FROM patients), prior_alias_id = "
           "(SELECT ifnull(max(id), 0) FROM patient_aliases), prior_acte_id = (SELECT ifnull(max(id), 0) FROM actes), "
           "prior_change_id = (SELECT ifnull(max(id), 0) FROM acte_changelog), prior_ambiguity_id = (SELECT "
           "ifnull(max(id), 0) FROM pending_ambiguities), prior_answer_seq = 0;",
           "PRAGMA user_version = 5;",
       }},
      // Answers that an earlier version gave record nothing, and from this version on such
      // an answer counts as given before every import's marks once the program sees it
      // (its place in the order of answers becomes 0). Those found at this upgrade were
      // given before the upgrade to 5, which counted them so already: they take the place
      // 0 without moving any mark.
      {6,
       {
           "UPDATE pending_ambiguities SET answer_seq = 0 WHERE answer_seq IS NULL AND status = 'resolved';",
           "PRAGMA user_version = 6;",
       }},
  };
  return batches;
}

Result<int64_t> read_user_version(Database& db) {
  auto stmt = PRX_TRY(db.prepare("PRAGMA user_version"));
  bool row = PRX_TRY(stmt.step());
  if (!row) return fail(kNoRows);
  return stmt.int64(0);
}

namespace {

// What runs at open for a file that needs a batch, one batch per transaction. The
// version is read again under the write lock: another program started at the same
// moment may have migrated the file while this one waited for the lock.
Status run_needed_batches(Database& db) {
  for (;;) {
    const bool ran = PRX_TRY(in_transaction(db, [&]() -> Result<bool> {
      const int64_t version = std::max<int64_t>(PRX_TRY(read_user_version(db)), 0);
      for (const auto& batch : migration_batches()) {
        if (batch.target_version <= version) continue;
        // The batch and its version statement form one transaction: a failure part-way
        // rolls everything back, so the next start can run the same batch again.
        for (const auto& sql : batch.statements) PRX_CHECK(db.exec(sql));
        return true;
      }
      return false;
    }));
    if (!ran) return {};
  }
}

// Whether the last statement failed because another connection held a lock.
bool busy(Database& db) {
  const int code = sqlite3_extended_errcode(db.raw()) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Write-ahead logging is stored in the file. Switching a file to it needs the file to
// itself, and SQLite answers at once, without its busy wait, when another program holds
// a lock at that moment; so the switch then waits for the write lock (which does use
// the busy wait) and is tried again.
Status switch_to_wal(Database& db) {
  for (int attempt = 0;; ++attempt) {
    auto st = db.exec("PRAGMA journal_mode = WAL;");
    if (st || attempt == 20 || !busy(db)) return st;
    PRX_CHECK(db.exec("BEGIN IMMEDIATE"));
    PRX_CHECK(db.exec("ROLLBACK"));
  }
}

void restrict_mode(const fs::path& p, mode_t mode) {
  // Never through a link; an entry that is not there, or not ours, is left alone.
  (void)::fchmodat(AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Status migrate(Database& db) {
  // Versions only grow, so a file that reads as current needs no lock.
  if (PRX_TRY(read_user_version(db)) >= kSchemaVersion) return {};
  return run_needed_batches(db);
}

std::error_code create_private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  restrict_mode(dir, kPrivateDirMode);
  return {};
}

void keep_data_dir_private(const fs::path& data_dir) {
  restrict_mode(data_dir, kPrivateDirMode);
  restrict_mode(data_dir / kAttachmentsDirName, kPrivateDirMode);
  for (const char* suffix : {"", "-wal", "-shm"})
    restrict_mode(data_dir / (std::string(kDatabaseFileName) + suffix), kPrivateFileMode);
}

Result<Database> open_database(const std::string& data_dir) {
  (void)create_private_directory(data_dir);
  std::string path = (fs::path(data_dir) / kDatabaseFileName).string();
  auto db =
      PRX_TRY(Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // Before the log and index files exist: SQLite gives them the database file's mode.
  keep_data_dir_private(data_dir);
  PRX_CHECK(db.exec("PRAGMA foreign_keys = ON;"));
  PRX_CHECK(switch_to_wal(db));
  // Those an earlier version or another program left with other modes.
  keep_data_dir_private(data_dir);
  PRX_CHECK(migrate(db));
  return db;
}

}  // namespace praxalo::db
