// The import command end to end, through the command bridge over a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "import/names.h"
#include "import/store.h"
#include "support/import_support.h"
#include "support/report_rows.h"

namespace praxalo::testing {
namespace {

using json::Value;

// This file's rows carry the treatment number "T1".
Value row(const std::string& date, const std::string& name, const std::string& cotation = "AMK 8",
          std::optional<std::string> invoice = std::nullopt, const std::string& fee = "16.13",
          const std::string& retro = "3.23") {
  // Fields reach parsed_row by position in the order date, name, cotation, invoice, fee, retro,
  // treatment number, and an absent invoice becomes JSON null rather than an omitted key. With the
  // default fee and retro a stored acte holds 1613 honoraires cents and 323 retro cents, as
  // NewNamesRowsAndDuplicatesInOneFile reads back.
  return parsed_row({date, name, cotation, invoice ? Value(*invoice) : Value(nullptr), fee, retro, "T1"});
}

// A file named by its hash, read by "Dr X".
Value meta(const std::string& hash, const std::string& variant = "effectuees",
           std::optional<std::string> start = "2024-03-01", std::optional<std::string> end = "2024-03-31") {
  // The hash is both the stem of the file name and the file hash, so two calls with the same hash
  // describe the same file to the import. SameFileTwiceReturnsTheStoredResult and the repeated
  // "bad" file depend on this. A missing start or end date reaches the meta as JSON null.
  return file_meta({hash + ".pdf", variant, "Dr X", start ? Value(*start) : Value(nullptr),
                    end ? Value(*end) : Value(nullptr), hash});
}

// gtest builds a new fixture, and so a new harness, for each TEST_F. Every helper goes through h_,
// both for commands and for direct SQL.
class ImportCommandTest : public ::testing::Test {
 protected:
  // Returns the raw reply so that failure tests can read the error text. import_ok below is for
  // calls expected to succeed and hands back the parsed reply.
  Result<std::string> import(const Value& rows, const Value& m) {
    return h_.call("import_pdf_report", import_args(rows, m));
  }
  Value import_ok(const Value& rows, const Value& m) { return h_.call_ok("import_pdf_report", import_args(rows, m)); }
  // Counters as one compact text: parsed, inserted, updated, unchanged, ambiguous.
  static std::string counters(const Value& r) {
    // For example, "3/2/0/0/1" reads as three rows parsed, two inserted, none updated or
    // unchanged, and one held as ambiguous.
    return std::to_string(r["rowsParsed"].get<int64_t>()) + "/" + std::to_string(r["rowsInserted"].get<int64_t>()) +
           "/" + std::to_string(r["rowsUpdated"].get<int64_t>()) + "/" +
           std::to_string(r["rowsUnchanged"].get<int64_t>()) + "/" + std::to_string(r["rowsAmbiguous"].get<int64_t>());
  }
  // The table name is pasted straight into the SQL, so only the fixed names used in this file go
  // through here.
  int64_t count(const std::string& table) { return h_.count("SELECT COUNT(*) FROM " + table); }
  // Every table that an import writes, as one text.
  std::string snapshot() {
    // Only row counts are compared. Equal snapshots therefore prove that nothing was inserted or
    // deleted, but not that no row was rewritten; tests that must show untouched rows compare
    // column text instead.
    std::string s;
    for (const char* t :
         {"import_batches", "patients", "patient_aliases", "actes", "acte_changelog", "pending_ambiguities"})
      s += std::string(t) + "=" + std::to_string(count(t)) + " ";
    return s;
  }
  std::string text(const std::string& sql) {
    return *h_.state().with_db([&](db::Database& db) -> Result<std::string> {
      auto stmt = PRX_TRY(db.prepare(sql));
      if (!PRX_TRY(stmt.step())) return std::string("<none>");
      return stmt.is_null(0) ? std::string("NULL") : stmt.text(0);
    });
  }
  CommandHarness h_;
};

// The first file holds two distinct actes for DUPONT Jean. A third row on 2024-03-05 has the same
// cotation but fee 20.00, so it conflicts with the stored acte and is held: 3/2/0/0/1, with a
// status that reports resolutions.
TEST_F(ImportCommandTest, SameFileTwiceReturnsTheStoredResult) {
  Value rows = Value::array({row("2024-03-04", "DUPONT Jean"), row("2024-03-05", "DUPONT Jean"),
                             row("2024-03-05", "DUPONT Jean", "AMK 8", std::nullopt, "20.00")});
  Value first = import_ok(rows, meta("h1"));
  EXPECT_EQ(first["alreadyImported"], false);
  EXPECT_EQ(counters(first), "3/2/0/0/1");
  EXPECT_EQ(first["status"], "completed_with_resolutions");
  const std::string before = snapshot();

  // Same hash, entirely different rows. The reply repeats the first batch's id, counters and
  // status, and the unchanged snapshot shows AUTRE Paul was neither created nor inserted: the rows
  // of an already known file are not written.
  Value second = import_ok(Value::array({row("2030-01-01", "AUTRE Paul")}), meta("h1"));
  EXPECT_EQ(second["importId"], first["importId"]);
  EXPECT_EQ(second["alreadyImported"], true);
  EXPECT_EQ(counters(second), "3/2/0/0/1");
  EXPECT_EQ(second["status"], "completed_with_resolutions");
  EXPECT_TRUE(second["unexpectedNewRowsNotice"].is_null());
  EXPECT_EQ(snapshot(), before);
}

// Even with no rows a batch is recorded and completed. The reply is compared byte for byte, which
// pins the key order and the explicit null notice; only the database-assigned id is taken from the
// reply itself.
TEST_F(ImportCommandTest, EmptyRowList) {
  auto reply = import(Value::array(), meta("empty", "effectuees_et_facturees"));
  ASSERT_TRUE(reply) << reply.error();
  Value r = Value::parse(*reply);
  EXPECT_EQ(*reply, "{\"importId\":" + std::to_string(r["importId"].get<int64_t>()) +
                        ",\"alreadyImported\":false,\"rowsParsed\":0,\"rowsInserted\":0,\"rowsUpdated\":0,"
                        "\"rowsUnchanged\":0,\"rowsAmbiguous\":0,\"status\":\"completed\",\"unexpectedNewRowsNotice\":"
                        "null}");
  // rows_parsed is appended without a separator, hence the trailing "completed0".
  EXPECT_EQ(text("SELECT file_name || '|' || report_variant || '|' || practitioner || '|' || date_range_start || '|' "
                 "|| date_range_end || '|' || status || rows_parsed FROM import_batches"),
            "empty.pdf|effectuees_et_facturees|Dr X|2024-03-01|2024-03-31|completed0");
}

TEST_F(ImportCommandTest, NewNamesRowsAndDuplicatesInOneFile) {
  // The patient's canonical name is the first raw spelling met, and the second spelling adds no
  // alias row. The repeated row counts as unchanged even within the same file, and the row
  // differing in fee is held instead of overwriting: 4/2/0/1/1.
  Value r = import_ok(Value::array({
                          row("2024-03-04", "DUPONT Jean"), row("2024-03-05", "Dupont-Jean"),  // same key: same patient
                          row("2024-03-05", "Dupont-Jean"),                                  // identical row: unchanged
                          row("2024-03-05", "DUPONT Jean", "AMK 8", std::nullopt, "99.00"),  // other fee
                      }),
                      meta("h1"));
  EXPECT_EQ(counters(r), "4/2/0/1/1");
  EXPECT_EQ(count("patients"), 1);
  EXPECT_EQ(count("patient_aliases"), 1);
  EXPECT_EQ(text("SELECT canonical_name FROM patients"), "DUPONT Jean");
  // Both stored actes keep the default 16.13 and 3.23 amounts; the held 99.00 row left its acte
  // untouched.
  EXPECT_EQ(text("SELECT group_concat(honoraires_cents || '/' || retro_cents) FROM actes"), "1613/323,1613/323");
  const std::string id = std::to_string(r["importId"].get<int64_t>());
  // Both actes were created by this batch, so first seen and last updated name the same import.
  EXPECT_EQ(
      text("SELECT COUNT(*) FROM actes WHERE first_seen_import_id = " + id + " AND last_updated_import_id = " + id),
      "2");
  EXPECT_EQ(text("SELECT source_import_id FROM patient_aliases"), id);
}

// The seen report stores three actes without invoice numbers. The billed report then fills F-1 and
// F-2 into DUPONT Jean's actes (updated), while MARTIN Luc's row, still without a number, matches
// its acte as unchanged: 3/0/2/1/0.
TEST_F(ImportCommandTest, SeenReportThenBilledReport) {
  Value seen = import_ok(Value::array({row("2024-03-04", "DUPONT Jean"), row("2024-03-05", "DUPONT Jean"),
                                       row("2024-03-06", "MARTIN Luc")}),
                         meta("seen"));
  EXPECT_EQ(counters(seen), "3/3/0/0/0");
  EXPECT_EQ(seen["status"], "completed");
  Value billed =
      import_ok(Value::array({row("2024-03-04", "DUPONT Jean", "AMK 8", "F-1"),
                              row("2024-03-05", "DUPONT Jean", "AMK 8", "F-2"), row("2024-03-06", "MARTIN Luc")}),
                meta("billed", "effectuees_et_facturees"));
  EXPECT_EQ(counters(billed), "3/0/2/1/0");
  EXPECT_TRUE(billed["unexpectedNewRowsNotice"].is_null());
  const std::string id = std::to_string(billed["importId"].get<int64_t>());
  // One changelog entry per filled number, each going from NULL to the new number and tagged with
  // the billed import.
  EXPECT_EQ(text("SELECT group_concat(field || ':' || IFNULL(old_value, 'NULL') || '>' || new_value || '@' || "
                 "import_id) FROM (SELECT * FROM acte_changelog ORDER BY id)"),
            "invoice_number:NULL>F-1@" + id + ",invoice_number:NULL>F-2@" + id);
  // The unchanged MARTIN Luc acte also carries the billed import as last updater, so a row counted
  // as unchanged is still stamped by the batch that saw it.
  EXPECT_EQ(text("SELECT group_concat(IFNULL(invoice_number, 'NULL') || '@' || last_updated_import_id) FROM "
                 "(SELECT * FROM actes ORDER BY id)"),
            "F-1@" + id + ",F-2@" + id + ",NULL@" + id);
  // Seen again with the same number: unchanged.
  Value again = import_ok(Value::array({row("2024-03-04", "DUPONT Jean", "AMK 8", "F-1")}), meta("again"));
  // A stored number equal to the incoming one counts as unchanged, even when it comes from a
  // seen-variant file.
  EXPECT_EQ(counters(again), "1/0/0/1/0");
}

TEST_F(ImportCommandTest, EachConflictHoldsTheRowAndLeavesTheActe) {
  // The stored numbers become F-1, none and F-3 on 2024-03-04, 2024-03-05 and 2024-03-06.
  import_ok(Value::array({row("2024-03-04", "DUPONT Jean", "AMK 8", "F-1"), row("2024-03-05", "DUPONT Jean"),
                          row("2024-03-06", "DUPONT Jean", "AMK 8", "F-3")}),
            meta("first"));
  const std::string before = text(
      "SELECT group_concat(id || invoice_number || honoraires_cents || retro_cents || last_updated_import_id || "
      "updated_at) FROM actes");
  // Each row differs from its stored acte in one way only. A row lacking the stored number is not
  // treated as a fill, and "f-1" shows that invoice numbers are compared case-sensitively.
  Value r = import_ok(Value::array({
                          row("2024-03-04", "DUPONT Jean", "AMK 8", "F-9"),                   // other number
                          row("2024-03-05", "DUPONT Jean", "AMK 8", "F-2", "16.13", "3.24"),  // other retro
                          row("2024-03-06", "DUPONT Jean"),                                   // number missing
                          row("2024-03-04", "DUPONT Jean", "AMK 8", "f-1"),                   // case differs
                      }),
                      meta("second"));
  EXPECT_EQ(counters(r), "4/0/0/0/4");
  EXPECT_EQ(r["status"], "completed_with_resolutions");
  // Held rows leave even last_updated_import_id and updated_at as they were, unlike unchanged
  // rows, which are stamped with the new import.
  EXPECT_EQ(text("SELECT group_concat(id || invoice_number || honoraires_cents || retro_cents || "
                 "last_updated_import_id || updated_at) FROM actes"),
            before);
  EXPECT_EQ(count("acte_changelog"), 0);
  // A conflict already has a known patient, so its candidate list is empty and the patient id
  // travels in the payload instead.
  EXPECT_EQ(text("SELECT COUNT(*) FROM pending_ambiguities WHERE ambiguity_type = 'conflicting_field_update' AND "
                 "candidate_patient_ids = '[]' AND status = 'pending' AND import_id = " +
                 std::to_string(r["importId"].get<int64_t>())),
            "4");
  const std::string patient = text("SELECT id FROM patients");
  // The message names the date, the raw name and the cotation of the held row.
  EXPECT_EQ(text("SELECT detail_message FROM pending_ambiguities ORDER BY id LIMIT 1"),
            "Conflit sur l'acte du 2024-03-04 pour \"DUPONT Jean\" (AMK 8) : les données déjà enregistrées diffèrent "
            "de ce nouvel import (facture ou montant). Choisissez quelle version garder.");
  // The payload keeps the incoming row as received, F-9 included, next to the matched patient id.
  EXPECT_EQ(text("SELECT raw_row_json FROM pending_ambiguities ORDER BY id LIMIT 1"),
            "{\"row\":{\"date\":\"2024-03-04\",\"patientRaw\":\"DUPONT Jean\",\"trtNumber\":\"T1\",\"cotation\":"
            "\"AMK 8\",\"invoiceNumber\":\"F-9\",\"honoraires\":\"16.13\",\"retro\":\"3.23\",\"ordonnanceOwner\":"
            "null},\"patient_id\":" +
                patient + "}");
}

TEST_F(ImportCommandTest, FuzzyMatchAtTheThresholdIsHeld) {
  import_ok(Value::array({row("2024-03-04", "LAZBERVO Paul"), row("2024-03-04", "DURAND Marie")}), meta("first"));
  // The held row's candidate list must cite this id.
  const std::string lazbervo = text("SELECT id FROM patients WHERE canonical_name = 'LAZBERVO Paul'");
  // LAMBERTI / LAZBERVO scores exactly 0.8: held, without DURAND Marie (0.0), and
  // with its unreadable fee left unread.
  Value r = import_ok(Value::array({row("2024-03-05", "LAMBERTI Paul", "AMK 8", std::nullopt, "abc")}), meta("second"));
  EXPECT_EQ(counters(r), "1/0/0/0/1");
  // The held row creates neither a patient nor an acte, so both counts stay at two from the first
  // file.
  EXPECT_EQ(count("patients"), 2);
  EXPECT_EQ(count("actes"), 2);
  // Candidates are stored with keys canonical_name, patient_id and score. The single entry shows
  // that a score of exactly 0.8 qualifies as a candidate.
  EXPECT_EQ(
      text("SELECT ambiguity_type || '|' || candidate_patient_ids FROM pending_ambiguities"),
      "fuzzy_patient_match|[{\"canonical_name\":\"LAZBERVO Paul\",\"patient_id\":" + lazbervo + ",\"score\":0.8}]");
  EXPECT_EQ(text("SELECT detail_message FROM pending_ambiguities"),
            "Le patient \"LAMBERTI Paul\" ressemble à un ou plusieurs patients déjà connus, sans correspondance "
            "exacte. Confirmez de qui il s'agit.");
  // No patient was chosen, so patient_id is null, and honoraires stays the raw "abc".
  EXPECT_EQ(text("SELECT raw_row_json FROM pending_ambiguities"),
            "{\"row\":{\"date\":\"2024-03-05\",\"patientRaw\":\"LAMBERTI Paul\",\"trtNumber\":\"T1\",\"cotation\":"
            "\"AMK 8\",\"invoiceNumber\":null,\"honoraires\":\"abc\",\"retro\":\"3.23\",\"ordonnanceOwner\":null},"
            "\"patient_id\":null}");
}

TEST_F(ImportCommandTest, FuzzyMatchBelowTheThresholdCreatesAPatient) {
  import_ok(Value::array({row("2024-03-04", "FOURNIER Paul")}), meta("first"));
  // RFOURNIER / FOURNIER scores 0.7963.
  Value r = import_ok(Value::array({row("2024-03-05", "RFOURNIER Paul"), row("2024-03-06", "RFOURNIER Paul")}),
                      meta("second"));
  // The first RFOURNIER row creates a patient with its own alias, and the second row then matches
  // that alias exactly, so both rows are inserted and none is held.
  EXPECT_EQ(counters(r), "2/2/0/0/0");
  EXPECT_EQ(count("patients"), 2);
  EXPECT_EQ(count("patient_aliases"), 2);
  EXPECT_EQ(count("pending_ambiguities"), 0);
}

TEST_F(ImportCommandTest, RowsHeldTwiceCarryTheCandidatesCreatedBetween) {
  import_ok(Value::array({row("2024-03-04", "DUPONT Jean")}), meta("first"));
  // The second row creates a patient that is a candidate of the third (DUPONT
  // Jeanne scores 0.6667 against both DUPOND Jean and DUPONT Jean).
  Value r = import_ok(Value::array({row("2024-03-05", "DUPOND Jean"), row("2024-03-05", "DUPONT Jeanne"),
                                    row("2024-03-06", "DUPOND Jean")}),
                      meta("second"));
  // DUPOND Jean is held twice: first against DUPONT Jean alone, then also against DUPONT Jeanne,
  // created by the middle row. Each held row lists the patients known when it is reached, and only
  // DUPONT Jeanne is inserted.
  EXPECT_EQ(counters(r), "3/1/0/0/2");
  // Each candidate holds one "patient_id" of ten characters. Dividing the length lost by removing
  // them by ten counts the candidates.
  EXPECT_EQ(text("SELECT group_concat(length(candidate_patient_ids) - length(replace(candidate_patient_ids, "
                 "'patient_id', '')), ',') FROM (SELECT * FROM pending_ambiguities ORDER BY id)"),
            "10,20");  // one candidate, then two
}

// A held row keeps only the best candidates: at most ten, none scoring under 0.5,
// in the stored text as in the review's listing.
TEST_F(ImportCommandTest, HeldRowsKeepOnlyTheBestCandidates) {
  // The batch from this import gives the directly created patients a valid source import id.
  import_ok(Value::array({row("2024-03-04", "MARTIN Luc")}), meta("first"));
  // Reads the id of the only batch so far.
  const int64_t batch = h_.count("SELECT id FROM import_batches");
  // Many near-namesakes of the held name, and patients that resemble it too little.
  std::vector<std::string> known;
  // Fifteen surnames times four given names make sixty patients, none of them spelled exactly
  // DUPONT Jean.
  for (const char* surname : {"DUPOND", "DUPONTE", "DUPOT", "DUBONT", "DUMONT", "DUPUIS", "DURAND", "DUPRE", "DUPONTEL",
                              "LEPONT", "DELPONT", "DUPIN", "LEROY", "BERNARD", "PETIT"}) {
    for (const char* given : {"Jean", "Jeanne", "Jehan", "Paul"}) known.push_back(std::string(surname) + " " + given);
  }
  std::vector<MatchCandidate> ranked;
  // Patients are created through the store rather than through an import. find_candidates ranks
  // every patient against the name before any held row exists.
  auto added = h_.state().with_db([&](db::Database& db) -> Status {
    for (const auto& name : known)
      PRX_CHECK(import::create_patient_with_alias(db, name, import::normalize_name(name), batch));
    ranked = PRX_TRY(import::find_candidates(db, "DUPONT Jean"));
    return {};
  });
  ASSERT_TRUE(added) << added.error();
  // One ranked entry per patient (the sixty plus MARTIN Luc), so find_candidates applies neither
  // the cap nor the floor itself.
  ASSERT_EQ(ranked.size(), known.size() + 1);
  // More than ten candidates at or above 0.5 make the cap of ten the rule that trims. A last entry
  // below 0.5 shows there are low scorers for the floor to drop.
  ASSERT_GT(std::count_if(ranked.begin(), ranked.end(), [](const auto& c) { return c.score >= 0.5; }), 10);
  ASSERT_LT(ranked.back().score, 0.5);
  std::vector<double> best;
  // best treats ranked as ordered by falling score, so its first ten form the expected list in
  // order.
  for (size_t i = 0; i < 10; ++i) best.push_back(ranked[i].score);
  // Checking each listed score against its own patient catches a list with the right scores
  // attached to the wrong patients.
  std::map<int64_t, double> score_of;
  for (const auto& c : ranked) score_of[c.patient_id] = c.score;

  // DUPONT Jean has no exact alias, so the row is held as a fuzzy match.
  Value r = import_ok(Value::array({row("2024-03-05", "DUPONT Jean")}), meta("second"));
  EXPECT_EQ(counters(r), "1/0/0/0/1");
  const Value stored = json::parse_request_json(text("SELECT candidate_patient_ids FROM pending_ambiguities")).value();
  // The command reply spells the id key patientId, while the stored text uses patient_id; the loop
  // checks each list with its own key.
  const Value listed = h_.call_ok("get_pending_ambiguities", Value::object())[0]["candidatePatients"];
  for (const auto& [list, id_key] : {std::pair{stored, "patient_id"}, std::pair{listed, "patientId"}}) {
    ASSERT_EQ(list.size(), 10u) << list.dump();
    std::vector<double> scores;
    for (const auto& c : list) {
      scores.push_back(c["score"].get<double>());
      EXPECT_EQ(score_of.at(c[id_key].get<int64_t>()), scores.back()) << c.dump();
    }
    EXPECT_EQ(scores, best) << list.dump();
  }
}

// A row matched to a known patient has its amount read, unlike the held row in
// FuzzyMatchAtTheThresholdIsHeld. "abc" there aborts the whole file with a message quoting the
// text, and the unchanged snapshot shows that the creation of NOUVEAU Paul's patient was undone as
// well.
TEST_F(ImportCommandTest, InvalidAmountOnAKnownNameFailsTheWholeFile) {
  import_ok(Value::array({row("2024-03-04", "DUPONT Jean")}), meta("first"));
  const std::string before = snapshot();
  Value bad = Value::array({row("2024-03-05", "NOUVEAU Paul"), row("2024-03-06", "DUPONT Jean"),
                            row("2024-03-07", "DUPONT Jean", "AMK 8", std::nullopt, "abc")});
  auto reply = import(bad, meta("bad"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "montant invalide: 'abc'");
  EXPECT_EQ(snapshot(), before);

  // "1,00" passes as an amount, and only the retro "1e20" is refused as out of bounds. The
  // database again stays unchanged.
  Value out_of_range = Value::array({row("2024-03-05", "NOUVEAU Paul", "AMK 8", std::nullopt, "1,00", "1e20")});
  EXPECT_EQ(import(out_of_range, meta("bad")).error(), "montant hors limites: '1e20'");
  EXPECT_EQ(snapshot(), before);

  // With the comma form accepted, the same "bad" file now imports as a fresh file: the failed
  // attempts left no batch behind. All three rows are new actes, 3/3/0/0/0.
  bad[2]["honoraires"] = "16,13";
  Value r = import_ok(bad, meta("bad"));
  EXPECT_EQ(r["alreadyImported"], false);
  EXPECT_EQ(counters(r), "3/3/0/0/0");
}

TEST_F(ImportCommandTest, DatabaseErrorRollsBackWithItsMessage) {
  import_ok(Value::array({row("2024-03-04", "DUPONT Jean")}), meta("first"));
  const std::string before = snapshot();
  // A trigger stands in for a failing statement in the middle of a file.
  ASSERT_TRUE(h_.state().with_db([](db::Database& db) {
    return db.exec(
        "CREATE TRIGGER no_fill BEFORE UPDATE OF invoice_number ON actes BEGIN SELECT RAISE(ABORT, "
        "'disk on fire'); END");
  }));
  auto reply =
      import(Value::array({row("2024-03-05", "NOUVEAU Paul"), row("2024-03-04", "DUPONT Jean", "AMK 8", "F-1")}),
             meta("second"));
  ASSERT_FALSE(reply);
  // The reply is the trigger's RAISE text unchanged. The snapshot shows that NOUVEAU Paul's
  // patient and the new batch were rolled back.
  EXPECT_EQ(reply.error(), "disk on fire");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ImportCommandTest, BilledReportNotice) {
  // The seen report covers 2024-02-15 to 2024-03-10 and stores the 2024-02-20 acte that the billed
  // files repeat.
  import_ok(Value::array({row("2024-02-20", "ANCIEN Paul")}), meta("seen", "effectuees", "2024-02-15", "2024-03-10"));
  // Imports ten rows under the given hash and returns only the notice from the reply.
  auto billed = [&](int new_rows, const std::string& hash, const std::string& variant, std::optional<std::string> start,
                    std::optional<std::string> end) {
    Value rows = Value::array();
    // The cotation "C" plus the hash keeps each file's new rows distinct from every earlier call,
    // so exactly new_rows rows are new each time.
    for (int i = 0; i < 10; ++i) {
      // Rows beyond the new ones repeat the acte already stored.
      rows.push_back(i < new_rows ? row("2024-03-0" + std::to_string(i + 1), "ANCIEN Paul", "C" + hash)
                                  : row("2024-02-20", "ANCIEN Paul"));
    }
    return import_ok(rows, meta(hash, variant, start, end))["unexpectedNewRowsNotice"];
  };
  // Three new rows out of ten, a billed variant and a range overlapping the seen report together
  // produce the notice, whose text carries both counts.
  Value notice = billed(3, "b3", "effectuees_et_facturees", "2024-03-01", "2024-03-31");
  ASSERT_TRUE(notice.is_string());
  EXPECT_EQ(notice.get<std::string>(),
            "Ce fichier semble être un état \"facturé\", mais 3 de ses 10 lignes correspondent à des séances jamais "
            "vues auparavant, alors qu'un état \"patients vus\" couvrant une période proche a déjà été importé. "
            "Vérifiez que le bon fichier a été chargé.");
  // Two new rows out of ten do not trigger the notice.
  EXPECT_TRUE(billed(2, "b2", "effectuees_et_facturees", "2024-03-01", "2024-03-31").is_null());
  // A missing start date gives no notice.
  EXPECT_TRUE(billed(3, "nodates", "effectuees_et_facturees", std::nullopt, "2024-03-31").is_null());
  EXPECT_TRUE(billed(3, "later", "effectuees_et_facturees", "2024-03-11", "2024-03-31").is_null());  // no overlap
  // A range starting on 2024-03-10, the seen report's last day, still counts as overlapping.
  EXPECT_TRUE(billed(10, "edge", "effectuees_et_facturees", "2024-03-10", "2024-04-30").is_string());
  // Seen and unknown variants get no notice, even with three new rows out of ten.
  EXPECT_TRUE(billed(3, "seen2", "effectuees", "2024-03-01", "2024-03-31").is_null());
  EXPECT_TRUE(billed(3, "unknown", "inconnue", "2024-03-01", "2024-03-31").is_null());
}

TEST_F(ImportCommandTest, ArgumentsAreCheckedBeforeTheBody) {
  // Rows given as a map where a sequence is needed are rejected with the reader's type message,
  // before any batch is recorded.
  auto reply = h_.call("import_pdf_report", Value{{"rows", Value::object()}, {"meta", meta("x")}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("invalid type: map, expected a sequence"), std::string::npos) << reply.error();
  EXPECT_EQ(count("import_batches"), 0);
}

}  // namespace
}  // namespace praxalo::testing
