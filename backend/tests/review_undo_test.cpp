// Undo round trips through the real commands: an import, the resolution of its
// ambiguities in every way, then its undo gives back the tables as they were; and
// random sequences of imports, answers, undos and resets, under clocks that stand still
// or go back, every one of which can be undone down to no imported data.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>

#include "support/review_app.h"
#include "util/clock.h"

namespace praxalo::testing {
namespace {

using json::Value;

// A clock that moves one second at every reading, so change times never tie.
void use_ticking_clock() {
  auto ticks = std::make_shared<int64_t>(0);
  set_clock([ticks] {
    TimePoint t;
    parse_rfc3339("2024-06-01T00:00:00+00:00", t);
    return t + std::chrono::seconds((*ticks)++);
  });
}

Value meta(const std::string& name, const std::string& variant = "effectuees") {
  return Value{{"fileName", name},           {"fileHash", "hash-" + name},     {"reportVariant", variant},
               {"practitioner", "Mme Kiné"}, {"dateRangeStart", "2024-01-01"}, {"dateRangeEnd", "2024-01-31"}};
}

Value import_args(const Value& rows, const Value& file_meta) { return Value{{"rows", rows}, {"meta", file_meta}}; }

// The tables as an undo must give them back: update times of actes are not restored;
// an acte's last writer is compared as far as the tables can tell it, since a write
// that left no change-log row (a sighting) leaves no trace once a later import has
// written the acte again.
std::string restorable(ReviewApp& app) {
  const std::string newest_change =
      "(SELECT c.import_id FROM acte_changelog c WHERE c.acte_id = actes.id ORDER BY c.id DESC LIMIT 1)";
  return app.snapshot(
      {"actes.updated_at"},
      {{"actes.last_updated_import_id",
        "CASE WHEN last_updated_import_id = first_seen_import_id OR last_updated_import_id = " + newest_change +
            " THEN last_updated_import_id ELSE COALESCE(" + newest_change + ", first_seen_import_id) END"}});
}

class ReviewUndo : public ::testing::Test {
 protected:
  void SetUp() override { use_ticking_clock(); }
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
                                          parsed_row("2024-01-02", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),
                                          parsed_row("2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),
                                          parsed_row("2024-01-04", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),
                                          parsed_row("2024-01-05", "Martin Anne", "AMK 8", "F0", "12.50", "2.50"),
                                          parsed_row("2024-01-06", "Martin Anne", "AMK 8", nullptr, "12.50", "2.50"),
                                      }),
                                      meta("janvier.pdf")));
  ASSERT_TRUE(january.has_value()) << january.error();
  const std::string before = restorable(app);
  const std::string exact_before = app.snapshot({"actes.updated_at"});

  auto february = app.call(
      "import_pdf_report",
      import_args(
          Value::array({
              parsed_row("2024-01-02", "Dupont Jean", "AMK 8", "F1", "12.50", "2.50"),         // filled
              parsed_row("2024-01-03", "Dupont Jean", "AMK 8", nullptr, "12.50", "2.50"),      // touched
              parsed_row("2024-01-02", "Dupont Jean", "AMK 8", "F2", "12.50", "2.50"),         // conflict: new
              parsed_row("2024-01-04", "Dupont Jean", "AMK 8", nullptr, "12.50", "3.00"),      // conflict: old
              parsed_row("2024-01-05", "Martin Anne", "AMK 8", "F9", "13.00", "2.50"),         // conflict: new
              parsed_row("2024-01-20", "Lefebvre Claire", "AMK 8", nullptr, "12.50", "2.50"),  // inserted
              parsed_row("2024-01-20", "Lefebvre Claire", "AMK 8", "F3", "14.00", "2.50"),     // conflict, own acte
              parsed_row("2024-01-21", "Dupont Jeanne", "AMK 8", nullptr, "12.50", "2.50"),    // fuzzy: existing
              parsed_row("2024-01-06", "Martin Annie", "AMK 8", "F4", "12.50", "2.50"),        // fuzzy: existing acte
              parsed_row("2024-01-22", "Dupont Jeane", "AMK 8", nullptr, "12.50", "2.50"),     // fuzzy: new patient
              parsed_row("2024-01-23", "Martin Anny", "AMK 8", nullptr, "12.50", "2.50"),      // fuzzy: skipped
          }),
          meta("fevrier.pdf", "effectuees_et_facturees")));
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
  EXPECT_EQ(restorable(app), before);

  // The file can be imported again, under a new id.
  auto again = app.call("import_pdf_report", import_args(Value::array(), meta("fevrier.pdf")));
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
    return Value::array({parsed_row("2024-01-02", "Dupont Jean", "AMK 8", invoice, fee, "2.50")});
  };
  ASSERT_TRUE(app.call("import_pdf_report", import_args(row(nullptr, "12.50"), meta("a.pdf"))).has_value());
  const std::string first = restorable(app);
  auto conflict = app.call("import_pdf_report", import_args(row(nullptr, "13.00"), meta("b.pdf")));
  ASSERT_EQ(conflict.value()["rowsAmbiguous"], 1);
  auto filled = app.call("import_pdf_report", import_args(row("F1", "12.50"), meta("c.pdf")));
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
  EXPECT_EQ(restorable(app), first);
  ASSERT_TRUE(app.call("undo_last_import").has_value());
  EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM actes"), 0);
}

// Clocks under which change times tell nothing about the order of the changes.
enum class ClockKind { ticking, frozen, set_back };

void use_clock(ClockKind kind) {
  TimePoint start;
  parse_rfc3339("2024-06-01T00:00:00+00:00", start);
  if (kind == ClockKind::ticking) {
    use_ticking_clock();
    return;
  }
  if (kind == ClockKind::frozen) {
    set_clock([start] { return start; });
    return;
  }
  // A second forward at each reading, and an hour back at every seventh.
  auto readings = std::make_shared<int64_t>(0);
  set_clock([start, readings] {
    const int64_t n = (*readings)++;
    return start + std::chrono::seconds(n) - std::chrono::hours(n / 7);
  });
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
                   import_args(Value::array({parsed_row("2024-01-02", "Dupont Jean", "AMK 8", invoice, fee, "2.50")}),
                               meta(name)));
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

class UndoProperty : public ::testing::TestWithParam<ClockKind> {
 protected:
  void SetUp() override { use_clock(GetParam()); }
  void TearDown() override { set_clock({}); }
};

const char* const kImportedTables[] = {"patients",       "patient_aliases",     "actes",
                                       "acte_changelog", "pending_ambiguities", "import_batches"};

int64_t imported_rows(ReviewApp& app) {
  int64_t n = 0;
  for (const char* table : kImportedTables) n += app.scalar(std::string("SELECT COUNT(*) FROM ") + table);
  return n;
}

// Random sequences of imports (files overlapping in their sessions), answers to the
// ambiguities of any import in any order, undos and resets. Whatever the sequence:
// every command leaves the foreign keys whole, every undo succeeds, a session that a
// remaining import reported through an answer stays, and undoing every import leaves no
// imported data (expenses stay). An undo that no answer of an older import has crossed
// gives back exactly the tables from before its import.
TEST_P(UndoProperty, EveryImportCanBeUndoneDownToNothing) {
  const char* names[] = {"Dupont Jean",  "DUPONT-JEAN",     "Dupont Jeanne", "Martin Anne",
                         "Martin Annie", "Lefebvre Claire", "Zidane Karim",  "Dupont Jeane"};
  const char* dates[] = {"2024-01-02", "2024-01-03", "2024-01-04"};
  const char* cotations[] = {"AMK 8", "AMK 7.5"};
  const Value invoices[] = {nullptr, nullptr, "F1", "F2"};
  const char* fees[] = {"12.50", "12.50", "13.00"};
  const char* kinds[] = {"useExistingPatient", "createNewPatient", "keepOldValue", "useNewValue", "skipRow"};

  int round_trips = 0, late_answers = 0, resolutions = 0, undos = 0;
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    ReviewApp app;
    app.exec(
        "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at) "
        "VALUES ('Kiné', 'Loyer', 50000, 1, '2024-01-01', 't')");
    struct Entry {
      int64_t id;
      std::string file;
      std::string before;
      bool crossed = false;  // an older import's answer came after this import
    };
    std::vector<Entry> stack;
    // Sessions that an answer of an import filed or left to the user: (import, acte
    // query).
    std::vector<std::pair<int64_t, std::string>> reported;
    int files = 0;

    auto check_reported = [&] {
      for (const auto& [import_id, sql] : reported) {
        EXPECT_EQ(app.scalar(sql), 1) << "session of import " << import_id << " lost: " << sql;
      }
    };
    auto undo = [&]() -> bool {
      const std::string exact = app.snapshot();
      auto result = app.call("undo_last_import");
      if (stack.empty()) {
        EXPECT_EQ(result.error(), "Aucun import à annuler.");
        EXPECT_EQ(app.snapshot(), exact);
        return false;
      }
      EXPECT_TRUE(result.has_value()) << result.error();
      if (!result) return false;
      ++undos;
      EXPECT_EQ((*result)["fileName"], stack.back().file);
      if (!stack.back().crossed) {
        EXPECT_EQ(restorable(app), stack.back().before);
        ++round_trips;
      }
      const int64_t undone = stack.back().id;
      std::erase_if(reported, [&](const auto& r) { return r.first == undone; });
      stack.pop_back();
      check_reported();
      return true;
    };

    for (int step = 0; step < 50; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::string exact = app.snapshot();
      const size_t op = pick(20);
      if (op < 8) {  // import: a new file, now and then one seen before or one
                     // with a bad amount
        Value rows = Value::array();
        for (size_t n = 1 + pick(5); n > 0; --n) {
          rows.push_back(parsed_row(dates[pick(3)], names[pick(8)], cotations[pick(2)], invoices[pick(4)],
                                    pick(30) == 0 ? "abc" : fees[pick(3)], "2.50"));
        }
        const bool seen = files > 0 && pick(8) == 0;
        const std::string file = "file" + std::to_string(seen ? pick(files) : files++);
        const std::string before = restorable(app);
        auto result = app.call("import_pdf_report",
                               import_args(rows, meta(file, pick(2) ? "effectuees" : "effectuees_et_facturees")));
        if (!result || (*result)["alreadyImported"] == true) {
          EXPECT_EQ(app.snapshot(), exact);
          continue;
        }
        const int64_t id = (*result)["importId"];
        if (!stack.empty()) {
          EXPECT_GT(id, stack.back().id);
        }
        stack.push_back({id, file, before});
      } else if (op < 16) {  // an answer to a pending ambiguity of any import,
                             // or again to a settled one
        auto pending = app.call("get_pending_ambiguities").value();
        int64_t id, import_id;
        std::string type;
        std::optional<int64_t> payload_patient;
        std::string date, cotation;
        if (!pending.empty() && pick(6) != 0) {
          const auto& a = pending[pick(pending.size())];
          id = a["id"];
          import_id = a["importId"];
          type = a["ambiguityType"].get<std::string>();
          auto payload = Value::parse(a["rawRowJson"].get<std::string>());
          if (payload["patient_id"].is_number()) payload_patient = payload["patient_id"].get<int64_t>();
          date = payload["row"]["date"].get<std::string>();
          cotation = payload["row"]["cotation"].get<std::string>();
        } else {
          auto settled = app.rows("SELECT id, import_id FROM pending_ambiguities WHERE status = 'resolved'");
          if (settled.empty()) continue;
          const std::string& row = settled[pick(settled.size())];
          id = std::stoll(row);
          import_id = std::stoll(row.substr(row.find('|') + 1));
        }
        // Mostly an answer the card offers, sometimes any kind at all.
        std::string kind = kinds[pick(5)];
        if (pick(5) != 0 && type == "fuzzy_patient_match") kind = kinds[pick(2) ? 0 : pick(2) ? 1 : 4];
        if (pick(5) != 0 && type == "conflicting_field_update") kind = kinds[pick(2) ? 3 : pick(2) ? 2 : 4];
        Value resolution{{"kind", kind}};
        std::optional<int64_t> filed_for = payload_patient;
        if (kind == "useExistingPatient") {
          auto patients = app.rows("SELECT id FROM patients");
          resolution["patientId"] =
              patients.empty() || pick(8) == 0 ? 999 : std::stoll(patients[pick(patients.size())]);
          filed_for = resolution["patientId"].get<int64_t>();
        }
        const bool was_pending =
            app.scalar("SELECT status = 'pending' FROM pending_ambiguities WHERE id = " + std::to_string(id)) == 1;
        auto answer = app.call_text("resolve_ambiguity", Value{{"ambiguityId", id}, {"resolution", resolution}});
        if (!answer || !was_pending) {
          EXPECT_EQ(app.snapshot(), exact) << (answer ? "" : answer.error());
          continue;
        }
        ++resolutions;
        if (!stack.empty() && import_id < stack.back().id) ++late_answers;
        for (auto& e : stack) e.crossed = e.crossed || e.id > import_id;
        if (filed_for && (kind == "useExistingPatient" || kind == "useNewValue" || kind == "keepOldValue")) {
          std::string sql = "SELECT COUNT(*) FROM actes WHERE patient_id = " + std::to_string(*filed_for) +
                            " AND acte_date = '" + date + "' AND cotation = '" + cotation + "'";
          reported.emplace_back(import_id, std::move(sql));
        }
        check_reported();
      } else if (op < 19) {
        undo();
      } else {  // reset
        ASSERT_EQ(app.call_text("reset_database"), Result<std::string>("null"));
        EXPECT_EQ(imported_rows(app), 0);
        EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM expenses"), 1);
        stack.clear();
        reported.clear();
      }
      EXPECT_EQ(app.rows("SELECT * FROM pragma_foreign_key_check"), std::vector<std::string>{});
      // The history is the stack, newest first.
      std::vector<int64_t> listed, expected;
      const Value history = app.call("get_import_history").value();
      for (const auto& entry : history) listed.push_back(entry["id"]);
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) expected.push_back(it->id);
      ASSERT_EQ(listed, expected);
    }

    // Every import that is left can be undone, newest first, down to no imported data.
    while (undo()) {
    }
    EXPECT_TRUE(stack.empty());
    for (const char* table : kImportedTables) {
      EXPECT_EQ(app.scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(app.scalar("SELECT COUNT(*) FROM expenses"), 1);
  }
  // The sequences really exercise late answers and exact round trips.
  EXPECT_GT(round_trips, 100);
  EXPECT_GT(late_answers, 50);
  std::printf("undos %d, exact round trips %d, answers %d, late answers %d\n", undos, round_trips, resolutions,
              late_answers);
}

INSTANTIATE_TEST_SUITE_P(Clocks, UndoProperty,
                         ::testing::Values(ClockKind::ticking, ClockKind::frozen, ClockKind::set_back),
                         [](const auto& info) {
                           return info.param == ClockKind::ticking  ? "Ticking"
                                  : info.param == ClockKind::frozen ? "Frozen"
                                                                    : "SetBack";
                         });

}  // namespace
}  // namespace praxalo::testing
