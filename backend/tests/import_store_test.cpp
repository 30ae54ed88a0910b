// The shared store operations against a migrated database.
#include <gtest/gtest.h>

#include "import/names.h"
#include "import/store.h"
#include "support/import_support.h"
#include "util/clock.h"

namespace praxalo::import {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // The fake clock advances one second per read, so each timestamp taken in a test differs from
  // the one before. Tests below rely on this to show that a field was rewritten, or that two
  // fields were read separately. The static tick keeps counting across tests.
  void SetUp() override {
    set_clock([] {
      static int64_t tick = 0;
      return TimePoint(std::chrono::seconds(1'700'000'000 + tick++));
    });
    // Actes and aliases cite an import batch, so each test starts with one batch inserted
    // directly.
    ASSERT_TRUE(
        db_.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
                 "VALUES ('t', 'a.pdf', 'h1', 'effectuees', 'in_progress')"));
    batch_ = db_.last_insert_rowid();
  }
  void TearDown() override { set_clock({}); }

  // Fails the test when the query yields no row, and maps SQL null to "NULL".
  std::string text(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->is_null(0) ? "NULL" : stmt->text(0);
  }
  int64_t count(const std::string& sql) { return *db::query_int64(db_, sql); }

  // These amount strings only reach ambiguity payloads; insert_acte takes the cents separately.
  ParsedRow row(std::string date, std::optional<std::string> invoice = std::nullopt) {
    return ParsedRow{date, "DUPONT Jean", "T1", "AMK 8", std::move(invoice), "12.50", "2.50", std::nullopt};
  }

  // Stores an acte on 2024-03-05 with the cents given here and returns its rowid.
  int64_t acte(int64_t patient, std::optional<std::string> invoice, int64_t fee, int64_t retro) {
    EXPECT_TRUE(insert_acte(db_, patient, row("2024-03-05", std::move(invoice)), fee, retro, batch_));
    return db_.last_insert_rowid();
  }

  // dir_ is declared before db_, so the directory exists when db_'s initializer opens the database
  // inside it.
  testing::TempDir dir_;
  db::Database db_ = testing::open_test_database(dir_.path());
  int64_t batch_ = 0;
};

// The canonical name is the raw text with its spaces kept. The normalized key is stored exactly as
// passed, not recomputed, and the alias is marked as confirmed.
TEST_F(StoreTest, CreatePatientKeepsTheRawNameAndAddsAConfirmedAlias) {
  auto id = create_patient_with_alias(db_, " Dupont  Jean ", "DUPONT JEAN", batch_);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(text("SELECT canonical_name || '|' || normalized_name FROM patients"), " Dupont  Jean |DUPONT JEAN");
  EXPECT_EQ(text("SELECT patient_id || '|' || alias_raw || '|' || alias_normalized || '|' || source_import_id || '|' "
                 "|| confirmed_by_user FROM patient_aliases"),
            std::to_string(*id) + "| Dupont  Jean |DUPONT JEAN|" + std::to_string(batch_) + "|1");
  // Patient and alias read the clock separately.
  EXPECT_NE(text("SELECT created_at FROM patients"), text("SELECT first_seen_at FROM patient_aliases"));
}

// A second spelling with the same normalized key adds nothing, and the original raw alias stays.
TEST_F(StoreTest, AliasForAKeyThePatientHasIsIgnored) {
  auto id = *create_patient_with_alias(db_, "DUPONT Jean", "DUPONT JEAN", batch_);
  ASSERT_TRUE(insert_patient_alias(db_, id, "Dupont-Jean", "DUPONT JEAN", batch_, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient_aliases"), 1);
  EXPECT_EQ(text("SELECT alias_raw FROM patient_aliases"), "DUPONT Jean");
}

// MARTIN PAUL ends up as a key of both patients, and lookup returns the patient whose alias was
// stored first. A bare "MARTIN" matches nothing, so the whole key must match.
TEST_F(StoreTest, AliasLookupTakesTheOldestAliasOfASharedKey) {
  auto first = *create_patient_with_alias(db_, "MARTIN Paul", "MARTIN PAUL", batch_);
  auto second = *create_patient_with_alias(db_, "MARTIN Luc", "MARTIN LUC", batch_);
  ASSERT_TRUE(insert_patient_alias(db_, second, "MARTIN Paul", "MARTIN PAUL", batch_, 1));
  EXPECT_EQ(*find_patient_by_alias(db_, "MARTIN PAUL"), std::optional<int64_t>(first));
  EXPECT_EQ(*find_patient_by_alias(db_, "MARTIN LUC"), std::optional<int64_t>(second));
  EXPECT_EQ(*find_patient_by_alias(db_, "MARTIN"), std::nullopt);
}

// Date and cotation must match byte for byte: another date format, a doubled space, lower case or
// another patient id all miss.
TEST_F(StoreTest, ActeLookupComparesDateAndCotationAsText) {
  auto p = *create_patient_with_alias(db_, "DUPONT Jean", "DUPONT JEAN", batch_);
  const int64_t id = acte(p, "F1", 1250, 250);
  auto found = find_acte(db_, p, "2024-03-05", "AMK 8");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ExistingActe{id, "F1", 1250, 250}));
  EXPECT_EQ(*find_acte(db_, p, "05/03/2024", "AMK 8"), std::nullopt);
  EXPECT_EQ(*find_acte(db_, p, "2024-03-05", "AMK  8"), std::nullopt);
  EXPECT_EQ(*find_acte(db_, p, "2024-03-05", "amk 8"), std::nullopt);
  EXPECT_EQ(*find_acte(db_, p + 1, "2024-03-05", "AMK 8"), std::nullopt);
  // A new acte has the inserting batch as both first seen and last updated, and one timestamp for
  // created and updated. It also carries the row's treatment number, with a null ordonnance owner
  // and payment status.
  EXPECT_EQ(text("SELECT first_seen_import_id || '|' || last_updated_import_id || '|' || (created_at = updated_at) "
                 "|| '|' || trt_number || '|' || IFNULL(ordonnance_owner, 'NULL') || '|' || "
                 "IFNULL(payment_status, 'NULL') FROM actes"),
            std::to_string(batch_) + "|" + std::to_string(batch_) + "|1|T1|NULL|NULL");
}

TEST_F(StoreTest, TouchAndFillInvoiceNumber) {
  auto p = *create_patient_with_alias(db_, "DUPONT Jean", "DUPONT JEAN", batch_);
  // The acte starts without a number; the second batch below acts as the later import.
  const int64_t id = acte(p, std::nullopt, 1250, 250);
  ASSERT_TRUE(
      db_.exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
               "VALUES ('t', 'b.pdf', 'h2', 'effectuees', 'in_progress')"));
  const int64_t later = db_.last_insert_rowid();
  const std::string created = text("SELECT updated_at FROM actes");
  // touch_acte moves the last updater and the timestamp, but keeps first_seen_import_id and logs
  // nothing.
  ASSERT_TRUE(touch_acte(db_, id, later));
  EXPECT_EQ(text("SELECT first_seen_import_id || '|' || last_updated_import_id FROM actes"),
            std::to_string(batch_) + "|" + std::to_string(later));
  EXPECT_NE(text("SELECT updated_at FROM actes"), created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM acte_changelog"), 0);

  // fill_invoice_number logs one entry from NULL, stamped with the acte's new updated_at.
  ASSERT_TRUE(fill_invoice_number(db_, id, "F-77", later));
  EXPECT_EQ(text("SELECT invoice_number FROM actes"), "F-77");
  EXPECT_EQ(count("SELECT COUNT(*) FROM acte_changelog"), 1);
  EXPECT_EQ(text("SELECT field || '|' || IFNULL(old_value, 'NULL') || '|' || new_value || '|' || import_id || '|' || "
                 "(changed_at = (SELECT updated_at FROM actes)) FROM acte_changelog"),
            "invoice_number|NULL|F-77|" + std::to_string(later) + "|1");
}

TEST_F(StoreTest, ApplyNewValuesLogsEachChangedField) {
  auto p = *create_patient_with_alias(db_, "DUPONT Jean", "DUPONT JEAN", batch_);
  const int64_t id = acte(p, "12345", 1250, 250);
  // One log entry per field that differs from the ExistingActe given, in field order. Clearing
  // 12345 and raising retro from 250 to 300 give two entries; the unchanged honoraires gives none.
  ASSERT_TRUE(apply_new_values(db_, ExistingActe{id, "12345", 1250, 250}, std::nullopt, 1250, 300, batch_));
  EXPECT_EQ(text("SELECT IFNULL(invoice_number, 'NULL') || '|' || honoraires_cents || '|' || retro_cents FROM actes"),
            "NULL|1250|300");
  EXPECT_EQ(text("SELECT group_concat(field || ':' || IFNULL(old_value, 'NULL') || '>' || IFNULL(new_value, 'NULL'), "
                 "',') FROM (SELECT * FROM acte_changelog ORDER BY id)"),
            "invoice_number:12345>NULL,retro_cents:250>300");

  // The same values again: seen, but nothing logged.
  const std::string before = text("SELECT updated_at FROM actes");
  // With equal values nothing is logged, but updated_at still moves.
  ASSERT_TRUE(apply_new_values(db_, ExistingActe{id, std::nullopt, 1250, 300}, std::nullopt, 1250, 300, batch_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM acte_changelog"), 2);
  EXPECT_NE(text("SELECT updated_at FROM actes"), before);

  // A negative honoraires and a zero retro are written like any other amount, giving three
  // entries.
  ASSERT_TRUE(apply_new_values(db_, ExistingActe{id, std::nullopt, 1250, 300}, "9", -350, 0, batch_));
  EXPECT_EQ(text("SELECT group_concat(field || ':' || IFNULL(old_value, 'NULL') || '>' || IFNULL(new_value, 'NULL'), "
                 "',') FROM (SELECT * FROM acte_changelog WHERE id > 2 ORDER BY id)"),
            "invoice_number:NULL>9,honoraires_cents:1250>-350,retro_cents:300>0");
}

TEST_F(StoreTest, PendingAmbiguityStoresPayloadAndCandidates) {
  ParsedRow r = row("2024-03-05");
  // A conflict with patient 4 and no candidates stores "[]".
  ASSERT_TRUE(insert_pending_ambiguity(db_, batch_, r, 4, kConflictingFieldUpdate, {}, "msg"));
  std::vector<MatchCandidate> candidates = {{7, "DUPONT \"Jean\"", 1.0}, {3, "DUPOND Jean", 0.9333333333333333}};
  // Candidates are written with their keys in alphabetical order, embedded quotes escaped, and
  // scores in shortest round-trip form, with 1.0 keeping its decimal.
  ASSERT_TRUE(insert_pending_ambiguity(db_, batch_, r, std::nullopt, kFuzzyPatientMatch, candidates, "m2"));
  auto stmt = *db_.prepare(
      "SELECT import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status, resolution, "
      "resolved_at FROM pending_ambiguities ORDER BY id");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.int64(0), batch_);
  EXPECT_EQ(stmt.text(1), write_ambiguity_payload(AmbiguityPayload{r, 4}));
  EXPECT_EQ(stmt.text(2), "conflicting_field_update");
  EXPECT_EQ(stmt.text(3), "[]");
  EXPECT_EQ(stmt.text(4), "msg");
  EXPECT_EQ(stmt.text(5), "pending");
  // A new ambiguity starts with no resolution and no resolution time.
  EXPECT_TRUE(stmt.is_null(6) && stmt.is_null(7));
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(stmt.text(1),
            "{\"row\":{\"date\":\"2024-03-05\",\"patientRaw\":\"DUPONT Jean\",\"trtNumber\":\"T1\",\"cotation\":\"AMK "
            "8\",\"invoiceNumber\":null,\"honoraires\":\"12.50\",\"retro\":\"2.50\",\"ordonnanceOwner\":null},"
            "\"patient_id\":null}");
  EXPECT_EQ(stmt.text(2), "fuzzy_patient_match");
  EXPECT_EQ(stmt.text(3),
            "[{\"canonical_name\":\"DUPONT \\\"Jean\\\"\",\"patient_id\":7,\"score\":1.0},"
            "{\"canonical_name\":\"DUPOND Jean\",\"patient_id\":3,\"score\":0.9333333333333333}]");
}

TEST_F(StoreTest, FinalizeWritesCountersAndStatus) {
  // Counters and status replace the batch's values; concatenated, 10, 4, 3, 2 and 1 read as
  // "104321".
  ASSERT_TRUE(finalize_import_batch(db_, batch_, 10, 4, 3, 2, 1, "completed_with_resolutions"));
  EXPECT_EQ(text("SELECT rows_parsed || rows_inserted || rows_updated || rows_unchanged || rows_ambiguous || status "
                 "FROM import_batches"),
            "104321completed_with_resolutions");
  // An unknown batch id updates nothing and still succeeds.
  EXPECT_TRUE(finalize_import_batch(db_, batch_ + 100, 1, 1, 0, 0, 0, "completed"));  // no such batch: no error
}

TEST_F(StoreTest, ErrorsAreTheDatabaseMessage) {
  // An acte for a patient that does not exist breaks the foreign key.
  auto st = insert_acte(db_, 999, row("2024-03-05"), 1, 1, batch_);
  ASSERT_FALSE(st);
  // The error text is the database's own message, with no prefix added.
  EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace praxalo::import
