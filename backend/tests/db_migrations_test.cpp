// The database file: a new file reaches schema version 6, older files are migrated
// forward keeping their rows, newer files are left alone, and a batch that fails
// part-way leaves the file as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/open_database.h"
#include "support/temp_dir.h"

using namespace praxalo;
using praxalo::testing::TempDir;

namespace {

// The tests rely on open_database, given only the directory, using this same file name, so that
// raw_open and open_database reach one file.
std::string db_path(const TempDir& dir) { return (dir.path() / db::kDatabaseFileName).string(); }

// A raw connection, without the migrations, to lay out a file by hand.
db::Database raw_open(const TempDir& dir) {
  // READWRITE together with CREATE makes the file if it is missing. Nothing else runs on this
  // connection, so a fresh file keeps user_version 0 until lay_out_version writes the batches.
  auto db = db::Database::open(db_path(dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

// The schema's SQL texts, batch by batch, written out here rather than taken from
// the code, so that a mistake in the code's own batches cannot hide itself.
const std::vector<std::vector<std::string>> kBatchTexts = {
    {
        "CREATE TABLE IF NOT EXISTS patients (id INTEGER PRIMARY KEY AUTOINCREMENT, canonical_name TEXT NOT NULL, "
        "normalized_name TEXT NOT NULL, created_at TEXT NOT NULL);",
        "CREATE TABLE IF NOT EXISTS import_batches (id INTEGER PRIMARY KEY AUTOINCREMENT, imported_at TEXT NOT NULL, "
        "file_name TEXT NOT NULL, file_hash TEXT NOT NULL, report_variant TEXT NOT NULL, practitioner TEXT, "
        "date_range_start TEXT, date_range_end TEXT, rows_parsed INTEGER NOT NULL DEFAULT 0, "
        "rows_inserted INTEGER NOT NULL DEFAULT 0, rows_updated INTEGER NOT NULL DEFAULT 0, "
        "rows_unchanged INTEGER NOT NULL DEFAULT 0, rows_ambiguous INTEGER NOT NULL DEFAULT 0, "
        "status TEXT NOT NULL);",
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_import_batches_file_hash ON import_batches(file_hash);",
        "CREATE TABLE IF NOT EXISTS patient_aliases (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "patient_id INTEGER NOT NULL REFERENCES patients(id), alias_raw TEXT NOT NULL, "
        "alias_normalized TEXT NOT NULL, first_seen_at TEXT NOT NULL, "
        "source_import_id INTEGER REFERENCES import_batches(id), confirmed_by_user INTEGER NOT NULL DEFAULT 0, "
        "UNIQUE(patient_id, alias_normalized));",
        "CREATE INDEX IF NOT EXISTS idx_patient_aliases_normalized ON patient_aliases(alias_normalized);",
        "CREATE TABLE IF NOT EXISTS actes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "patient_id INTEGER NOT NULL REFERENCES patients(id), acte_date TEXT NOT NULL, cotation TEXT NOT NULL, "
        "ordonnance_owner TEXT, invoice_number TEXT, honoraires_cents INTEGER NOT NULL, "
        "retro_cents INTEGER NOT NULL, trt_number TEXT, "
        "first_seen_import_id INTEGER NOT NULL REFERENCES import_batches(id), "
        "last_updated_import_id INTEGER NOT NULL REFERENCES import_batches(id), created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL, UNIQUE(patient_id, acte_date, cotation));",
        "CREATE INDEX IF NOT EXISTS idx_actes_patient ON actes(patient_id);",
        "CREATE INDEX IF NOT EXISTS idx_actes_unbilled ON actes(invoice_number) WHERE invoice_number IS NULL;",
        "CREATE TABLE IF NOT EXISTS acte_changelog (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "acte_id INTEGER NOT NULL REFERENCES actes(id), import_id INTEGER NOT NULL REFERENCES import_batches(id), "
        "field TEXT NOT NULL, old_value TEXT, new_value TEXT, changed_at TEXT NOT NULL);",
        "CREATE TABLE IF NOT EXISTS pending_ambiguities (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "import_id INTEGER NOT NULL REFERENCES import_batches(id), raw_row_json TEXT NOT NULL, "
        "ambiguity_type TEXT NOT NULL, candidate_patient_ids TEXT, detail_message TEXT NOT NULL, "
        "status TEXT NOT NULL DEFAULT 'pending', resolution TEXT, resolved_at TEXT);",
        "PRAGMA user_version = 1;",
    },
    {
        "ALTER TABLE patients ADD COLUMN email TEXT;",
        "ALTER TABLE patients ADD COLUMN phone TEXT;",
        "PRAGMA user_version = 2;",
    },
    {
        "ALTER TABLE actes ADD COLUMN payment_status TEXT;",
        "CREATE TABLE IF NOT EXISTS expenses (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_name TEXT NOT NULL, "
        "label TEXT NOT NULL, amount_cents INTEGER NOT NULL, is_fixed INTEGER NOT NULL DEFAULT 0, "
        "incurred_on TEXT NOT NULL, created_at TEXT NOT NULL);",
        "CREATE INDEX IF NOT EXISTS idx_expenses_owner ON expenses(owner_name);",
        "PRAGMA user_version = 3;",
    },
    {
        "ALTER TABLE expenses ADD COLUMN category TEXT NOT NULL DEFAULT 'autre';",
        "ALTER TABLE expenses ADD COLUMN recurrence TEXT;",
        "ALTER TABLE expenses ADD COLUMN attachment_path TEXT;",
        "PRAGMA user_version = 4;",
    },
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
        "UPDATE import_batches SET prior_patient_id = (SELECT ifnull(max(id), 0) FROM patients), "
        "prior_alias_id = (SELECT ifnull(max(id), 0) FROM patient_aliases), "
        "prior_acte_id = (SELECT ifnull(max(id), 0) FROM actes), "
        "prior_change_id = (SELECT ifnull(max(id), 0) FROM acte_changelog), "
        "prior_ambiguity_id = (SELECT ifnull(max(id), 0) FROM pending_ambiguities), prior_answer_seq = 0;",
        "PRAGMA user_version = 5;",
    },
    {
        "UPDATE pending_ambiguities SET answer_seq = 0 WHERE answer_seq IS NULL AND status = 'resolved';",
        "PRAGMA user_version = 6;",
    },
};

// Runs the texts of the batches up to and including `version` on a raw connection.
void lay_out_version(db::Database& db, int64_t version) {
  for (int64_t v = 1; v <= version; ++v)
    for (const auto& sql : kBatchTexts[static_cast<size_t>(v - 1)]) ASSERT_TRUE(db.exec(sql).has_value()) << sql;
}

// Every schema object as "type name on table: SQL", the SQL with its white space
// collapsed and none beside parentheses and commas, so that only the layout of a
// statement may differ.
std::vector<std::string> schema_objects(db::Database& db) {
  // sqlite_master also lists SQLite's own objects, such as sqlite_sequence and the automatic
  // indexes behind UNIQUE constraints. Those automatic indexes have a NULL sql, hence the ifnull.
  // Sorting by type and then name lets two files be compared element by element.
  auto stmt = db.prepare("SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> out;
  // step() yields a value that is true while a row is available, so the loop reads every row.
  while (*stmt->step()) {
    std::string sql;
    for (char c : stmt->text(3)) {
      // Runs of blanks become one space, and only after some character has been written. A space
      // therefore never stands first, and wherever a space is last, sql holds at least two
      // characters. That keeps the sql[size - 2] read on the next lines inside the string.
      const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (blank) {
        if (!sql.empty() && sql.back() != ' ') sql.push_back(' ');
        continue;
      }
      // Drops the space before '(', ')' or ','. For example, "t (a INT ," becomes "t(a INT,".
      if ((c == '(' || c == ')' || c == ',') && !sql.empty() && sql.back() == ' ') sql.pop_back();
      // Drops the space after '(' or ',' once the next real character arrives. Tracing ",\n  b":
      // the blanks leave ", ", and then 'b' removes that space, giving ",b". Together these steps
      // turn "CREATE TABLE t (a INT ,\n  b INT )" into "CREATE TABLE t(a INT,b INT)".
      if (!sql.empty() && sql.back() == ' ' && (sql[sql.size() - 2] == '(' || sql[sql.size() - 2] == ','))
        sql.pop_back();
      sql.push_back(c);
    }
    // Gives each row the form "type name on table: sql", which is the shape checked against
    // expected[0] in the final-schema test.
    out.push_back(stmt->text(0) + " " + stmt->text(1) + " on " + stmt->text(2) + ": " + sql);
  }
  return out;
}

// The type is pasted into the SQL text, and every caller passes a literal. The NOT LIKE filter
// removes sqlite_sequence and the automatic UNIQUE indexes, so only declared tables and indexes
// are counted.
std::vector<std::string> names_of(db::Database& db, const char* type) {
  auto stmt = db.prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                         "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt.has_value());
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(stmt->text(0));
  return out;
}

std::string schema_text(db::Database& db) {
  // Unlike schema_objects, this keeps each statement's text exactly as stored, and group_concat
  // skips the NULL sql of the automatic indexes. It is used where the same file must come out byte
  // for byte unchanged.
  auto stmt = db.prepare("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return stmt->text(0);
}

std::vector<std::string> columns_of(db::Database& db, const std::string& table) {
  // cid follows declaration order, and ALTER TABLE ADD COLUMN appends at the end, so later
  // batches' columns come last in this list.
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(stmt->text(0));
  return out;
}

// Dereferences the result directly, so a failed read of the version is not handled here.
int64_t version_of(db::Database& db) { return *db::read_user_version(db); }

}  // namespace

// The a/b subdirectories do not exist yet, so success here also requires open_database to create
// the missing directories.
TEST(OpenDatabase, NewFileReachesVersionSixWithEveryTableAndIndex) {
  TempDir dir;
  auto nested = dir.path() / "a" / "b";
  auto db = db::open_database(nested.string());
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(version_of(*db), 6);
  // names_of sorts by name, so this list is alphabetical rather than in creation order.
  EXPECT_EQ(names_of(*db, "table"), (std::vector<std::string>{"acte_changelog", "actes", "expenses", "import_batches",
                                                              "patient_aliases", "patients", "pending_ambiguities"}));
  EXPECT_EQ(names_of(*db, "index"),
            (std::vector<std::string>{
                "idx_acte_changelog_acte", "idx_acte_changelog_import", "idx_actes_first_seen_import",
                "idx_actes_last_updated_import", "idx_actes_patient", "idx_actes_unbilled", "idx_expenses_owner",
                "idx_import_batches_file_hash", "idx_patient_aliases_normalized", "idx_patient_aliases_source_import",
                "idx_pending_ambiguities_answer", "idx_pending_ambiguities_import"}));
  // ALTER TABLE appends columns, which is why email and phone follow the four columns of version
  // 1.
  EXPECT_EQ(columns_of(*db, "patients"),
            (std::vector<std::string>{"id", "canonical_name", "normalized_name", "created_at", "email", "phone"}));
  // Only the last column is checked: payment_status, appended by the version-3 batch.
  EXPECT_EQ(columns_of(*db, "actes").back(), "payment_status");
  EXPECT_EQ(columns_of(*db, "expenses"),
            (std::vector<std::string>{"id", "owner_name", "label", "amount_cents", "is_fixed", "incurred_on",
                                      "created_at", "category", "recurrence", "attachment_path"}));
  // The foreign_keys setting belongs to a connection, not the file, so reading it on the returned
  // connection shows that open_database switched it on.
  auto fk = db->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(*fk->step());
  EXPECT_EQ(fk->int64(0), 1);
  // Unlike foreign_keys, WAL journal mode is recorded in the file itself.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
}

// The expected schema comes from a raw file built entirely from kBatchTexts. Every migration path
// below must then produce exactly that list.
TEST(OpenDatabase, FinalSchemaIsTheOneTheWrittenOutTextsBuild) {
  TempDir reference_dir;
  auto reference = raw_open(reference_dir);
  lay_out_version(reference, 6);
  const std::vector<std::string> expected = schema_objects(reference);
  // Seven tables, twelve indexes, the two indexes of the UNIQUE constraints, sqlite_sequence.
  ASSERT_EQ(expected.size(), 22u);
  // Pins the first entry to its exact text. This shows that the normalisation and the ordering of
  // schema_objects are what the comparison rests on, and the stored text carries no IF NOT EXISTS.
  EXPECT_EQ(expected[0],
            "index idx_acte_changelog_acte on acte_changelog: CREATE INDEX idx_acte_changelog_acte ON "
            "acte_changelog(acte_id)");

  // A new file, and files left at each older version by the written-out texts.
  for (int64_t start : {0, 1, 2, 3, 4, 5}) {
    TempDir dir;
    // Start 0 writes nothing, so open_database meets an empty directory. Starts 1 to 5 leave a raw
    // file stopped at that version.
    if (start > 0) {
      auto raw = raw_open(dir);
      lay_out_version(raw, start);
    }
    // The raw connection above goes out of scope at the end of the if block, before open_database
    // runs on the same file.
    auto db = db::open_database(dir.str());
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_EQ(version_of(*db), 6) << start;
    // Streaming the start version shows which upgrade path diverged.
    EXPECT_EQ(schema_objects(*db), expected) << "from version " << start;
  }
}

// Rows are written at version 1, in patients, import_batches and actes, with the acte pointing at
// patient 1 and import 1. Migrating across five batches must keep them, with each added column
// reading NULL.
TEST(OpenDatabase, VersionOneFileGainsLaterColumnsAndKeepsItsRows) {
  TempDir dir;
  {
    auto raw = raw_open(dir);
    lay_out_version(raw, 1);
    ASSERT_TRUE(raw.exec("INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES "
                         "('Dupont Jean', 'DUPONT JEAN', '2024-01-01T00:00:00+00:00');"
                         "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
                         "VALUES ('t', 'f.pdf', 'h', 'effectuees', 'completed');"
                         "INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, "
                         "first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
                         "(1, '2024-01-02', 'AMK 8', 1720, 1204, 1, 1, 't', 't');")
                    .has_value());
  }
  // The inner block closes the raw connection before open_database runs its migrations.
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(version_of(*db), 6);
  auto stmt = db->prepare(
      "SELECT p.canonical_name, p.email IS NULL, p.phone IS NULL, a.payment_status IS NULL FROM patients p "
      "JOIN actes a ON a.patient_id = p.id");
  // The JOIN finds a row only if the acte still points at the surviving patient.
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->text(0), "Dupont Jean");
  EXPECT_EQ(stmt->int64(1), 1);
  EXPECT_EQ(stmt->int64(2), 1);
  EXPECT_EQ(stmt->int64(3), 1);
  // The 7 columns of version 3 plus category, recurrence and attachment_path from version 4 give
  // 10.
  EXPECT_EQ(columns_of(*db, "expenses").size(), 10u);
}

// A file of the previous version: the indexes come, and its imports count as made just
// before the upgrade (the highest ids of then, no answer in the order of answers).
TEST(OpenDatabase, VersionFourImportsCountAsMadeJustBeforeTheUpgrade) {
  // The rows made before the upgrade are 2 patients, 2 aliases, 1 acte, 1 change and 2
  // ambiguities.
  TempDir dir;
  {
    auto raw = raw_open(dir);
    lay_out_version(raw, 4);
    ASSERT_TRUE(raw.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
                         "VALUES ('t', 'a.pdf', 'h1', 'effectuees', 'completed'), "
                         "('t', 'b.pdf', 'h2', 'effectuees', 'completed_with_resolutions');"
                         "INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES "
                         "('A', 'A', 't'), ('B', 'B', 't');"
                         "INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, "
                         "source_import_id) VALUES (1, 'A', 'A', 't', 1), (2, 'B', 'B', 't', 2);"
                         "INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, "
                         "first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
                         "(1, '2024-01-02', 'AMK 8', 1720, 1204, 1, 2, 't', 't');"
                         "INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) "
                         "VALUES (1, 2, 'invoice_number', NULL, 'F1', 't');"
                         "INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, detail_message, "
                         "status, resolved_at) VALUES (2, '{}', 'fuzzy_patient_match', 'm', 'resolved', 't'), "
                         "(2, '{}', 'fuzzy_patient_match', 'm', 'pending', NULL);")
                    .has_value());
  }
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value()) << db.error();
  auto marks = db->prepare(
      "SELECT group_concat(prior_patient_id || ',' || prior_alias_id || ',' || prior_acte_id || ',' || "
      "prior_change_id || ',' || prior_ambiguity_id || ',' || prior_answer_seq, ' ') FROM import_batches");
  ASSERT_TRUE(*marks->step());
  // The version-5 UPDATE has no WHERE clause, so both batches receive the same highest ids:
  // "2,2,1,1,2,0". prior_answer_seq is 0 for each.
  EXPECT_EQ(marks->text(0), "2,2,1,1,2,0 2,2,1,1,2,0");
  // Their answers recorded nothing: the resolved one counts as given before every
  // answer recorded since (place 0), the pending one has no place.
  auto answers = db->prepare(
      "SELECT group_concat(status || ',' || ifnull(answer_seq, 'none'), ' ') FROM pending_ambiguities WHERE "
      "answer_kind IS NULL AND answer_patient_id IS NULL");
  ASSERT_TRUE(*answers->step());
  // The pending row has status 'pending', so the version-6 UPDATE passes it by and its answer_seq
  // stays NULL.
  EXPECT_EQ(answers->text(0), "resolved,0 pending,none");
}

// A file that the version before this one upgraded and used: its imports keep their
// marks, answers recorded since keep their place, and the answers given before that
// upgrade, which recorded nothing, take the place 0.
TEST(OpenDatabase, VersionFiveAnswersWithoutRecordTakeThePlaceBeforeEveryAnswer) {
  // The file starts at version 5, so only the version-6 batch runs. The marks written by hand,
  // including the non-zero ones of the second batch, must pass through untouched.
  TempDir dir;
  {
    auto raw = raw_open(dir);
    lay_out_version(raw, 5);
    ASSERT_TRUE(raw.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status, "
                         "prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, "
                         "prior_answer_seq) VALUES ('t', 'a.pdf', 'h1', 'effectuees', 'completed', 0, 0, 0, 0, 0, 0), "
                         "('t', 'b.pdf', 'h2', 'effectuees', 'completed', 4, 5, 6, 7, 3, 1);"
                         "INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, detail_message, "
                         "status, resolved_at, answer_kind, answer_seq) VALUES "
                         "(1, '{}', 'fuzzy_patient_match', 'm', 'resolved', 't', NULL, NULL), "
                         "(1, '{}', 'fuzzy_patient_match', 'm', 'resolved', 't', 'skipRow', 1), "
                         "(2, '{}', 'fuzzy_patient_match', 'm', 'pending', NULL, NULL, NULL);")
                    .has_value());
  }
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(version_of(*db), 6);
  auto marks = db->prepare(
      "SELECT group_concat(prior_patient_id || ',' || prior_alias_id || ',' || prior_acte_id || ',' || "
      "prior_change_id || ',' || prior_ambiguity_id || ',' || prior_answer_seq, ' ') FROM import_batches");
  ASSERT_TRUE(*marks->step());
  // The version-5 UPDATE that sets the marks is not run again, so "4,5,6,7,3,1" survives as
  // written.
  EXPECT_EQ(marks->text(0), "0,0,0,0,0,0 4,5,6,7,3,1");
  auto answers =
      db->prepare("SELECT group_concat(status || ',' || ifnull(answer_seq, 'none'), ' ') FROM pending_ambiguities");
  ASSERT_TRUE(*answers->step());
  // Row one was resolved with a NULL answer_seq, so it becomes 0. Row two already had 1 and keeps
  // it. Row three is pending and stays NULL.
  EXPECT_EQ(answers->text(0), "resolved,0 resolved,1 pending,none");
}

// The file starts at version 3, so the version-4 batch adds category with DEFAULT 'autre' while
// rows already exist.
TEST(OpenDatabase, VersionThreeExpensesReadCategoryAutre) {
  TempDir dir;
  {
    auto raw = raw_open(dir);
    lay_out_version(raw, 3);
    ASSERT_TRUE(raw.exec("INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, "
                         "created_at) VALUES ('Alice', 'Loyer', 50000, 1, '2024-01-01', 't'), "
                         "('Alice', 'Essence', 4000, 0, '2024-01-03', 't');")
                    .has_value());
  }
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value()) << db.error();
  auto stmt = db->prepare(
      "SELECT count(*), sum(category = 'autre'), sum(recurrence IS NULL), sum(attachment_path IS NULL) FROM "
      "expenses");
  ASSERT_TRUE(*stmt->step());
  // count(*) and the three sums of true conditions must all equal 2. Each of the 2 rows therefore
  // reads category 'autre' and has NULL recurrence and attachment_path.
  for (int col = 0; col < 4; ++col) EXPECT_EQ(stmt->int64(col), 2) << col;
}

TEST(OpenDatabase, CurrentAndLaterVersionsAreOpenedUnchanged) {
  // Version 7 stands for a file newer than the last batch. Both versions must be left with their
  // number and schema text unchanged.
  for (int64_t version : {6, 7}) {
    TempDir dir;
    std::string before;
    {
      auto raw = raw_open(dir);
      lay_out_version(raw, 6);
      // Overwrites the version already set to 6 by the last batch, keeping the version-6 schema.
      ASSERT_TRUE(raw.exec("PRAGMA user_version = " + std::to_string(version) + ";").has_value());
      before = schema_text(raw);
    }
    auto db = db::open_database(dir.str());
    ASSERT_TRUE(db.has_value()) << db.error();
    // open_database leaves a version above 6 as it is and does not bring it back to 6.
    EXPECT_EQ(version_of(*db), version);
    EXPECT_EQ(schema_text(*db), before);
  }
}

// A fresh file with user_version set to -3 must go through all six batches, like a version-0 file.
TEST(OpenDatabase, NegativeVersionCountsAsNewFile) {
  TempDir dir;
  {
    auto raw = raw_open(dir);
    ASSERT_TRUE(raw.exec("PRAGMA user_version = -3;").has_value());
  }
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(version_of(*db), 6);
  // names_of excludes sqlite_sequence, so 7 counts only the declared tables.
  EXPECT_EQ(names_of(*db, "table").size(), 7u);
}

TEST(OpenDatabase, FileThatIsNotADatabaseFails) {
  TempDir dir;
  // 4096 bytes of 'x' written where the database file is expected, with nothing a database would
  // need.
  std::ofstream(db_path(dir)) << std::string(4096, 'x');
  auto db = db::open_database(dir.str());
  ASSERT_FALSE(db.has_value());
  // SQLite's own message is expected in the error, passed through word for word.
  EXPECT_EQ(db.error(), "file is not a database");
}

// Each batch must apply completely or not at all. A failing statement must leave both user_version
// and every earlier statement of its batch undone.
TEST(OpenDatabase, BatchFailingPartWayLeavesVersionAndSchemaAsTheyWere) {
  TempDir dir;
  std::string before;
  {
    auto raw = raw_open(dir);
    lay_out_version(raw, 1);
    // The version-2 batch adds email, then phone: a phone column already present makes
    // its second statement fail after the first succeeded.
    ASSERT_TRUE(raw.exec("ALTER TABLE patients ADD COLUMN phone TEXT;").has_value());
    // Snapshot taken after the extra phone column, so it already contains the state the failed
    // batch must return to.
    before = schema_text(raw);
  }
  auto db = db::open_database(dir.str());
  ASSERT_FALSE(db.has_value());
  // The error text comes from SQLite and names the statement of the batch that failed.
  EXPECT_EQ(db.error(), "duplicate column name: phone");

  // A raw connection reads the file without running migrations, so the version and schema seen
  // here are exactly what the failed attempt left.
  auto raw = raw_open(dir);
  EXPECT_EQ(version_of(raw), 1);
  // The schema text is unchanged, so the email column that the batch added before failing was
  // undone as well.
  EXPECT_EQ(schema_text(raw), before);
  // Once the cause is gone, the next start runs the same batch again and reaches 6.
  ASSERT_TRUE(raw.exec("ALTER TABLE patients DROP COLUMN phone;").has_value());
  // The raw connection is closed before open_database opens the same file again.
  raw.close();
  auto again = db::open_database(dir.str());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(version_of(*again), 6);
}

// The tables come from open_database, so these checks depend on the constraints it declared and on
// its foreign_keys setting.
TEST(OpenDatabase, ConstraintsAreEnforced) {
  TempDir dir;
  auto db = db::open_database(dir.str());
  ASSERT_TRUE(db.has_value());
  // Sets up one patient, one import with hash h1 and one acte referencing both. Each case below
  // collides with these rows.
  ASSERT_TRUE(db->exec("INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES ('A', 'A', 't');"
                       "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
                       "VALUES ('t', 'f', 'h1', 'effectuees', 'completed');"
                       "INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, "
                       "first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
                       "(1, '2024-01-02', 'AMK 8', 1720, 1204, 1, 1, 't', 't');")
                  .has_value());
  // Pairs each statement with the exact SQLite error text it must produce.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"DELETE FROM patients WHERE id = 1;", "FOREIGN KEY constraint failed"},
      {"INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
       "('t', 'g', 'h1', 'effectuees', 'completed');",
       "UNIQUE constraint failed: import_batches.file_hash"},
      {"INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, first_seen_import_id, "
       "last_updated_import_id, created_at, updated_at) VALUES (1, '2024-01-02', 'AMK 8', 1, 1, 1, 1, 't', 't');",
       "UNIQUE constraint failed: actes.patient_id, actes.acte_date, actes.cotation"},
  };
  // Each case must fail. The same connection is reused across cases, since a failed statement
  // leaves the earlier rows in place.
  for (const auto& c : cases) {
    auto st = db->exec(c.sql);
    ASSERT_FALSE(st.has_value()) << c.sql;
    EXPECT_EQ(st.error(), c.error);
  }
}
