// The import history, the undo of the newest import and the reset, on tables filled
// with SQL as an import and its resolutions leave them.
#include <gtest/gtest.h>

#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

// An import of January: two patients, three actes, one ambiguity still pending, and
// an expense that nothing here may touch.
const char* kJanuary = R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, practitioner, date_range_start,
  date_range_end, rows_parsed, rows_inserted, rows_updated, rows_unchanged, rows_ambiguous, status)
  VALUES (1, '2024-02-01T09:00:00+00:00', 'janvier.pdf', 'h1', 'effectuees', 'Mme Kiné', '2024-01-01', '2024-01-31',
  4, 3, 0, 0, 1, 'completed_with_resolutions');
INSERT INTO patients (id, canonical_name, normalized_name, created_at, email, phone)
  VALUES (1, 'Dupont Jean', 'DUPONT JEAN', '2024-02-01T09:00:00+00:00', 'jd@example.fr', NULL),
         (2, 'Martin Anne', 'MARTIN ANNE', '2024-02-01T09:00:00+00:00', NULL, '0600000000');
INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (1, 1, 'Dupont Jean', 'DUPONT JEAN', '2024-02-01T09:00:00+00:00', 1, 1),
         (2, 2, 'Martin Anne', 'MARTIN ANNE', '2024-02-01T09:00:00+00:00', 1, 1);
INSERT INTO actes (id, patient_id, acte_date, cotation, ordonnance_owner, invoice_number, honoraires_cents, retro_cents,
  trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at)
  VALUES (1, 1, '2024-01-02', 'AMK 8', 'Dr X', NULL, 1250, 250, '001', 1, 1, '2024-02-01T09:00:00+00:00', '2024-02-01T09:00:00+00:00'),
         (2, 2, '2024-01-03', 'AMK 8', NULL, 'F1', 1250, 250, '002', 1, 1, '2024-02-01T09:00:00+00:00', '2024-02-01T09:00:00+00:00'),
         (3, 1, '2024-01-04', 'AMK 7.5', NULL, NULL, 1000, 200, NULL, 1, 1, '2024-02-01T09:00:00+00:00', '2024-02-01T09:00:00+00:00');
INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status)
  VALUES (1, 1, '{}', 'fuzzy_patient_match', '[]', 'message', 'pending');
INSERT INTO expenses (id, owner_name, label, amount_cents, is_fixed, incurred_on, created_at, category)
  VALUES (1, 'Kiné', 'Loyer', 50000, 1, '2024-01-01', '2024-01-01T00:00:00+00:00', 'loyer');
)sql";

// An import of February as the pipeline and the resolutions of its ambiguities leave
// it: acte 1's invoice filled (F9) then changed by a resolution (F10); acte 2 given a
// new invoice and fee by a resolution; acte 3 only seen again; a new patient with an
// acte whose invoice it filled itself; a new alias and acte for patient 1 from a
// fuzzy match; two ambiguities of its own.
const char* kFebruary = R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, rows_inserted,
  rows_updated, rows_unchanged, rows_ambiguous, status)
  VALUES (2, '2024-03-01T09:00:00+00:00', 'fevrier.pdf', 'h2', 'effectuees_et_facturees', 6, 1, 1, 1, 3,
  'completed_with_resolutions');
UPDATE actes SET invoice_number = 'F10', last_updated_import_id = 2, updated_at = '2024-03-02T09:00:00+00:00' WHERE id = 1;
UPDATE actes SET invoice_number = 'F2', honoraires_cents = 1300, last_updated_import_id = 2,
  updated_at = '2024-03-02T09:00:00+00:00' WHERE id = 2;
UPDATE actes SET last_updated_import_id = 2, updated_at = '2024-03-01T09:00:00+00:00' WHERE id = 3;
INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (3, 'Durand Paul', 'DURAND PAUL', '2024-03-01T09:00:00+00:00');
INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (3, 3, 'Durand Paul', 'DURAND PAUL', '2024-03-01T09:00:00+00:00', 2, 1),
         (4, 1, 'DUPONT J.', 'DUPONT J.', '2024-03-02T09:00:00+00:00', 2, 1);
INSERT INTO actes (id, patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents,
  first_seen_import_id, last_updated_import_id, created_at, updated_at)
  VALUES (4, 3, '2024-02-05', 'AMK 8', 'F3', 1250, 250, 2, 2, '2024-03-01T09:00:00+00:00', '2024-03-01T09:00:00+00:00'),
         (5, 1, '2024-02-06', 'AMK 8', NULL, 1250, 250, 2, 2, '2024-03-02T09:00:00+00:00', '2024-03-02T09:00:00+00:00');
INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) VALUES
  (1, 2, 'invoice_number', NULL, 'F9', '2024-03-01T09:00:00+00:00'),
  (4, 2, 'invoice_number', NULL, 'F3', '2024-03-01T09:00:00+00:00'),
  (1, 2, 'invoice_number', 'F9', 'F10', '2024-03-02T09:00:00+00:00'),
  (2, 2, 'invoice_number', 'F1', 'F2', '2024-03-02T09:00:00+00:00'),
  (2, 2, 'honoraires_cents', '1250', '1300', '2024-03-02T09:00:00+00:00');
INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message,
  status, resolved_at)
  VALUES (2, 2, '{}', 'conflicting_field_update', '[]', 'message', 'resolved', '2024-03-02T09:00:00+00:00'),
         (3, 2, '{}', 'fuzzy_patient_match', '[]', 'message', 'pending', NULL);
)sql";

// What an undo of these imports does not give back: the update times of the actes it
// wrote, and the marks of the import left. February's resolved ambiguity records no
// answer, as an earlier version of the program leaves it, so it counts as answered
// before every import's marks: January's marks are raised to where the tables stood
// then, and January's own undo takes its rows out by their import id.
const std::vector<std::string> kNotRestored = {
    "actes.updated_at",
    "import_batches.prior_patient_id",
    "import_batches.prior_alias_id",
    "import_batches.prior_acte_id",
    "import_batches.prior_change_id",
    "import_batches.prior_ambiguity_id",
    "import_batches.prior_answer_seq",
};

void expect_marks_of_january(ReviewApp& app) {
  EXPECT_EQ(app.rows("SELECT prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, "
                     "prior_answer_seq FROM import_batches"),
            std::vector<std::string>{"3|4|5|5|3|0"});
}

Value undo_result(const char* file, int deleted, int reverted, int removed) {
  return Value{{"fileName", file}, {"rowsDeleted", deleted}, {"rowsReverted", reverted}, {"patientsRemoved", removed}};
}

TEST(ReviewHistory, EmptyDatabase) {
  ReviewApp app;
  std::string before = app.snapshot();
  EXPECT_EQ(app.call("get_import_history").value(), Value::array());
  EXPECT_EQ(app.call("undo_last_import").error(), "Aucun import à annuler.");
  EXPECT_EQ(app.call("reset_database").value(), nullptr);
  EXPECT_EQ(app.snapshot(), before);
}

TEST(ReviewHistory, ListsNewestFirstWithEveryField) {
  ReviewApp app;
  app.exec(kJanuary);
  app.exec(kFebruary);
  auto history = app.call("get_import_history").value();
  ASSERT_EQ(history.size(), 2u);
  std::string text = app.call_text("get_import_history").value();
  EXPECT_EQ(text.substr(0, text.find("},") + 1),
            R"([{"id":2,"importedAt":"2024-03-01T09:00:00+00:00","fileName":"fevrier.pdf",)"
            R"("reportVariant":"effectuees_et_facturees","rowsParsed":6,"rowsInserted":1,"rowsUpdated":1,)"
            R"("rowsUnchanged":1,"rowsAmbiguous":3,"status":"completed_with_resolutions"})");
  EXPECT_EQ(history[1]["id"], 1);
  EXPECT_EQ(history[1]["fileName"], "janvier.pdf");
}

// Undo restores every table as it was before the import (only the update times of
// the actes it wrote stay), and works as a stack until nothing is left.
TEST(ReviewHistory, UndoRestoresTheTablesAndWorksAsAStack) {
  ReviewApp app;
  app.exec(kJanuary);
  std::string before_february = app.snapshot(kNotRestored);
  app.exec(kFebruary);

  EXPECT_EQ(app.call("undo_last_import").value(), undo_result("fevrier.pdf", 2, 3, 1));
  EXPECT_EQ(app.snapshot(kNotRestored), before_february);
  expect_marks_of_january(app);
  // The acte that was only seen again keeps the time of the undone sighting.
  EXPECT_EQ(app.scalar("SELECT updated_at = '2024-03-01T09:00:00+00:00' FROM actes WHERE id = 3"), 1);
  auto history = app.call("get_import_history").value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["id"], 1);

  EXPECT_EQ(app.call("undo_last_import").value(), undo_result("janvier.pdf", 3, 0, 2));
  EXPECT_EQ(app.call("undo_last_import").error(), "Aucun import à annuler.");
  EXPECT_EQ(app.rows("SELECT id, label FROM expenses"), std::vector<std::string>{"1|'Loyer'"});
  EXPECT_EQ(app.call("get_import_history").value(), Value::array());

  // Ids are never reused.
  app.exec(
      "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) "
      "VALUES ('t', 'mars.pdf', 'h3', 'effectuees', 'completed')");
  EXPECT_EQ(app.scalar("SELECT MAX(id) FROM import_batches"), 3);
}

// The last writer an acte goes back to is the import of its newest other change, newest
// in the order written whatever its time text, else the import that created it.
TEST(ReviewHistory, UndoHandsTheActeBackToItsPreviousWriter) {
  ReviewApp app;
  app.exec(kJanuary);
  app.exec(R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, status)
  VALUES (2, 't', 'b.pdf', 'h2', 'effectuees', 'completed'), (3, 't', 'c.pdf', 'h3', 'effectuees', 'completed'),
         (4, 't', 'd.pdf', 'h4', 'effectuees', 'completed');
-- import 3's change was written before the later resolution of an import 2 ambiguity,
-- under a clock that was set back in between
INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) VALUES
  (1, 3, 'retro_cents', '200', '250', '2024-04-02T00:00:00+00:00'),
  (1, 2, 'retro_cents', '150', '200', '2024-04-01T00:00:00+00:00');
UPDATE actes SET last_updated_import_id = 4 WHERE id IN (1, 3);
)sql");
  EXPECT_EQ(app.call("undo_last_import").value(), undo_result("d.pdf", 0, 2, 0));
  EXPECT_EQ(app.rows("SELECT id, last_updated_import_id FROM actes WHERE id IN (1, 3) ORDER BY id"),
            (std::vector<std::string>{"1|2", "3|1"}));
}

TEST(ReviewHistory, PatientWithAnActeOfAnotherImportStays) {
  ReviewApp app;
  app.exec(kJanuary);
  app.exec(R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, status)
  VALUES (2, 't', 'b.pdf', 'h2', 'effectuees', 'completed');
INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (3, 'Durand Paul', 'DURAND PAUL', 't');
INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (3, 'Durand Paul', 'DURAND PAUL', 't', 2, 1);
-- filed for the new patient by the resolution of an ambiguity of import 1
INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, first_seen_import_id,
  last_updated_import_id, created_at, updated_at) VALUES (3, '2024-01-09', 'AMK 8', 1250, 250, 1, 1, 't', 't');
)sql");
  EXPECT_EQ(app.call("undo_last_import").value(), undo_result("b.pdf", 0, 0, 0));
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patients WHERE id = 3"), 1);
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patient_aliases WHERE patient_id = 3"), 0);
}

// An old amount is read back as a signed decimal integer and nothing else; what does
// not read so fails on the column's NOT NULL constraint and the undo changes nothing.
TEST(ReviewHistory, StoredOldAmountsAreReadStrictly) {
  struct Case {
    const char* old_value;  // SQL literal
    const char* error;      // empty: the undo succeeds
    int64_t restored;
  };
  const Case cases[] = {
      {"'180'", "", 180},
      {"'+180'", "", 180},
      {"'-35'", "", -35},
      {"'-9223372036854775808'", "", INT64_MIN},
      {"NULL", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'abc'", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'1.5'", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"' 12'", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'12 '", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'+'", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'+-5'", "NOT NULL constraint failed: actes.retro_cents", 0},
      {"'9223372036854775808'", "NOT NULL constraint failed: actes.retro_cents", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_value);
    ReviewApp app;
    app.exec(kJanuary);
    app.exec(kFebruary);
    app.exec(std::string("INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) "
                         "VALUES (3, 2, 'retro_cents', ") +
             c.old_value + ", '200', '2024-03-01T09:00:00+00:00')");
    std::string before = app.snapshot();
    auto undone = app.call("undo_last_import");
    if (*c.error) {
      EXPECT_EQ(undone.error(), c.error);
      EXPECT_EQ(app.snapshot(), before);
    } else {
      ASSERT_TRUE(undone.has_value()) << undone.error();
      EXPECT_EQ(app.scalar("SELECT retro_cents FROM actes WHERE id = 3"), c.restored);
    }
  }
}

// An acte that an answer of an older import wrote last after the import changed it: the
// undo still takes the import's changes back, and the batch goes.
TEST(ReviewHistory, UndoOfAnActeAnOlderImportWroteLast) {
  ReviewApp app;
  app.exec(kJanuary);
  std::string before_february = app.snapshot(kNotRestored);
  app.exec(kFebruary);
  app.exec("UPDATE actes SET last_updated_import_id = 1 WHERE id = 2");
  EXPECT_EQ(app.call("undo_last_import").value(), undo_result("fevrier.pdf", 2, 3, 1));
  EXPECT_EQ(app.snapshot(kNotRestored), before_february);
  expect_marks_of_january(app);
}

TEST(ReviewHistory, ResetEmptiesImportedTablesAndKeepsExpensesAndCounters) {
  ReviewApp app;
  app.exec(kJanuary);
  app.exec(kFebruary);
  std::string sequences = app.rows("SELECT group_concat(name || '=' || seq) FROM sqlite_sequence").front();
  EXPECT_EQ(app.call("reset_database").value(), nullptr);
  for (const char* table :
       {"pending_ambiguities", "acte_changelog", "actes", "patient_aliases", "patients", "import_batches"}) {
    EXPECT_EQ(app.scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(app.rows("SELECT id, label FROM expenses"), std::vector<std::string>{"1|'Loyer'"});
  EXPECT_EQ(app.rows("SELECT group_concat(name || '=' || seq) FROM sqlite_sequence").front(), sequences);
  EXPECT_EQ(app.call("get_import_history").value(), Value::array());
  EXPECT_EQ(app.call("undo_last_import").error(), "Aucun import à annuler.");
}

}  // namespace
}  // namespace praxalo::testing
