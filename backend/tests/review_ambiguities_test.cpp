// The listing of pending ambiguities and its tolerant reading of stored candidates.
#include <gtest/gtest.h>

#include "support/review_app.h"

namespace praxalo::testing {
namespace {

using json::Value;

// Every ambiguity inserted by insert_ambiguity refers to this batch through import_id 1.
const char* kBatch =
    "INSERT INTO import_batches (id, imported_at, file_name, file_hash, report_variant, status) "
    "VALUES (1, '2024-02-01T09:00:00+00:00', 'janvier.pdf', 'h1', 'effectuees', 'completed_with_resolutions');";

// candidates_literal is spliced into the SQL as it stands, so callers pass NULL or a quoted
// literal; the raw row keeps odd spacing to show it is listed unchanged.
std::string insert_ambiguity(int id, const std::string& candidates_literal, const char* status = "pending") {
  return "INSERT INTO pending_ambiguities (id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
         "detail_message, status) VALUES (" +
         std::to_string(id) + ", 1, ' {\"row\" : 1 }', 'fuzzy_patient_match', " + candidates_literal +
         ", 'Le patient \"X\" ressemble', '" + status + "');";
}

// Doubles each single quote as SQL literals need, e.g. it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

TEST(ReviewAmbiguities, ListsPendingOnesInIdOrderWithStoredTextUnchanged) {
  ReviewApp app;
  app.exec(kBatch);
  // With a batch but no ambiguity the listing is an empty array, not an error.
  EXPECT_EQ(app.call("get_pending_ambiguities").value(), Value::array());
  app.exec(insert_ambiguity(5, quoted(R"([{"canonical_name":"Dupont \"Jean\"","patient_id":7,"score":0.85}])")));
  app.exec(insert_ambiguity(2, "'[]'"));
  // Inserted as ids 5, 2 and 3, with 3 resolved: the expected text lists only 2 and then 5.
  app.exec(insert_ambiguity(3, "'[]'", "resolved"));
  // The exact text checks field order, the escaped inner quotes and that rawRowJson stays a
  // string.
  EXPECT_EQ(app.call_text("get_pending_ambiguities").value(),
            R"([{"id":2,"importId":1,"rawRowJson":" {\"row\" : 1 }","ambiguityType":"fuzzy_patient_match",)"
            R"("candidatePatients":[],"detailMessage":"Le patient \"X\" ressemble","status":"pending"},)"
            R"({"id":5,"importId":1,"rawRowJson":" {\"row\" : 1 }","ambiguityType":"fuzzy_patient_match",)"
            R"("candidatePatients":[{"patientId":7,"canonicalName":"Dupont \"Jean\"","score":0.85}],)"
            R"("detailMessage":"Le patient \"X\" ressemble","status":"pending"}])");
}

// A stored list of candidates P{id}, in the given order with the given score texts.
std::string candidate_list(const std::vector<std::pair<int64_t, std::string>>& elements) {
  std::string text = "[";
  for (const auto& [id, score] : elements) {
    // A comma goes before every element except the first, since the text then holds only "[".
    if (text.size() > 1) text += ",";
    text += R"({"canonical_name":"P)" + std::to_string(id) + R"(","patient_id":)" + std::to_string(id) +
            R"(,"score":)" + score + "}";
  }
  return quoted(text + "]");
}

// A stored list that cannot be read gives no candidates, and an element that cannot
// be read is left out; the ambiguity is listed all the same. Of the rest, at most
// the ten best are listed, none scoring under 0.5, best first (ties in stored
// order): lists stored by earlier versions held every patient.
TEST(ReviewAmbiguities, CandidateListsAreReadTolerantly) {
  const std::string good = R"({"canonical_name":"A","patient_id":1,"score":0.9})";
  std::vector<std::pair<int64_t, std::string>> descending, ties;
  // Score 1.0 − 0.0003·(id − 1) stays at or above 0.5 up to id 1667, so far more than ten qualify
  // and only ids 1 to 10 should be listed.
  for (int64_t id = 1; id <= 3000; ++id) descending.push_back({id, std::to_string(1.0 - 0.0003 * (id - 1))});
  // Twelve equal scores: ties keep stored order, so the last two are cut.
  for (int64_t id = 1; id <= 12; ++id) ties.push_back({id, "0.8"});
  struct Case {
    std::string stored;  // SQL literal
    std::vector<int64_t> ids;
  };
  // Garbage after the list or a trailing comma loses the whole list, while surrounding whitespace
  // is accepted. Ids out of the i64 range, non-string names, string or null scores and array
  // elements are dropped, but extra keys and other key orders are tolerated. In the mixed-score
  // case, keeping scores of at least 0.5 leaves 2 (0.9), 3 (0.55), 5 (0.5) and 7 (1); sorting them
  // best first gives 7, 2, 3, 5.
  const std::vector<Case> cases = {
      {"NULL", {}},
      {"''", {}},
      {"'[]'", {}},
      {"'{}'", {}},
      {"'[1, 2, 3]'", {}},
      {"'not json'", {}},
      {quoted("[" + good + "] x"), {}},
      {quoted("[" + good + ",]"), {}},
      {quoted(" \t\n[" + good + "]\r\n "), {1}},
      {quoted(std::string(100000, '[') + std::string(100000, ']')), {}},
      {quoted(R"([{"canonical_name":"A","patient_id":1,"score":1e400}])"), {}},
      // 3.0 and a missing score are skipped, the neighbours keep their order
      {quoted(
           R"([{"canonical_name":"B","patient_id":2,"score":0.95},{"canonical_name":"C","patient_id":3.0,"score":0.9},)"
           R"({"canonical_name":"D","patient_id":4},{"canonical_name":"E","patient_id":5,"score":0.8}])"),
       {2, 5}},
      {quoted(R"([{"canonical_name":"F","patient_id":9223372036854775808,"score":0.9},)"
              R"({"canonical_name":"G","patient_id":9223372036854775807,"score":0.9},)"
              R"({"canonical_name":"H","patient_id":-1,"score":0.9},)"
              R"({"canonical_name":"I","patient_id":"9","score":0.9},)"
              R"({"canonical_name":9,"patient_id":9,"score":0.9},)"
              R"({"canonical_name":"J","patient_id":9,"score":"0.9"},)"
              R"({"canonical_name":"K","patient_id":9,"score":null},)"
              R"([1,"L",0.9],)"
              R"({"patient_id":10,"score":0.9,"canonical_name":"M","extra":{"x":[]}}])"),
       {INT64_MAX, -1, 10}},
      {candidate_list(descending), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {candidate_list(ties), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {candidate_list(
           {{1, "0.4"}, {2, "0.9"}, {3, "0.55"}, {4, "0.2"}, {5, "0.5"}, {6, "0.49999"}, {7, "1"}, {8, "0"}}),
       {7, 2, 3, 5}},
      {candidate_list({{1, "0.1"}, {2, "0"}}), {}},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters, as the nesting case is 200000 characters long.
    SCOPED_TRACE(c.stored.substr(0, 200));
    // A fresh app per case, so each case can insert its ambiguity as id 1.
    ReviewApp app;
    app.exec(kBatch);
    app.exec(insert_ambiguity(1, c.stored));
    auto listed = app.call("get_pending_ambiguities").value();
    // The ambiguity is listed even when none of its candidates can be read.
    ASSERT_EQ(listed.size(), 1u);
    std::vector<int64_t> ids;
    for (const auto& candidate : listed[0]["candidatePatients"]) {
      ids.push_back(candidate["patientId"]);
      EXPECT_GE(candidate["score"].get<double>(), 0.5);
    }
    EXPECT_EQ(ids, c.ids);
  }
}

// A stored integer score of 1 must come back written as 1.0, a double.
TEST(ReviewAmbiguities, AnIntegerScoreIsListedAsADouble) {
  ReviewApp app;
  app.exec(kBatch);
  app.exec(insert_ambiguity(1, quoted(R"([{"canonical_name":"A","patient_id":1,"score":1}])")));
  std::string text = app.call_text("get_pending_ambiguities").value();
  EXPECT_NE(text.find(R"("candidatePatients":[{"patientId":1,"canonicalName":"A","score":1.0}])"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace praxalo::testing
