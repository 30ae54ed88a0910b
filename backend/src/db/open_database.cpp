#include "db/open_database.h"

#include <filesystem>
#include <system_error>

namespace praxalo::db {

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

Status migrate(Database& db, int64_t version) {
  if (version < 0) version = 0;
  for (const auto& batch : migration_batches()) {
    if (batch.target_version <= version) continue;
    // The batch and its version statement form one transaction: a failure part-way
    // rolls everything back, so the next start can run the same batch again.
    PRX_CHECK(db.exec("BEGIN IMMEDIATE"));
    for (const auto& sql : batch.statements) {
      if (auto st = db.exec(sql); !st) {
        (void)db.exec("ROLLBACK");
        return st;
      }
    }
    if (auto st = db.exec("COMMIT"); !st) {
      (void)db.exec("ROLLBACK");
      return st;
    }
  }
  return {};
}

Result<Database> open_database(const std::string& data_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  std::string path = (std::filesystem::path(data_dir) / kDatabaseFileName).string();
  auto db = PRX_TRY(Database::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  PRX_CHECK(db.exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
  int64_t version = PRX_TRY(read_user_version(db));
  PRX_CHECK(migrate(db, version));
  return db;
}

}  // namespace praxalo::db
