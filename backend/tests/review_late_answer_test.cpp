// Answers given after newer files were imported, through the real commands: the page
// imports a whole batch of files before it opens the review, so a held row of an older
// file is often answered when a newer file already holds its session. Such an answer
// files the row as an import would, and the undo of the newer file keeps what the older
// one still reports.
#include <gtest/gtest.h>

#include "support/analytics_support.h"
#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

Value meta(const std::string& name, const std::string& variant) {
  return Value{{"fileName", name},           {"fileHash", "hash-" + name},     {"reportVariant", variant},
               {"practitioner", "Mme Kiné"}, {"dateRangeStart", "2024-01-01"}, {"dateRangeEnd", "2024-01-31"}};
}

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
                           parsed_row("2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),
                           parsed_row("2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"),
                       }),
                       meta("vus.pdf", "effectuees"));
    ASSERT_EQ(seen["rowsAmbiguous"], 1);
    const int64_t seen_id = seen["importId"];
    const int64_t dupont = app.scalar("SELECT id FROM patients WHERE canonical_name = 'Dupont Jean'");
    auto billed = import(app,
                         Value::array({
                             parsed_row("2024-01-02", "Dupont Jean", "AMK 8", "F1", "12.50", "2.50"),
                             parsed_row("2024-01-03", "Dupont Jean", "AMK 8", c.billed_invoice, c.billed_fee, "2.50"),
                         }),
                         meta("factures.pdf", "effectuees_et_facturees"));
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
    // file's, with the values that file reports: what the billed file brought goes,
    // its invoice number on the other session too.
    auto undo = app.call("undo_last_import");
    ASSERT_TRUE(undo.has_value()) << undo.error();
    EXPECT_EQ((*undo)["fileName"], "factures.pdf");
    EXPECT_EQ(app.rows("SELECT first_seen_import_id, last_updated_import_id " + session),
              std::vector<std::string>{std::to_string(seen_id) + "|" + std::to_string(seen_id)});
    EXPECT_EQ(app.rows("SELECT invoice_number FROM actes WHERE acte_date = '2024-01-02'"),
              std::vector<std::string>{"NULL"});
    EXPECT_EQ(app.rows("SELECT invoice_number, honoraires_cents " + session), std::vector<std::string>{"NULL|1250"});
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM acte_changelog"), 0);
    EXPECT_EQ(pending(app).size(), c.conflict ? 1u : 0u);
    EXPECT_EQ(app.rows("SELECT source_import_id FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
              std::vector<std::string>{std::to_string(seen_id)});
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // The user settles the conflict; then the older file goes too, leaving nothing.
    if (c.conflict) {
      ASSERT_TRUE(resolve(app, pending(app)[0]["id"], Value{{"kind", "useNewValue"}}).has_value());
    }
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
             parsed_row("2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),
             parsed_row("2024-01-03", "Dupont Jeanne", "AMK 8", "F7", "12.50", "2.50"),
         }),
         meta("factures.pdf", "effectuees_et_facturees"));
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
  import(app, Value::array({parsed_row("2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50")}),
         meta("decembre.pdf", "effectuees"));
  auto january = import(app,
                        Value::array({
                            parsed_row("2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"),
                            parsed_row("2024-01-04", "DUPONT-JEANNE", "AMK 8", nullptr, "12.50", "2.50"),
                            parsed_row("2024-01-05", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"),
                        }),
                        meta("janvier.pdf", "effectuees"));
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

// A newer file's held row of a name that an older file's answer has since made known is
// filed for that patient too, and claims the alias for the older file: undoing the
// newer file keeps it.
TEST_F(LateAnswer, NewPatientAnswerOfAnOlderFileReusesAndClaimsTheAlias) {
  ReviewApp app;
  import(app, Value::array({parsed_row("2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50")}),
         meta("decembre.pdf", "effectuees"));
  auto older = import(app, Value::array({parsed_row("2024-01-03", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50")}),
                      meta("janvier.pdf", "effectuees"));
  import(app, Value::array({parsed_row("2024-01-04", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50")}),
         meta("fevrier.pdf", "effectuees"));
  const Value held = pending(app);
  ASSERT_EQ(held.size(), 2u);
  // The newer file's row first, then the older one's.
  ASSERT_TRUE(resolve(app, held[1]["id"], Value{{"kind", "createNewPatient"}}).has_value());
  ASSERT_TRUE(resolve(app, held[0]["id"], Value{{"kind", "createNewPatient"}}).has_value());
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patients"), 2);
  EXPECT_EQ(app.rows("SELECT source_import_id FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"),
            std::vector<std::string>{std::to_string(older["importId"].get<int64_t>())});

  ASSERT_TRUE(app.call("undo_last_import").has_value());
  EXPECT_EQ(app.rows("SELECT a.acte_date FROM actes a JOIN patients p ON p.id = a.patient_id WHERE p.canonical_name = "
                     "'Dupont Jeanne'"),
            std::vector<std::string>{"'2024-01-03'"});
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM patient_aliases WHERE alias_normalized = 'DUPONT JEANNE'"), 1);
}

}  // namespace
}  // namespace praxalo::testing
