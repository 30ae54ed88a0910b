// Undo round trips through the real commands: an import, the resolution of its
// ambiguities in every way, then its undo gives back the tables as they were, under
// clocks that tick, stand still or go back. Random sequences of imports, answers, undos
// and resets are checked against a model in review_undo_model_test.cpp.
#include <gtest/gtest.h>

#include "support/analytics_support.h"
#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

class ReviewUndo : public ::testing::Test {
 protected:
  void SetUp() override { use_clock(ClockKind::ticking); }
  void TearDown() override { set_clock({}); }
};

int64_t pending_id(ReviewApp& app, const std::string& patient_raw, const std::string& date) {
  const Value pending = app.call("get_pending_ambiguities").value();
  for (const auto& a : pending) {
    auto payload = Value::parse(a["rawRowJson"].get<std::string>());
    if (payload["row"]["patientRaw"] == patient_raw && payload["row"]["date"] == date) return a["id"];
  }
  ADD_FAILURE() << "no pending ambiguity for " << patient_raw << " " << date;
  return -1;
}

TEST_F(ReviewUndo, ImportResolvedEveryWayThenUndoneGivesTheTablesBack) {
  ReviewApp app;
  app.exec(
      "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at) "
      "VALUES ('Kiné', 'Loyer', 50000, 1, '2024-01-01', 't')");
  auto january = app.call("import_pdf_report",
                          import_args(Value::array({
                                          parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),
                                          parsed_row({"2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),
                                          parsed_row({"2024-01-04", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),
                                          parsed_row({"2024-01-05", "Martin Anne", "AMK 8", "F0", "12.50", "2.50"}),
                                          parsed_row({"2024-01-06", "Martin Anne", "AMK 8", nullptr, "12.50", "2.50"}),
                                      }),
                                      file_meta({"janvier.pdf"})));
  ASSERT_TRUE(january.has_value()) << january.error();
  const std::string before = app.restorable_snapshot();
  const std::string exact_before = app.snapshot({"actes.updated_at"});

  auto february = app.call(
      "import_pdf_report",
      import_args(
          Value::array({
              parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", "F1", "12.50", "2.50"}),         // filled
              parsed_row({"2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"}),      // touched
              parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", "F2", "12.50", "2.50"}),         // conflict: new
              parsed_row({"2024-01-04", "Dupont Jean", "AMK 8", nullptr, "12.50", "3.00"}),      // conflict: old
              parsed_row({"2024-01-05", "Martin Anne", "AMK 8", "F9", "13.00", "2.50"}),         // conflict: new
              parsed_row({"2024-01-20", "Lefebvre Claire", "AMK 8", nullptr, "12.50", "2.50"}),  // inserted
              parsed_row({"2024-01-20", "Lefebvre Claire", "AMK 8", "F3", "14.00", "2.50"}),     // conflict, own acte
              parsed_row({"2024-01-21", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"}),    // fuzzy: existing
              parsed_row({"2024-01-06", "Martin Annie", "AMK 8", "F4", "12.50", "2.50"}),        // fuzzy: existing acte
              parsed_row({"2024-01-22", "Dupont Jeane", "AMK 8", nullptr, "12.50", "2.50"}),     // fuzzy: new patient
              parsed_row({"2024-01-23", "Martin Anny", "AMK 8", nullptr, "12.50", "2.50"}),      // fuzzy: skipped
          }),
          file_meta({"fevrier.pdf", "effectuees_et_facturees"})));
  ASSERT_TRUE(february.has_value()) << february.error();
  EXPECT_EQ((*february)["rowsInserted"], 1);
  EXPECT_EQ((*february)["rowsUpdated"], 1);
  EXPECT_EQ((*february)["rowsUnchanged"], 1);
  ASSERT_EQ((*february)["rowsAmbiguous"], 8);

  struct Decision {
    const char* patient;
    const char* date;
    Value resolution;
  };
  const Decision decisions[] = {
      {"Dupont Jean", "2024-01-02", Value{{"kind", "useNewValue"}}},
      {"Dupont Jean", "2024-01-04", Value{{"kind", "keepOldValue"}}},
      {"Martin Anne", "2024-01-05", Value{{"kind", "useNewValue"}}},
      {"Lefebvre Claire", "2024-01-20", Value{{"kind", "useNewValue"}}},
      {"Dupont Jeanne", "2024-01-21", Value{{"kind", "useExistingPatient"}, {"patientId", 1}}},
      {"Martin Annie", "2024-01-06", Value{{"kind", "useExistingPatient"}, {"patientId", 2}}},
      {"Dupont Jeane", "2024-01-22", Value{{"kind", "createNewPatient"}}},
      {"Martin Anny", "2024-01-23", Value{{"kind", "skipRow"}}},
  };
  for (const auto& d : decisions) {
    auto answer = app.call("resolve_ambiguity",
                           Value{{"ambiguityId", pending_id(app, d.patient, d.date)}, {"resolution", d.resolution}});
    ASSERT_TRUE(answer.has_value()) << d.patient << ": " << answer.error();
  }
  ASSERT_EQ(app.scalar("SELECT invoice_number = 'F2' FROM actes WHERE acte_date = '2024-01-02'"), 1);

  // Deleted: Lefebvre's acte and the three filed by fuzzy matches on new dates;
  // reverted: the filled, touched and overwritten actes of January (01-02, 01-03,
  // 01-05, 01-06); removed: Lefebvre and the patient created for "Dupont Jeane".
  EXPECT_EQ(app.call("undo_last_import").value(),
            (Value{{"fileName", "fevrier.pdf"}, {"rowsDeleted", 3}, {"rowsReverted", 4}, {"patientsRemoved", 2}}));
  EXPECT_EQ(app.snapshot({"actes.updated_at"}), exact_before);
  EXPECT_EQ(app.restorable_snapshot(), before);

  // The file can be imported again, under a new id.
  auto again = app.call("import_pdf_report", import_args(Value::array(), file_meta({"fevrier.pdf"})));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["alreadyImported"], false);
  EXPECT_EQ((*again)["importId"], 3);
}

// An older import's conflict resolved after a newer import filled the same acte: the
// undo of the newer import takes back its own change only, and the older import's
// answer stays until that import is undone too.
TEST_F(ReviewUndo, UndoAfterAnOlderResolutionWroteTheActeLast) {
  ReviewApp app;
  auto row = [](const Value& invoice, const char* fee) {
    return Value::array({parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", invoice, fee, "2.50"})});
  };
  ASSERT_TRUE(app.call("import_pdf_report", import_args(row(nullptr, "12.50"), file_meta({"a.pdf"}))).has_value());
  const std::string first = app.restorable_snapshot();
  auto conflict = app.call("import_pdf_report", import_args(row(nullptr, "13.00"), file_meta({"b.pdf"})));
  ASSERT_EQ(conflict.value()["rowsAmbiguous"], 1);
  auto filled = app.call("import_pdf_report", import_args(row("F1", "12.50"), file_meta({"c.pdf"})));
  ASSERT_EQ(filled.value()["rowsUpdated"], 1);
  const Value pending = app.call("get_pending_ambiguities").value();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(
      app.call("resolve_ambiguity", Value{{"ambiguityId", pending[0]["id"]}, {"resolution", {{"kind", "useNewValue"}}}})
          .has_value());
  // The user knowingly took the older file's values, which hold no invoice number.
  ASSERT_EQ(app.rows("SELECT invoice_number, honoraires_cents, last_updated_import_id FROM actes"),
            std::vector<std::string>{"NULL|1300|2"});

  EXPECT_EQ(app.call("undo_last_import").value(),
            (Value{{"fileName", "c.pdf"}, {"rowsDeleted", 0}, {"rowsReverted", 1}, {"patientsRemoved", 0}}));
  EXPECT_EQ(app.rows("SELECT invoice_number, honoraires_cents, last_updated_import_id FROM actes"),
            std::vector<std::string>{"NULL|1300|2"});
  EXPECT_EQ(app.rows("SELECT import_id, field, old_value, new_value FROM acte_changelog ORDER BY id"),
            std::vector<std::string>{"2|'honoraires_cents'|'1250'|'1300'"});

  ASSERT_TRUE(app.call("undo_last_import").has_value());
  EXPECT_EQ(app.restorable_snapshot(), first);
  ASSERT_TRUE(app.call("undo_last_import").has_value());
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM actes"), 0);
}

// Changes written at one time, or under a clock set back between imports: the undo
// still finds the import that wrote each acte before the undone one from the order in
// which the changes were written.
TEST(UndoOrder, TheWriterBeforeTheUndoneImportComesFromTheWritingOrder) {
  for (ClockKind kind : {ClockKind::frozen, ClockKind::set_back}) {
    SCOPED_TRACE(kind == ClockKind::frozen ? "frozen" : "set back");
    use_clock(kind);
    ReviewApp app;
    auto file = [&](const char* name, const Value& invoice, const char* fee) {
      auto result =
          app.call("import_pdf_report",
                   import_args(Value::array({parsed_row({"2024-01-02", "Dupont Jean", "AMK 8", invoice, fee, "2.50"})}),
                               file_meta({name})));
      ASSERT_TRUE(result.has_value()) << result.error();
      const Value pending = app.call("get_pending_ambiguities").value();
      for (const auto& held : pending) {
        ASSERT_TRUE(
            app.call("resolve_ambiguity", Value{{"ambiguityId", held["id"]}, {"resolution", {{"kind", "useNewValue"}}}})
                .has_value());
      }
    };
    file("a.pdf", nullptr, "12.50");  // creates the acte
    file("b.pdf", nullptr, "13.00");  // another fee, taken
    file("c.pdf", "F1", "13.00");     // invoice number filled
    file("d.pdf", "F1", "14.00");     // another fee, taken
    const std::string last_writer = "SELECT last_updated_import_id FROM actes";
    ASSERT_EQ(app.scalar(last_writer), 4);
    for (int64_t expected : {3, 2, 1}) {
      ASSERT_TRUE(app.call("undo_last_import").has_value());
      EXPECT_EQ(app.scalar(last_writer), expected);
    }
    EXPECT_EQ(app.rows("SELECT invoice_number, honoraires_cents FROM actes"), std::vector<std::string>{"NULL|1250"});
    set_clock({});
  }
}

}  // namespace
}  // namespace praxalo::testing
