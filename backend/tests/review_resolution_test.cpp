// Resolving pending ambiguities through the command: every pair of ambiguity type
// and decision, the failures that must leave everything as it was, and a decision
// sent twice. Each effect is written as the SQL that should have the same result, on
// a second database with the same fixture.
#include <gtest/gtest.h>

#include <regex>

#include "support/review_app.h"
#include "util/clock.h"

namespace praxalo::testing {
namespace {

using json::Value;

// The same instant that SetUp pins the clock to, written as an SQL text literal. Being a macro, it
// can be joined at compile time to the neighbouring literals, as in kNewAliasAndActe, so the
// timestamps the command writes compare equal to the expected SQL.
#define NOW_SQL "'2024-06-01T12:00:00+00:00'"

// Patient 1 with one acte from January; February's import held three rows: a fuzzy
// match, a conflict on patient 1's acte (no invoice number any more, another
// retrocession) and a row of a type this version does not know. Each import carries
// the marks it records.
const char* kFixture = R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, rows_inserted, status)
  VALUES (1, '2024-02-01T09:00:00+00:00', 'janvier.pdf', 'h1', 'effectuees', 1, 1, 'completed');
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, rows_ambiguous, status)
  VALUES (2, '2024-03-01T09:00:00+00:00', 'fevrier.pdf', 'h2', 'effectuees_et_facturees', 3, 3, 'completed_with_resolutions');
INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (1, 'Dupont Jean', 'DUPONT JEAN', '2024-02-01T09:00:00+00:00');
INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (1, 1, 'Dupont Jean', 'DUPONT JEAN', '2024-02-01T09:00:00+00:00', 1, 1);
INSERT INTO actes (id, patient_id, acte_date, cotation, ordonnance_owner, invoice_number, honoraires_cents, retro_cents,
  trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at)
  VALUES (1, 1, '2024-01-02', 'AMK 8', 'Dr X', 'F1', 1250, 250, '001', 1, 1, '2024-02-01T09:00:00+00:00', '2024-02-01T09:00:00+00:00');
INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status) VALUES
  (10, 2, '{"row":{"date":"2024-02-05","patientRaw":"Dupont  Jeanne","trtNumber":"002","cotation":"AMK 8","invoiceNumber":null,"honoraires":"12.50","retro":"2.50","ordonnanceOwner":null},"patient_id":null}',
   'fuzzy_patient_match', '[{"canonical_name":"Dupont Jean","patient_id":1,"score":0.93}]', 'M1', 'pending'),
  (20, 2, '{"row":{"date":"2024-01-02","patientRaw":"Dupont Jean","trtNumber":"001","cotation":"AMK 8","invoiceNumber":null,"honoraires":"12.50","retro":"3.00","ordonnanceOwner":null},"patient_id":1}',
   'conflicting_field_update', '[]', 'M2', 'pending'),
  (30, 2, '{"row":{"date":"2024-02-07","patientRaw":"Dupont Jean","cotation":"AMK 8","honoraires":"12.50","retro":"2.50"}}',
   'mystery', NULL, 'M3', 'pending');
UPDATE import_batches SET prior_patient_id = 0, prior_alias_id = 0, prior_acte_id = 0, prior_change_id = 0,
  prior_ambiguity_id = 0, prior_answer_seq = 0 WHERE id = 1;
UPDATE import_batches SET prior_patient_id = 1, prior_alias_id = 1, prior_acte_id = 1, prior_change_id = 0,
  prior_ambiguity_id = 0, prior_answer_seq = 0 WHERE id = 2;
)sql";

// The acte that filing ambiguity 10's row should create. Its id is 2 because the fixture holds
// only acte 1, and import 2 is both its first and last import. The amounts are in cents: "12.50"
// gives 1250 and "2.50" gives 250. %P stands for the patient id, which filed_for puts in.
const char* kNewAliasAndActe =
    "INSERT INTO actes (id, patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents, "
    "trt_number, "
    "first_seen_import_id, last_updated_import_id, created_at, updated_at) "
    "VALUES (2, %P, '2024-02-05', 'AMK 8', NULL, 1250, 250, '002', 2, 2, " NOW_SQL ", " NOW_SQL ");";

// Puts the patient id in place of the single %P in the template; find must succeed, so the
// template has to keep that marker. For example, filed_for(7) yields "VALUES (2, 7, '2024-02-05',
// ...".
std::string filed_for(int patient) {
  std::string sql = kNewAliasAndActe;
  return sql.replace(sql.find("%P"), 2, std::to_string(patient));
}

// The conflict that an answer holds for the user when the row meets an acte of the
// patient with other values: the row of ambiguity 10 on that date, for patient 1.
std::string conflict_held_by_answer(int id, const std::string& date) {
  // The expected conflict row is built by string joins so the date appears both in the payload and
  // in the message. The doubled quote in l''acte is SQL escaping inside the literal. The payload
  // carries patient_id 1 because the answer that raised the conflict had settled the patient.
  return "INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
         "detail_message, status) VALUES (" +
         std::to_string(id) + ", 2, '{\"row\":{\"date\":\"" + date +
         R"(","patientRaw":"Dupont  Jeanne","trtNumber":"002","cotation":"AMK 8","invoiceNumber":null,)"
         R"("honoraires":"12.50","retro":"2.50","ordonnanceOwner":null},"patient_id":1}', 'conflicting_field_update', )"
         "'[]', 'Conflit sur l''acte du " +
         date +
         R"( pour "Dupont  Jeanne" (AMK 8) : les données déjà enregistrées diffèrent de ce nouvel import (facture ou )"
         "montant). Choisissez quelle version garder.', 'pending');";
}

// Every successful case ends with this status change; resolved_at is NOW_SQL because the clock is
// pinned.
std::string resolved(int id) {
  return "UPDATE pending_ambiguities SET status = 'resolved', resolved_at = " NOW_SQL " WHERE id = " +
         std::to_string(id) + ";";
}

// Resolution values as the command receives them: only a kind, or for useExistingPatient a kind
// plus patientId.
Value kind(const char* k) { return Value{{"kind", k}}; }
Value use_existing(int64_t id) { return Value{{"kind", "useExistingPatient"}, {"patientId", id}}; }

// The exact text a refused pairing answers. The resolution is named with a capital letter, and
// useExistingPatient carries its id, as in "UseExistingPatient { patient_id: 1 }".
std::string incompatible(const std::string& resolution, const std::string& type) {
  return "résolution '" + resolution + "' incompatible avec le type d'ambiguïté '" + type + "'";
}

// Every test here depends on the pinned clock. Without it, the timestamps the command writes would
// differ from NOW_SQL and no snapshot would match. TearDown passes an empty function to set_clock
// after each test.
class ReviewResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock([] {
      TimePoint t;
      // The result of the parse is ignored; the text is the same instant as NOW_SQL.
      parse_rfc3339("2024-06-01T12:00:00+00:00", t);
      return t;
    });
  }
  void TearDown() override { set_clock({}); }

  // The same call that run_cases makes, for tests that drive one app by hand.
  static Result<std::string> resolve(ReviewApp& app, int64_t id, const Value& resolution) {
    return app.call_text("resolve_ambiguity", Value{{"ambiguityId", id}, {"resolution", resolution}});
  }
};

// One scenario for run_cases. The setup runs on both databases so that it never counts as part of
// the effect. Either the error is set and the effect is empty, or the error is empty and the
// effect holds the expected SQL.
struct Case {
  const char* name;
  std::string setup;  // applied to both databases first
  int64_t id;
  Value resolution;
  std::string error;   // the answer expected, or empty for success...
  std::string effect;  // ...with the effect written as SQL
};

// What an answer records for a later undo to give it again: compared apart from the
// effect.
const std::vector<std::string> kAnswerRecord = {
    "pending_ambiguities.answer_kind", "pending_ambiguities.answer_patient_id", "pending_ambiguities.answer_seq"};

// Each case gets two fresh apps with the same fixture and setup. A failing case must answer
// exactly fail(error) and leave the snapshot taken before the call. A successful case must answer
// the text "null", and the app must then equal the expected app once the effect SQL has been run
// on it. The answer columns are left out of that comparison and checked on their own: exactly one
// row carries an answer_seq, with the kind quoted and a sequence of 1. For kind("skipRow") that
// row reads 'skipRow'|1.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewApp app, expected;
    app.exec(kFixture);
    app.exec(c.setup);
    expected.exec(kFixture);
    expected.exec(c.setup);
    // The snapshot is taken after the setup, so a failure is judged only on what the call itself
    // changed.
    std::string before = app.snapshot();
    auto answer = app.call_text("resolve_ambiguity", Value{{"ambiguityId", c.id}, {"resolution", c.resolution}});
    if (!c.error.empty()) {
      EXPECT_EQ(answer, Result<std::string>(fail(c.error)));
      EXPECT_EQ(app.snapshot(), before);
      continue;
    }
    EXPECT_EQ(answer, Result<std::string>("null"));
    expected.exec(c.effect);
    // kAnswerRecord leaves out the answer columns because the effect SQL never writes them; the
    // next check covers them.
    EXPECT_EQ(app.snapshot(kAnswerRecord), expected.snapshot(kAnswerRecord));
    // The answer is recorded as the first one given, with its kind.
    EXPECT_EQ(app.rows("SELECT answer_kind, answer_seq FROM pending_ambiguities WHERE answer_seq IS NOT NULL"),
              std::vector<std::string>{"'" + c.resolution["kind"].get<std::string>() + "'|1"});
  }
}

// Three ambiguity types times five kinds gives fifteen cases. A fuzzy match accepts an existing
// patient, a new patient or skip. A conflict accepts keep old, use new or skip. The unknown type
// 'mystery' accepts only skip.
TEST_F(ReviewResolution, EveryTypeAndKind) {
  const std::string fuzzy = "fuzzy_patient_match", conflict = "conflicting_field_update";
  // New rows take id 2 after the fixture's id 1. The raw name "Dupont  Jeanne" keeps its double
  // space, while its normalized key is 'DUPONT JEANNE' with one space. For the conflict with use
  // new, row 20 holds no invoice number and retro "3.00" (300) against F1 and 250. The fees are
  // equal, so there are exactly two change-log rows, with old and new values as text, and NULL
  // where a value is absent.
  run_cases({
      {"fuzzy, existing patient: an alias under the import, then the acte", "", 10, use_existing(1), "",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 1, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL ", 2, 1);" +
           filed_for(1) + resolved(10)},
      {"fuzzy, new patient named by the raw name", "", 10, kind("createNewPatient"), "",
       "INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (2, 'Dupont  Jeanne', "
       "'DUPONT JEANNE', " NOW_SQL ");"
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 2, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL ", 2, 1);" +
           filed_for(2) + resolved(10)},
      {"fuzzy, keep old", "", 10, kind("keepOldValue"), incompatible("KeepOldValue", fuzzy), ""},
      {"fuzzy, use new", "", 10, kind("useNewValue"), incompatible("UseNewValue", fuzzy), ""},
      {"fuzzy, skip", "", 10, kind("skipRow"), "", resolved(10)},
      {"conflict, existing patient", "", 20, use_existing(1),
       incompatible("UseExistingPatient { patient_id: 1 }", conflict), ""},
      {"conflict, new patient", "", 20, kind("createNewPatient"), incompatible("CreateNewPatient", conflict), ""},
      {"conflict, keep old: the acte stays as it was", "", 20, kind("keepOldValue"), "", resolved(20)},
      {"conflict, use new: every field takes the row's value, one change-log row per change", "", 20,
       kind("useNewValue"), "",
       "UPDATE actes SET invoice_number = NULL, retro_cents = 300, last_updated_import_id = 2, updated_at = " NOW_SQL
       " WHERE id = 1;"
       "INSERT INTO acte_changelog (id, acte_id, import_id, field, old_value, new_value, changed_at) VALUES "
       "(1, 1, 2, 'invoice_number', 'F1', NULL, " NOW_SQL "), (2, 1, 2, 'retro_cents', '250', '300', " NOW_SQL ");" +
           resolved(20)},
      {"conflict, skip", "", 20, kind("skipRow"), "", resolved(20)},
      {"unknown type, existing patient", "", 30, use_existing(1),
       incompatible("UseExistingPatient { patient_id: 1 }", "mystery"), ""},
      {"unknown type, new patient", "", 30, kind("createNewPatient"), incompatible("CreateNewPatient", "mystery"), ""},
      {"unknown type, keep old", "", 30, kind("keepOldValue"), incompatible("KeepOldValue", "mystery"), ""},
      {"unknown type, use new", "", 30, kind("useNewValue"), incompatible("UseNewValue", "mystery"), ""},
      {"unknown type, skip", "", 30, kind("skipRow"), "", resolved(30)},
  });
}

// Cases on where a filed row lands: an acte missing, equal or different; an alias or patient
// already known; an acte owned by a newer import.
TEST_F(ReviewResolution, FilingTheRow) {
  // A deleted acte is re-inserted as id 2, so id 1 is not given out again. 'F1' and 'f1' count as
  // different. Moving row 10's date onto acte 1 behaves in three ways. If the acte holds F1 and
  // the row holds no number, a conflict 31 is raised (after the fixture's 30) and the acte is left
  // alone. If the acte holds no number and the row holds F5, the number is filled in. If both hold
  // no number, the acte is only seen again. Import 3's prior_ambiguity_id of 30 places it after
  // import 2, whose alias 5, patient 7 and acte 2 stay as they are.
  run_cases({
      {"use new on an acte that no longer exists: inserted, first seen in the ambiguity's import",
       "DELETE FROM actes WHERE id = 1;", 20, kind("useNewValue"), "",
       "INSERT INTO actes (id, patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents, "
       "trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at) "
       "VALUES (2, 1, '2024-01-02', 'AMK 8', NULL, 1250, 300, '001', 2, 2, " NOW_SQL ", " NOW_SQL ");" +
           resolved(20)},
      {"use new on an acte that already holds the row's values: only seen again",
       "UPDATE actes SET invoice_number = NULL, retro_cents = 300 WHERE id = 1;", 20, kind("useNewValue"), "",
       "UPDATE actes SET last_updated_import_id = 2, updated_at = " NOW_SQL " WHERE id = 1;" + resolved(20)},
      {"only the retrocession differs: one change-log row", "UPDATE actes SET invoice_number = NULL WHERE id = 1;", 20,
       kind("useNewValue"), "",
       "UPDATE actes SET retro_cents = 300, last_updated_import_id = 2, updated_at = " NOW_SQL " WHERE id = 1;"
       "INSERT INTO acte_changelog (id, acte_id, import_id, field, old_value, new_value, changed_at) VALUES "
       "(1, 1, 2, 'retro_cents', '250', '300', " NOW_SQL ");" +
           resolved(20)},
      {"an invoice number that differs only in case is a change",
       "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, '\"invoiceNumber\":null', "
       "'\"invoiceNumber\":\"f1\"') WHERE id = 20; UPDATE actes SET retro_cents = 300 WHERE id = 1;",
       20, kind("useNewValue"), "",
       "UPDATE actes SET invoice_number = 'f1', last_updated_import_id = 2, updated_at = " NOW_SQL " WHERE id = 1;"
       "INSERT INTO acte_changelog (id, acte_id, import_id, field, old_value, new_value, changed_at) VALUES "
       "(1, 1, 2, 'invoice_number', 'F1', 'f1', " NOW_SQL ");" +
           resolved(20)},
      {"existing patient who already has the row's name key: no second alias",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (5, 1, 'DUPONT-JEANNE', 'DUPONT JEANNE', 'x', 1, 1);",
       10, use_existing(1), "", filed_for(1) + resolved(10)},
      {"fuzzy match resolved onto an acte the patient already has with other values: the acte stays, the difference "
       "becomes a conflict of the same import for that patient",
       "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, '2024-02-05', '2024-01-02') WHERE id = 10;",
       10, use_existing(1), "",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 1, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL ", 2, 1);" +
           conflict_held_by_answer(31, "2024-01-02") + resolved(10)},
      {"fuzzy match resolved onto an acte without invoice number, amounts equal: the number is filled",
       "UPDATE pending_ambiguities SET raw_row_json = replace(replace(raw_row_json, '2024-02-05', '2024-01-02'), "
       "'\"invoiceNumber\":null', '\"invoiceNumber\":\"F5\"') WHERE id = 10; UPDATE actes SET invoice_number = NULL "
       "WHERE id = 1;",
       10, use_existing(1), "",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 1, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL
       ", 2, 1);UPDATE actes SET invoice_number = 'F5', last_updated_import_id = 2, updated_at = " NOW_SQL
       " WHERE id = 1;INSERT INTO acte_changelog (id, acte_id, import_id, field, old_value, new_value, changed_at) "
       "VALUES (1, 1, 2, 'invoice_number', NULL, 'F5', " NOW_SQL ");" +
           resolved(10)},
      {"fuzzy match resolved onto an acte that holds the same values: only seen again",
       "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, '2024-02-05', '2024-01-02') WHERE id = 10; "
       "UPDATE actes SET invoice_number = NULL WHERE id = 1;",
       10, use_existing(1), "",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 1, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL
       ", 2, 1);UPDATE actes SET last_updated_import_id = 2, updated_at = " NOW_SQL " WHERE id = 1;" +
           resolved(10)},
      {"new patient for a name known by then: filed for the patient of that alias",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (5, 1, 'DUPONT-JEANNE', 'DUPONT JEANNE', 'x', 1, 1);",
       10, kind("createNewPatient"), "", filed_for(1) + resolved(10)},
      {"new patient for a name a newer import made known: filed for that patient, whose alias stays the newer "
       "import's",
       "INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, status, prior_patient_id, "
       "prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, prior_answer_seq) VALUES (3, 'x', "
       "'mars.pdf', 'h3', 'effectuees', 'completed', 1, 1, 1, 0, 30, 0);INSERT INTO patients (id, canonical_name, "
       "normalized_name, "
       "created_at) VALUES (7, 'Dupont Jeanne', 'DUPONT JEANNE', 'x');INSERT INTO patient_aliases (id, patient_id, "
       "alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user) VALUES (5, 7, 'Dupont "
       "Jeanne', 'DUPONT JEANNE', 'x', 3, 1);",
       10, kind("createNewPatient"), "", filed_for(7) + resolved(10)},
      {"an acte first seen in a newer import that the answer reports: the acte stays the newer import's, as it is; "
       "the difference becomes a conflict of the older import",
       "INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, status, prior_patient_id, "
       "prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, prior_answer_seq) VALUES (3, 'x', "
       "'mars.pdf', 'h3', 'effectuees', 'completed', 1, 1, 1, 0, 30, 0);UPDATE pending_ambiguities SET raw_row_json = "
       "replace(raw_row_json, '2024-02-05', '2024-03-02') WHERE id = 10;INSERT INTO actes (id, patient_id, acte_date, "
       "cotation, invoice_number, honoraires_cents, retro_cents, first_seen_import_id, last_updated_import_id, "
       "created_at, updated_at) VALUES (2, 1, '2024-03-02', 'AMK 8', 'F3', 1250, 250, 3, 3, 'x', 'x');INSERT INTO "
       "acte_changelog (id, acte_id, import_id, field, old_value, new_value, changed_at) VALUES (1, 2, 3, "
       "'honoraires_cents', '1300', '1250', 'x');",
       10, use_existing(1), "",
       "INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, "
       "confirmed_by_user) VALUES (2, 1, 'Dupont  Jeanne', 'DUPONT JEANNE', " NOW_SQL ", 2, 1);" +
           conflict_held_by_answer(31, "2024-03-02") + resolved(10)},
  });
}

// Failures answer their text and leave every table, the ambiguity included, as it was.
TEST_F(ReviewResolution, FailuresLeaveNothingBehind) {
  // There is no WHERE clause, so both the payload of 10 and that of 20 get the fee "abc". Cases
  // use either of them.
  const std::string bad_fee =
      "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, '\"honoraires\":\"12.50\"', "
      "'\"honoraires\":\"abc\"');";
  // Id 99 does not exist. Patients 999 and 77 fail on the foreign key. A null patient_id in a
  // conflict is refused before any write. A skip reads no fee, so the bad fee does not stop it.
  run_cases({
      {"no such ambiguity", "", 99, kind("skipRow"), "Query returned no rows", ""},
      {"chosen patient that does not exist", "", 10, use_existing(999), "FOREIGN KEY constraint failed", ""},
      {"fee that is not a number, existing patient", bad_fee, 10, use_existing(1), "montant invalide: 'abc'", ""},
      {"fee that is not a number, new patient", bad_fee, 10, kind("createNewPatient"), "montant invalide: 'abc'", ""},
      {"fee that is not a number, use new", bad_fee, 20, kind("useNewValue"), "montant invalide: 'abc'", ""},
      {"fee that is not a number, skipped all the same", bad_fee, 10, kind("skipRow"), "", resolved(10)},
      {"conflict without patient",
       "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, "
       "'\"patient_id\":1', '\"patient_id\":null') WHERE id = 20;",
       20, kind("useNewValue"), "ambiguïté de conflit sans patient résolu", ""},
      {"conflict whose patient is gone",
       "UPDATE pending_ambiguities SET raw_row_json = replace(raw_row_json, '\"patient_id\":1', '\"patient_id\":77') "
       "WHERE id = 20;",
       20, kind("useNewValue"), "FOREIGN KEY constraint failed", ""},
  });
}

// A damaged stored payload: an answer that files the row names where reading stopped;
// skipping it succeeds.
TEST_F(ReviewResolution, CorruptPayloadsNameWhereReadingStoppedAndCanBeSkipped) {
  // A local Case that hides the outer one: a stored payload, and the regex for the error that
  // follows the prefix.
  struct Case {
    const char* stored;
    const char* pattern;
  };
  // The four payloads are: text trailing after valid JSON, a key repeated across a line break, a
  // payload without "row", and an empty text. For the repeated key, the column is left as [0-9]+,
  // so only the line is pinned.
  const Case cases[] = {
      {R"({"row":{"date":"d","patientRaw":"p","cotation":"c","honoraires":"1","retro":"1"}} x)",
       "trailing characters at line 1 column 83"},
      {"{\"row\":{\"date\":\"d\",\n\"date\":\"e\"}}", "duplicate field `date` at line 2 column [0-9]+"},
      {R"({"patient_id":3})", "missing field `row` at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ReviewApp app;
    app.exec(kFixture);
    std::string stored = c.stored;
    // Doubles each single quote so the payload survives inside the SQL literal; for example, a'b
    // becomes a''b. Stepping by two moves past both the added and the original quote, so no quote
    // is doubled a second time. None of the current payloads contains a quote.
    for (size_t at = 0; (at = stored.find('\'', at)) != std::string::npos; at += 2) stored.insert(at, "'");
    app.exec("UPDATE pending_ambiguities SET raw_row_json = '" + stored + "' WHERE id = 20");
    std::string before = app.snapshot();
    // keepOldValue has to read the payload, so the damage surfaces; skip, below, reads none.
    auto answer = resolve(app, 20, kind("keepOldValue"));
    ASSERT_FALSE(answer.has_value());
    // regex_match must match the whole text, so the prefix and the pattern together have to cover
    // the full error.
    EXPECT_TRUE(std::regex_match(answer.error(), std::regex(std::string("ambiguïté corrompue: ") + c.pattern)))
        << answer.error();
    EXPECT_EQ(app.snapshot(), before);

    // Skipping reads no payload: the damaged row can always be dropped.
    ReviewApp expected;
    expected.exec(kFixture);
    // The expected database holds the same damaged payload with only the status change, which
    // shows that skipping files nothing.
    expected.exec("UPDATE pending_ambiguities SET raw_row_json = '" + stored + "' WHERE id = 20;" + resolved(20));
    EXPECT_EQ(resolve(app, 20, kind("skipRow")), Result<std::string>("null"));
    EXPECT_EQ(app.snapshot(kAnswerRecord), expected.snapshot(kAnswerRecord));
  }
}

// A decision for an ambiguity that is no longer pending (a button clicked twice)
// answers success and files nothing again, whatever it asks for.
TEST_F(ReviewResolution, ASecondDecisionChangesNothing) {
  // The first createNewPatient answer files patient, alias and acte. Every later answer for 10,
  // including keepOldValue, which is not allowed for that type, still returns "null" and changes
  // nothing.
  ReviewApp app;
  app.exec(kFixture);
  ASSERT_EQ(resolve(app, 10, kind("createNewPatient")), Result<std::string>("null"));
  std::string once = app.snapshot();
  EXPECT_EQ(resolve(app, 10, kind("createNewPatient")), Result<std::string>("null"));
  EXPECT_EQ(resolve(app, 10, use_existing(1)), Result<std::string>("null"));
  EXPECT_EQ(resolve(app, 10, kind("keepOldValue")), Result<std::string>("null"));
  EXPECT_EQ(app.snapshot(), once);
  // A second filing would show up as a second patient or a second acte on 2024-02-05.
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patients WHERE canonical_name = 'Dupont  Jeanne'"), 1);
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM actes WHERE acte_date = '2024-02-05'"), 1);

  // useNewValue on 20 writes two change-log rows. Repeating it must leave the count at 2 and not
  // add another pair.
  ASSERT_EQ(resolve(app, 20, kind("useNewValue")), Result<std::string>("null"));
  std::string twice = app.snapshot();
  EXPECT_EQ(resolve(app, 20, kind("useNewValue")), Result<std::string>("null"));
  EXPECT_EQ(app.snapshot(), twice);
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM acte_changelog"), 2);

  // The listing no longer shows them.
  auto listed = app.call("get_pending_ambiguities").value();
  // Of the three ambiguities, only 30 was never answered, so it is the only one left in the
  // listing.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], 30);
}

}  // namespace
}  // namespace praxalo::testing
