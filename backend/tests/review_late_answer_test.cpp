// Answers given after newer files were imported, through the real commands: the page
// imports a whole batch of files before it opens the review, so a held row of an older
// file is often answered when a newer file already holds its session. Such an answer
// files the row as an import would, and the undo of the newer file leaves everything as
// it would be had that file never been imported, the answers given in their order.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "db/open_database.h"
#include "support/analytics_support.h"
#include "support/bridge_support.h"
#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

class LateAnswer : public ::testing::Test {
 protected:
  // Every change at one time, as on a fast machine.
  FixedClock clock_{"2024-06-01T12:00:00+00:00"};

  static Value import(ReviewApp& app, const Value& rows, const Value& file_meta) {
    auto result = app.call("import_pdf_report", Value{{"rows", rows}, {"meta", file_meta}});
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(Value());
  }
  static Result<std::string> resolve(ReviewApp& app, int64_t id, const Value& resolution) {
    return app.call_text("resolve_ambiguity", Value{{"ambiguityId", id}, {"resolution", resolution}});
  }
  static Value pending(ReviewApp& app) { return app.call("get_pending_ambiguities").value(); }
};

// Undoing the newest file after answers of older files: every case ends as if that file
// had never been imported and none of its rows answered, the other answers given in
// their order. X, O and N are imported in that order and the review answered after N.
class UndoAfterLateAnswers : public LateAnswer {
 protected:
  std::unique_ptr<ReviewApp> owned_ = std::make_unique<ReviewApp>();
  ReviewApp* app_ = owned_.get();

  int64_t file(const char* name, const char* variant, const Value& rows) {
    return import(*app_, rows, file_meta({name, variant}))["importId"];
  }
  int64_t patient(const char* name) {
    return app_->scalar("SELECT id FROM patients WHERE canonical_name = '" + std::string(name) + "'");
  }
  // The pending item of an import: its id (the first if several).
  int64_t held_of(int64_t import_id) {
    for (const auto& a : pending(*app_))
      if (a["importId"] == import_id) return a["id"];
    ADD_FAILURE() << "nothing pending for import " << import_id;
    return 0;
  }
  void answer(int64_t ambiguity, const Value& resolution) {
    ASSERT_EQ(resolve(*app_, ambiguity, resolution), Result<std::string>("null"));
  }
  static Value is(int64_t patient_id) { return Value{{"kind", "useExistingPatient"}, {"patientId", patient_id}}; }
  static Value kind(const char* k) { return Value{{"kind", k}}; }
  void undo(const char* file_name) {
    auto undone = app_->call("undo_last_import");
    ASSERT_TRUE(undone.has_value()) << undone.error();
    EXPECT_EQ((*undone)["fileName"], file_name);
    EXPECT_EQ(app_->scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  }
  // Every acte as "patient|date|invoice|fee|first import", by patient and date.
  std::vector<std::string> actes() {
    return app_->rows(
        "SELECT p.canonical_name, a.acte_date, a.invoice_number, a.honoraires_cents, a.first_seen_import_id FROM "
        "actes a JOIN patients p ON p.id = a.patient_id ORDER BY p.canonical_name, a.acte_date");
  }
  // Every pending item as "import|type|patient name of the row".
  std::vector<std::string> held() {
    std::vector<std::string> out;
    for (const auto& a : pending(*app_)) {
      auto payload = Value::parse(a["rawRowJson"].get<std::string>());
      out.push_back(std::to_string(a["importId"].get<int64_t>()) + "|" + a["ambiguityType"].get<std::string>() + "|" +
                    payload["row"]["patientRaw"].get<std::string>());
    }
    return out;
  }
  static Value row(const char* patient, const Value& invoice, const char* fee, const char* date = "2024-01-02") {
    return parsed_row({date, patient, "AMK 8", invoice, fee, "2.50"});
  }
  std::string id(int64_t n) { return std::to_string(n); }
};

// An older file's answer that agreed with a value the undone file wrote keeps it.
TEST_F(UndoAfterLateAnswers, AnAnswerThatAgreedWithTheUndoneFileKeepsItsValue) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t o = file("o.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paula", "F1", "17.20")}));
  file("n.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paul", "F1", "17.20")}));
  answer(held_of(o), is(patient("MARTIN Paul")));  // only seen again: the acte holds F1 already
  undo("n.pdf");
  EXPECT_EQ(actes(), std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|'F1'|1720|" + id(x)});
  EXPECT_TRUE(held().empty());
}

// A value only the undone file brought, chosen on its own conflict, goes with it.
TEST_F(UndoAfterLateAnswers, AValueOnlyTheUndoneFileBroughtGoes) {
  file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  const int64_t o = file("o.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20")}));
  const int64_t n = file("n.pdf", "effectuees",
                         Value::array({row("MARTIN Paul", nullptr, "17.20"), row("MARTIN Paul", nullptr, "20.00")}));
  answer(held_of(n), kind("useNewValue"));
  answer(held_of(o), is(patient("MARTIN Paul")));  // a conflict with N's 20,00 €
  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(o),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|1"}));
  EXPECT_TRUE(held().empty());
}

// Two older files answered onto an acte the undone file created: each undo leaves the
// acte as the files still in the history report it, answered in their order.
TEST_F(UndoAfterLateAnswers, AnswersOfTwoOlderFilesComeBackInTheirOrder) {
  file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  const int64_t o1 = file("o1.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20")}));
  const int64_t o2 = file("o2.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "20.00")}));
  file("n.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paul", "F9", "25.00")}));
  const int64_t paul = patient("MARTIN Paul");
  answer(held_of(o2), is(paul));
  answer(held_of(o1), is(paul));
  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|2000|" + id(o2),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|1"}));
  EXPECT_EQ(held(), std::vector<std::string>{id(o1) + "|conflicting_field_update|MARTIN Paula"});
  undo("o2.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(o1),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|1"}));
  EXPECT_TRUE(held().empty());
}

// A patient or alias that only the undone file, or an answer to its rows, brought is gone:
// an older "new patient" answer that found the name through them makes its own patient.
TEST_F(UndoAfterLateAnswers, ANameOnlyTheUndoneFileMadeKnownIsGone) {
  struct Case {
    const char* name;
    const char* older;    // the older file's held name, answered "new patient"
    const char* newer;    // the newer file's held name
    bool newer_is_paula;  // the newer row answered "it is MARTIN Paula", else "new patient"
  };
  const Case cases[] = {
      {"alias made by the newer file's answer", "Martin Paul", "MARTIN Paul", true},
      {"patient made by the newer file's answer, another spelling", "MARTIN Paul", "MARTIN-PAUL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owned_ = std::make_unique<ReviewApp>();
    app_ = owned_.get();
    file("x.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20")}));
    const int64_t o = file("o.pdf", "effectuees", Value::array({row(c.older, nullptr, "17.20")}));
    const int64_t n = file("n.pdf", "effectuees", Value::array({row(c.newer, nullptr, "17.20")}));
    answer(held_of(n), c.newer_is_paula ? is(patient("MARTIN Paula")) : kind("createNewPatient"));
    answer(held_of(o), kind("createNewPatient"));  // the name is known by now
    ASSERT_EQ(app_->scalar("SELECT COUNT(*) FROM patients"), c.newer_is_paula ? 1 : 2);
    undo("n.pdf");
    std::vector<std::string> expected{"'" + std::string(c.older) + "'|'2024-01-02'|NULL|1720|" + id(o),
                                      "'MARTIN Paula'|'2024-01-02'|NULL|1720|1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(actes(), expected);
    EXPECT_EQ(app_->rows("SELECT p.canonical_name, a.alias_raw, a.source_import_id FROM patient_aliases a JOIN "
                         "patients p ON p.id = a.patient_id ORDER BY a.id"),
              (std::vector<std::string>{"'MARTIN Paula'|'MARTIN Paula'|1",
                                        "'" + std::string(c.older) + "'|'" + c.older + "'|" + id(o)}));
    EXPECT_TRUE(held().empty());
  }
}

// A conflict that an older answer raised against the undone file's value goes away.
TEST_F(UndoAfterLateAnswers, AConflictWithTheUndoneFileGoesAway) {
  file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  const int64_t o = file("o.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paula", "F1", "17.20")}));
  file("n.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paul", "F2", "17.20")}));
  answer(held_of(o), is(patient("MARTIN Paul")));
  ASSERT_EQ(held(), std::vector<std::string>{id(o) + "|conflicting_field_update|MARTIN Paula"});
  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|'F1'|1720|" + id(o),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|1"}));
  EXPECT_TRUE(held().empty());
}

// The user's decision on an older file's own conflict is applied again after the undo.
TEST_F(UndoAfterLateAnswers, ADecisionOnAnOlderConflictIsAppliedAgain) {
  const int64_t o = file("o.pdf", "effectuees_et_facturees",
                         Value::array({row("MARTIN Paul", "F1", "25.00"), row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t n = file("n.pdf", "effectuees_et_facturees", Value::array({row("MARTIN Paul", nullptr, "25.00")}));
  answer(held_of(n), kind("useNewValue"));  // takes the invoice number away
  answer(held_of(o), kind("useNewValue"));  // no invoice number and 17,20 €, as the older file's second row says
  undo("n.pdf");
  EXPECT_EQ(actes(), std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(o)});
  EXPECT_TRUE(held().empty());
  // That answer stays recorded: undoing the older file leaves nothing.
  undo("o.pdf");
  EXPECT_TRUE(actes().empty());
}

// A "patients vus" file with a held row (a misspelt name) and the billed file of the
// same month, which names the patient correctly and invoices that session.
TEST_F(LateAnswer, AnswerAfterTheBilledFileKeepsTheInvoiceAndItsUndoKeepsTheSession) {
  struct Case {
    const char* name;
    Value billed_invoice;       // what the billed file shows for the held row's session
    const char* billed_fee;     // and its fee
    bool conflict;              // the answer then raises a conflict for the user
    const char* invoice_after;  // the session's invoice number after the answer
  };
  const Case cases[] = {
      {"billed with an invoice number: kept, the difference goes to the user", "F2", "12.50", true, "'F2'"},
      {"billed with another fee: kept, the difference goes to the user", nullptr, "13.00", true, "NULL"},
      {"seen again with the same values: only seen again", nullptr, "12.50", false, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewApp app;
    auto seen = import(app,
                       Value::array({
                           parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),
                           parsed_row({"2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"}),
                       }),
                       file_meta({"vus.pdf", "effectuees"}));
    ASSERT_EQ(seen["rowsAmbiguous"], 1);
    const int64_t seen_id = seen["importId"];
    const int64_t dupont = app.scalar("SELECT id FROM patients WHERE canonical_name = 'Dupont Jean'");
    auto billed = import(app,
                         Value::array({
                             parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", "F1", "12.50", "2.50"}),
                             parsed_row({"2024-01-03", "Dupont Jean", "AMK 8", c.billed_invoice, c.billed_fee, "2.50"}),
                         }),
                         file_meta({"factures.pdf", "effectuees_et_facturees"}));
    ASSERT_EQ(billed["rowsUpdated"], 1);
    ASSERT_EQ(billed["rowsInserted"], 1);

    const Value held = pending(app);
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(resolve(app, held[0]["id"], Value{{"kind", "useExistingPatient"}, {"patientId", dupont}}),
              Result<std::string>("null"));

    // The answer never clears or replaces what the newer file brought.
    const std::string session = "FROM actes WHERE patient_id = " + std::to_string(dupont) +
                                " AND acte_date = '2024-01-03' AND cotation = 'AMK 8'";
    EXPECT_EQ(app.rows("SELECT invoice_number, honoraires_cents " + session),
              std::vector<std::string>{std::string(c.invoice_after) + "|" +
                                       (std::string(c.billed_fee) == "13.00" ? "1300" : "1250")});
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM acte_changelog WHERE field = 'invoice_number' AND new_value IS NULL"),
              0);
    const Value after = pending(app);
    if (c.conflict) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0]["ambiguityType"], "conflicting_field_update");
      EXPECT_EQ(after[0]["importId"], seen_id);
      EXPECT_EQ(after[0]["detailMessage"],
                "Conflit sur l'acte du 2024-01-03 pour \"Dupont Jeanne\" (AMK 8) : les données déjà enregistrées "
                "diffèrent de ce nouvel import (facture ou montant). Choisissez quelle version garder.");
      auto payload = Value::parse(after[0]["rawRowJson"].get<std::string>());
      EXPECT_EQ(payload["patient_id"], dupont);
      EXPECT_EQ(payload["row"]["patientRaw"], "Dupont Jeanne");
    } else {
      EXPECT_TRUE(after.empty());
    }

    // Undoing the billed file keeps the session the older file reports, now the older
    // file's, with the values that file reports: what the billed file brought goes, its
    // invoice number on the other session too, and so does a conflict with it.
    auto undo = app.call("undo_last_import");
    ASSERT_TRUE(undo.has_value()) << undo.error();
    EXPECT_EQ((*undo)["fileName"], "factures.pdf");
    EXPECT_EQ(app.rows("SELECT first_seen_import_id, last_updated_import_id " + session),
              std::vector<std::string>{std::to_string(seen_id) + "|" + std::to_string(seen_id)});
    EXPECT_EQ(app.rows("SELECT invoice_number FROM actes WHERE acte_date = '2024-01-02'"),
              std::vector<std::string>{"NULL"});
    EXPECT_EQ(app.rows("SELECT invoice_number, honoraires_cents " + session), std::vector<std::string>{"NULL|1250"});
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM acte_changelog"), 0);
    EXPECT_TRUE(pending(app).empty());
    EXPECT_EQ(app.rows("SELECT source_import_id FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
              std::vector<std::string>{std::to_string(seen_id)});
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // Then the older file goes too, leaving nothing.
    ASSERT_TRUE(app.call("undo_last_import").has_value());
    EXPECT_EQ(app.scalar("SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM patient_aliases) + (SELECT "
                         "COUNT(*) FROM actes) + (SELECT COUNT(*) FROM acte_changelog) + (SELECT COUNT(*) FROM "
                         "pending_ambiguities) + (SELECT COUNT(*) FROM import_batches)"),
              0);
  }
}

// A fuzzy answer fills an invoice number only where none is stored and the amounts
// agree.
TEST_F(LateAnswer, AnswerFillsAnInvoiceNumberAsAnImportWould) {
  ReviewApp app;
  import(app,
         Value::array({
             parsed_row({"2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),
             parsed_row({"2024-01-03", "Dupont Jeanne", "AMK 8", "F7", "12.50", "2.50"}),
         }),
         file_meta({"factures.pdf", "effectuees_et_facturees"}));
  const int64_t dupont = app.scalar("SELECT id FROM patients");
  ASSERT_EQ(resolve(app, pending(app)[0]["id"], Value{{"kind", "useExistingPatient"}, {"patientId", dupont}}),
            Result<std::string>("null"));
  EXPECT_EQ(app.rows("SELECT invoice_number FROM actes"), std::vector<std::string>{"'F7'"});
  EXPECT_EQ(app.rows("SELECT field, old_value, new_value FROM acte_changelog"),
            std::vector<std::string>{"'invoice_number'|NULL|'F7'"});
  EXPECT_TRUE(pending(app).empty());
}

// "Non, nouveau patient" for several held rows of one new name makes one patient.
TEST_F(LateAnswer, NewPatientAnswersOfOneNameMakeOnePatient) {
  ReviewApp app;
  import(app, Value::array({parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"})}),
         file_meta({"decembre.pdf", "effectuees"}));
  auto january = import(app,
                        Value::array({
                            parsed_row({"2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"}),
                            parsed_row({"2024-01-04", "DUPONT-JEANNE", "AMK 8", nullptr, "12.50", "2.50"}),
                            parsed_row({"2024-01-05", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"}),
                        }),
                        file_meta({"janvier.pdf", "effectuees"}));
  ASSERT_EQ(january["rowsAmbiguous"], 3);
  for (const auto& held : pending(app)) {
    ASSERT_EQ(resolve(app, held["id"], Value{{"kind", "createNewPatient"}}), Result<std::string>("null"));
  }
  EXPECT_EQ(app.rows("SELECT canonical_name FROM patients ORDER BY id"),
            (std::vector<std::string>{"'Dupont Jean'", "'Dupont Jeanne'"}));
  EXPECT_EQ(app.rows("SELECT alias_raw FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
            std::vector<std::string>{"'Dupont Jeanne'"});
  EXPECT_EQ(app.rows("SELECT p.canonical_name, COUNT(*) FROM actes a JOIN patients p ON p.id = a.patient_id GROUP BY "
                     "p.id ORDER BY p.id"),
            (std::vector<std::string>{"'Dupont Jean'|1", "'Dupont Jeanne'|3"}));

  // The undo of that file takes the patient, its alias and its three actes away.
  EXPECT_EQ(app.call("undo_last_import").value(),
            (Value{{"fileName", "janvier.pdf"}, {"rowsDeleted", 3}, {"rowsReverted", 0}, {"patientsRemoved", 1}}));
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patients"), 1);
}

// An older file's "new patient" for a name that a newer file's answer has made known by
// then is filed for that patient. Undoing the newer file gives the older answer again:
// the patient comes back as the older answer's own, with its id and the contact details
// the user gave it.
TEST_F(LateAnswer, NewPatientAnswerOfAnOlderFileKeepsThePatientThroughTheNewerUndo) {
  ReviewApp app;
  import(app, Value::array({parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"})}),
         file_meta({"decembre.pdf", "effectuees"}));
  auto older =
      import(app, Value::array({parsed_row({"2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"})}),
             file_meta({"janvier.pdf", "effectuees"}));
  auto newer =
      import(app, Value::array({parsed_row({"2024-01-04", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"})}),
             file_meta({"fevrier.pdf", "effectuees"}));
  const Value held = pending(app);
  ASSERT_EQ(held.size(), 2u);
  // The newer file's row first, then the older one's.
  ASSERT_TRUE(resolve(app, held[1]["id"], Value{{"kind", "createNewPatient"}}).has_value());
  ASSERT_TRUE(resolve(app, held[0]["id"], Value{{"kind", "createNewPatient"}}).has_value());
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patients"), 2);
  EXPECT_EQ(app.rows("SELECT source_import_id FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
            std::vector<std::string>{std::to_string(newer["importId"].get<int64_t>())});
  const int64_t jeanne = app.scalar("SELECT id FROM patients WHERE canonical_name = 'Dupont Jeanne'");
  ASSERT_TRUE(app.call("update_patient_contact",
                       Value{{"patientId", jeanne}, {"email", "jeanne@example.fr"}, {"phone", "0600000000"}})
                  .has_value());

  EXPECT_EQ(app.call("undo_last_import").value(),
            (Value{{"fileName", "fevrier.pdf"}, {"rowsDeleted", 1}, {"rowsReverted", 0}, {"patientsRemoved", 0}}));
  EXPECT_EQ(app.rows("SELECT p.id, p.email, p.phone, a.acte_date, a.first_seen_import_id FROM actes a JOIN patients "
                     "p ON p.id = a.patient_id WHERE p.canonical_name = 'Dupont Jeanne'"),
            std::vector<std::string>{std::to_string(jeanne) + "|'jeanne@example.fr'|'0600000000'|'2024-01-03'|" +
                                     std::to_string(older["importId"].get<int64_t>())});
  EXPECT_EQ(app.rows("SELECT source_import_id FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
            std::vector<std::string>{std::to_string(older["importId"].get<int64_t>())});
}

// A file written by an earlier version, whose imports recorded no marks: they count as
// made just before the upgrade. An answer given since to an older import's row that met
// the newest import's acte is given again by its undo, and files the session for the
// older import.
TEST_F(UndoAfterLateAnswers, AnImportOfAnEarlierVersionIsUndoneWithTheAnswersGivenSince) {
  app_->exec(R"sql(
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, status) VALUES
  (1, 't', 'o.pdf', 'h1', 'effectuees_et_facturees', 2, 'completed_with_resolutions'),
  (2, 't', 'n.pdf', 'h2', 'effectuees_et_facturees', 1, 'completed');
INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (1, 'MARTIN Paul', 'MARTIN PAUL', 't');
INSERT INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (1, 'MARTIN Paul', 'MARTIN PAUL', 't', 1, 1);
INSERT INTO actes (patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents, trt_number,
  first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES
  (1, '2024-01-05', 'AMK 8', NULL, 1720, 250, '001', 1, 1, 't', 't'),
  (1, '2024-01-02', 'AMK 8', 'F1', 1720, 250, '001', 2, 2, 't', 't');
INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status)
  VALUES (1, '{"row":{"date":"2024-01-02","patientRaw":"MARTIN Paula","trtNumber":"001","cotation":"AMK 8","invoiceNumber":"F1","honoraires":"17.20","retro":"2.50","ordonnanceOwner":null},"patient_id":null}',
  'fuzzy_patient_match', '[]', 'M1', 'pending');
UPDATE import_batches SET prior_patient_id = 1, prior_alias_id = 1, prior_acte_id = 2, prior_change_id = 0,
  prior_ambiguity_id = 1, prior_answer_seq = 0;
)sql");
  answer(held_of(1), is(1));  // only seen again: the acte holds F1 already
  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|'F1'|1720|1",
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|1"}));
  EXPECT_EQ(app_->rows("SELECT alias_raw, source_import_id FROM patient_aliases ORDER BY id"),
            (std::vector<std::string>{"'MARTIN Paul'|1", "'MARTIN Paula'|1"}));
  EXPECT_TRUE(held().empty());
  undo("o.pdf");
  EXPECT_TRUE(actes().empty());
  EXPECT_EQ(app_->scalar("SELECT COUNT(*) FROM patients"), 0);
}

// A conflict that an answer raised is known by what it is when the answer is given
// again: the older file's "new patient" answers were first filed under the patient that
// the undone file's answer made ("Marten Paul"), and given again they make their own
// ("MARTEN Paul"), under another id. The decision on the conflict the second row raised
// is given again, and the patient made again is not counted as removed.
TEST_F(UndoAfterLateAnswers, ADecisionOnAConflictRaisedAgainUnderAnotherPatientIsGivenAgain) {
  const int64_t a = file("a.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  const int64_t a2 = file("a2.pdf", "effectuees",
                          Value::array({row("MARTEN Paul", nullptr, "17.20"), row("MARTEN Paul", nullptr, "20.00")}));
  const int64_t n = file("n.pdf", "effectuees", Value::array({row("Marten Paul", nullptr, "17.20", "2024-01-03")}));
  answer(held_of(n), kind("createNewPatient"));
  answer(held_of(a2), kind("createNewPatient"));
  answer(held_of(a2), kind("createNewPatient"));  // the second row meets the first one's acte
  ASSERT_EQ(held(), std::vector<std::string>{id(a2) + "|conflicting_field_update|MARTEN Paul"});
  answer(held_of(a2), kind("useNewValue"));
  ASSERT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(a),
                                               "'Marten Paul'|'2024-01-02'|NULL|2000|" + id(a2),
                                               "'Marten Paul'|'2024-01-03'|NULL|1720|" + id(n)}));

  EXPECT_EQ(app_->call("undo_last_import").value(),
            (Value{{"fileName", "n.pdf"}, {"rowsDeleted", 1}, {"rowsReverted", 0}, {"patientsRemoved", 0}}));
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTEN Paul'|'2024-01-02'|NULL|2000|" + id(a2),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(a)}));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(app_->scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // The decisions stay recorded: undoing the older file leaves only the first one's data.
  undo("a2.pdf");
  EXPECT_EQ(actes(), std::vector<std::string>{"'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(a)});
}

// An answer given again that fails for another reason than its patient or its item
// being gone (here a write the disk refuses) fails the undo, which changes nothing.
TEST_F(UndoAfterLateAnswers, AnAnswerThatCannotBeWrittenAgainFailsTheUndo) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  const int64_t o = file("o.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20")}));
  file("n.pdf", "effectuees", Value::array({row("DUBOIS Claire", nullptr, "17.20")}));
  answer(held_of(o), is(patient("MARTIN Paul")));  // a new acte, written after n.pdf
  // Only the answer given again inserts an acte during the undo.
  app_->exec("CREATE TEMP TRIGGER refused BEFORE INSERT ON actes BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  const std::string before = app_->snapshot();
  auto undone = app_->call("undo_last_import");
  ASSERT_FALSE(undone.has_value()) << undone.value().dump();
  EXPECT_EQ(undone.error(), "disk I/O error");
  EXPECT_EQ(app_->snapshot(), before);

  app_->exec("DROP TRIGGER refused");
  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(o),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(x)}));
  EXPECT_TRUE(held().empty());
}

// The program's version before import marks and recorded answers, on a connection of
// its own to the same file while this program runs: each write is one transaction of
// the statements that version runs, with their parameters.
class EarlierVersion {
 public:
  explicit EarlierVersion(const std::filesystem::path& dir) {
    auto db = db::Database::open((dir / "praxalo.sqlite").string(),
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(db.has_value()) << db.error();
    if (db) db_ = std::move(*db);
    run("PRAGMA foreign_keys = ON");
  }

  // A new patient with its confirmed alias, brought by `import_id`. The patient's id.
  int64_t insert_patient(const char* name, const char* key, int64_t import_id) {
    run("INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES (?1, ?2, ?3)", name, key, kNow);
    const int64_t patient = db_.last_insert_rowid();
    run("INSERT OR IGNORE INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, "
        "source_import_id, confirmed_by_user) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        patient, name, key, kNow, import_id, int64_t{1});
    return patient;
  }

  // "Non, nouveau patient" on a held row whose name no alias knows: the patient, its
  // alias, the acte, the ambiguity resolved.
  void answer_new_patient(int64_t ambiguity_id, int64_t import_id, const char* name, const char* key, const char* date,
                          int64_t fee) {
    run("BEGIN DEFERRED");
    const int64_t patient = insert_patient(name, key, import_id);
    insert_acte(patient, date, fee, import_id);
    run("UPDATE pending_ambiguities SET status = 'resolved', resolved_at = ?1 WHERE id = ?2", kNow, ambiguity_id);
    run("COMMIT");
  }

  // A file of one row whose patient an alias knows, for a session not yet stored.
  int64_t import_new_session(const char* file_name, int64_t patient, const char* date, int64_t fee) {
    run("BEGIN DEFERRED");
    const int64_t import_id = begin_file(file_name);
    insert_acte(patient, date, fee, import_id);
    end_file(import_id);
    run("COMMIT");
    return import_id;
  }

  // A file of one row whose name nothing resembles: a new patient, its alias and the
  // acte. The patient's id.
  int64_t import_new_patient(const char* file_name, const char* name, const char* key, const char* date, int64_t fee) {
    run("BEGIN DEFERRED");
    const int64_t import_id = begin_file(file_name);
    const int64_t patient = insert_patient(name, key, import_id);
    insert_acte(patient, date, fee, import_id);
    end_file(import_id);
    run("COMMIT");
    return patient;
  }

 private:
  static constexpr const char* kNow = "2024-06-02T09:00:00+00:00";

  template <class... Params>
  void run(const std::string& sql, const Params&... params) {
    auto stmt = db_.prepare(sql);
    ASSERT_TRUE(stmt.has_value()) << stmt.error();
    stmt->bind_all(params...);
    auto st = stmt->run();
    ASSERT_TRUE(st.has_value()) << st.error() << "\n" << sql;
  }
  // The batch row of a file of one new row, then its counters once the row is written.
  int64_t begin_file(const char* file_name) {
    run("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, practitioner, "
        "date_range_start, date_range_end, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'in_progress')",
        kNow, file_name, std::string("hash-") + file_name, "effectuees", "Mme Kiné", "2024-01-01", "2024-01-31");
    return db_.last_insert_rowid();
  }
  void end_file(int64_t import_id) {
    run("UPDATE import_batches SET rows_parsed = ?1, rows_inserted = ?2, rows_updated = ?3, rows_unchanged = ?4, "
        "rows_ambiguous = ?5, status = ?6 WHERE id = ?7",
        int64_t{1}, int64_t{1}, int64_t{0}, int64_t{0}, int64_t{0}, "completed", import_id);
  }
  void insert_acte(int64_t patient, const char* date, int64_t fee, int64_t import_id) {
    run("INSERT INTO actes (patient_id, acte_date, cotation, ordonnance_owner, invoice_number, honoraires_cents, "
        "retro_cents, trt_number, first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?10)",
        patient, date, "AMK 8", nullptr, nullptr, fee, int64_t{250}, "001", import_id, kNow);
  }

  db::Database db_;
};

// The earlier version answers a held row of an older file after a newer file came:
// undoing the newer file keeps the patient and the session that answer filed, and the
// row stays answered.
TEST_F(UndoAfterLateAnswers, AnAnswerOfAnEarlierVersionSurvivesTheUndoOfANewerFile) {
  const int64_t a =
      file("a.pdf", "effectuees",
           Value::array({row("MARTIN Paul", nullptr, "17.20"), row("MARTEN Paul", nullptr, "17.20", "2024-01-05")}));
  file("b.pdf", "effectuees", Value::array({row("DUBOIS Claire", nullptr, "17.20", "2024-01-03")}));
  EarlierVersion(app_->dir()).answer_new_patient(held_of(a), a, "MARTEN Paul", "MARTEN PAUL", "2024-01-05", 1720);

  EXPECT_EQ(app_->call("undo_last_import").value(),
            (Value{{"fileName", "b.pdf"}, {"rowsDeleted", 1}, {"rowsReverted", 0}, {"patientsRemoved", 1}}));
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTEN Paul'|'2024-01-05'|NULL|1720|" + id(a),
                                               "'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(a)}));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(app_->rows("SELECT status FROM pending_ambiguities"), std::vector<std::string>{"'resolved'"});
  EXPECT_EQ(app_->scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  undo("a.pdf");
  EXPECT_EQ(app_->scalar("SELECT (SELECT COUNT(*) FROM patients) + (SELECT COUNT(*) FROM patient_aliases) + (SELECT "
                         "COUNT(*) FROM actes) + (SELECT COUNT(*) FROM pending_ambiguities)"),
            0);
}

// The earlier version imports a file; this program then answers an older file's row
// onto that file's session: undoing the file keeps the session, now the older file's.
TEST_F(UndoAfterLateAnswers, AnAnswerOntoAFileOfAnEarlierVersionSurvivesItsUndo) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t o = file("o.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20", "2024-01-05")}));
  const int64_t paul = patient("MARTIN Paul");
  EarlierVersion(app_->dir()).import_new_session("e.pdf", paul, "2024-01-05", 1720);
  answer(held_of(o), is(paul));  // only seen again: the earlier version's file holds the session

  undo("e.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(o)}));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(app_->rows("SELECT alias_raw, source_import_id FROM patient_aliases ORDER BY id"),
            (std::vector<std::string>{"'MARTIN Paul'|" + id(x), "'MARTIN Paula'|" + id(o)}));
}

// An answer of the earlier version counts as given before every import's marks, so the
// newest file is then undone by the import id its rows carry. An answer this program
// recorded before that, onto the newest file's session, keeps the session: once the
// file's rows are gone it is given again.
TEST_F(UndoAfterLateAnswers, AnAnswerRecordedBeforeAnAnswerOfAnEarlierVersionKeepsItsSession) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t o = file("o.pdf", "effectuees",
                         Value::array({row("MARTIN Paula", nullptr, "17.20", "2024-01-05"),
                                       row("MARTEN Paul", nullptr, "17.20", "2024-01-07")}));
  file("n.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20", "2024-01-05")}));
  answer(held_of(o), is(patient("MARTIN Paul")));  // only seen again: n.pdf holds the session
  EarlierVersion(app_->dir()).answer_new_patient(held_of(o), o, "MARTEN Paul", "MARTEN PAUL", "2024-01-07", 1720);

  undo("n.pdf");
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTEN Paul'|'2024-01-07'|NULL|1720|" + id(o),
                                               "'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(o)}));
  EXPECT_TRUE(held().empty());
  undo("o.pdf");
  EXPECT_EQ(actes(), std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x)});
  EXPECT_TRUE(held().empty());
}

// The earlier version imports a file that makes a new patient, and this program's next
// write is an answer onto that patient: the file counts as imported before the answer,
// so its undo takes the patient out with the answer, and the row is held again.
TEST_F(UndoAfterLateAnswers, AnAnswerOntoAPatientOfAnEarlierVersionsFileIsHeldAgainByItsUndo) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t o = file("o.pdf", "effectuees", Value::array({row("MARTIN Paula", nullptr, "17.20", "2024-01-05")}));
  const int64_t paula =
      EarlierVersion(app_->dir()).import_new_patient("e.pdf", "MARTIN Paula", "MARTIN PAULA", "2024-01-09", 1720);
  answer(held_of(o), is(paula));
  ASSERT_EQ(actes(), (std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x),
                                               "'MARTIN Paula'|'2024-01-05'|NULL|1720|" + id(o),
                                               "'MARTIN Paula'|'2024-01-09'|NULL|1720|" + id(o + 1)}));

  EXPECT_EQ(app_->call("undo_last_import").value(),
            (Value{{"fileName", "e.pdf"}, {"rowsDeleted", 1}, {"rowsReverted", 0}, {"patientsRemoved", 1}}));
  EXPECT_EQ(actes(), std::vector<std::string>{"'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x)});
  EXPECT_EQ(app_->rows("SELECT canonical_name FROM patients"), std::vector<std::string>{"'MARTIN Paul'"});
  EXPECT_EQ(held(), std::vector<std::string>{id(o) + "|fuzzy_patient_match|MARTIN Paula"});
  EXPECT_EQ(app_->scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// An answer of the earlier version comes first; this program then imports a file, and
// an older file's answer meets that file's acte as a conflict. The conflict goes with
// the file's undo, and the answer files its row as if the file had never come.
TEST_F(UndoAfterLateAnswers, AConflictWithAFileImportedAfterAnAnswerOfAnEarlierVersionGoesWithItsUndo) {
  const int64_t x = file("x.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "17.20")}));
  const int64_t o = file("o.pdf", "effectuees",
                         Value::array({row("MARTEN Paul", nullptr, "17.20", "2024-01-07"),
                                       row("MARTIN Paula", nullptr, "17.20", "2024-01-05")}));
  EarlierVersion(app_->dir()).answer_new_patient(held_of(o), o, "MARTEN Paul", "MARTEN PAUL", "2024-01-07", 1720);
  file("n.pdf", "effectuees", Value::array({row("MARTIN Paul", nullptr, "20.00", "2024-01-05")}));
  answer(held_of(o), is(patient("MARTIN Paul")));  // a conflict with n.pdf's 20,00 €
  ASSERT_EQ(held(), std::vector<std::string>{id(o) + "|conflicting_field_update|MARTIN Paula"});

  undo("n.pdf");
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(actes(), (std::vector<std::string>{"'MARTEN Paul'|'2024-01-07'|NULL|1720|" + id(o),
                                               "'MARTIN Paul'|'2024-01-02'|NULL|1720|" + id(x),
                                               "'MARTIN Paul'|'2024-01-05'|NULL|1720|" + id(o)}));
}

// A file that the previous version of this program upgraded and used: the answers given
// before that upgrade recorded nothing and count as given before every import's marks
// already. The imports made since keep their exact undo once this version opens the
// file: an older file's answer onto the newest file's session keeps the session, now
// the older file's, when the newest file is undone.
TEST(UndoAfterAnUpgrade, AnswersGivenBeforeTheEarlierUpgradeKeepTheLaterUndosExact) {
  TempDir dir;
  {
    auto raw = db::Database::open((dir.path() / "praxalo.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    for (const auto& batch : db::migration_batches()) {
      if (batch.target_version > 5) continue;
      for (const auto& sql : batch.statements) ASSERT_TRUE(raw->exec(sql).has_value()) << sql;
    }
    ASSERT_TRUE(raw->exec(R"sql(
-- v.pdf, imported and partly answered before the upgrade: "MARTIN Pol" answered as MARTIN Paul, "MARTIN Paula" held.
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, status,
  prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, prior_answer_seq) VALUES
  (1, 't', 'v.pdf', 'h1', 'effectuees', 3, 'completed_with_resolutions', 1, 2, 1, 0, 2, 0);
INSERT INTO patients (id, canonical_name, normalized_name, created_at) VALUES (1, 'MARTIN Paul', 'MARTIN PAUL', 't');
INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (1, 1, 'MARTIN Paul', 'MARTIN PAUL', 't', 1, 1), (2, 1, 'MARTIN Pol', 'MARTIN POL', 't', 1, 1);
INSERT INTO actes (id, patient_id, acte_date, cotation, honoraires_cents, retro_cents, trt_number, first_seen_import_id,
  last_updated_import_id, created_at, updated_at) VALUES (1, 1, '2024-01-02', 'AMK 8', 1720, 250, '001', 1, 1, 't', 't');
INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status,
  resolved_at) VALUES
  (1, 1, '{"row":{"date":"2024-01-02","patientRaw":"MARTIN Pol","trtNumber":"001","cotation":"AMK 8","invoiceNumber":null,"honoraires":"17.20","retro":"2.50","ordonnanceOwner":null},"patient_id":null}',
   'fuzzy_patient_match', '[]', 'M1', 'resolved', 't'),
  (2, 1, '{"row":{"date":"2024-01-05","patientRaw":"MARTIN Paula","trtNumber":"001","cotation":"AMK 8","invoiceNumber":null,"honoraires":"17.20","retro":"2.50","ordonnanceOwner":null},"patient_id":null}',
   'fuzzy_patient_match', '[]', 'M1', 'pending', NULL);
-- n.pdf, imported after the upgrade with its marks, then "MARTIN Paula" answered as MARTIN Paul: only seen again.
INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, rows_parsed, rows_inserted, status,
  prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, prior_answer_seq) VALUES
  (2, 't', 'n.pdf', 'h2', 'effectuees', 1, 1, 'completed', 1, 2, 1, 0, 2, 0);
INSERT INTO actes (id, patient_id, acte_date, cotation, honoraires_cents, retro_cents, trt_number, first_seen_import_id,
  last_updated_import_id, created_at, updated_at) VALUES (2, 1, '2024-01-05', 'AMK 8', 1720, 250, '001', 2, 1, 't', 't');
INSERT INTO patient_aliases (id, patient_id, alias_raw, alias_normalized, first_seen_at, source_import_id, confirmed_by_user)
  VALUES (3, 1, 'MARTIN Paula', 'MARTIN PAULA', 't', 1, 1);
UPDATE pending_ambiguities SET status = 'resolved', resolved_at = 't', answer_kind = 'useExistingPatient',
  answer_patient_id = 1, answer_seq = 1 WHERE id = 2;
)sql")
                    .has_value());
  }
  CommandHarness program(dir.path());
  EXPECT_EQ(reply_text(program.call("undo_last_import", Value::object())),
            R"(ok:{"fileName":"n.pdf","rowsDeleted":1,"rowsReverted":0,"patientsRemoved":0})");
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = program.db().prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    while (stmt && *stmt->step()) out.push_back(stmt->text(0));
    return out;
  };
  EXPECT_EQ(rows("SELECT acte_date || '|' || first_seen_import_id FROM actes ORDER BY acte_date"),
            (std::vector<std::string>{"2024-01-02|1", "2024-01-05|1"}));
  EXPECT_EQ(rows("SELECT id || '|' || status FROM pending_ambiguities ORDER BY id"),
            (std::vector<std::string>{"1|resolved", "2|resolved"}));
}

}  // namespace
}  // namespace praxalo::testing
