// Every JSON text the backend writes is valid UTF-8: bytes that are not (a legacy
// database, a damaged file) become U+FFFD, and the C1 controls are escaped like the
// C0 ones, in replies and in the found parts of messages.
#include <gtest/gtest.h>

#include <string>

#include "json/values.h"
#include "json/writer.h"
#include "support/bridge_support.h"

using namespace praxalo;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// Parses strictly (nlohmann refuses ill-formed UTF-8) and gives the value, or the
// parser's message.
json::Value strict(const std::string& text) {
  try {
    return json::Value::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " in " << text;
    return nullptr;
  }
}

}  // namespace

TEST(Utf8Writing, IllFormedBytesBecomeReplacementsAndC1ControlsAreEscaped) {
  struct Case {
    std::string text;
    std::string written;  // between the quotes
  } cases[] = {
      {"Hélène", "Hélène"},
      {"\xff", kFffd},
      {"a\xff\xfe"
       "b",
       "a" + kFffd + kFffd + "b"},
      {"\xC3", kFffd},         // cut short at the end
      {"\xC3(", kFffd + "("},  // cut short by an ASCII byte
      {"\xE2\x82", kFffd},     // one maximal subpart
      {"\xE2\x82\xAC", "€"},
      {"\xF0\x9F\x98", kFffd},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},              // overlong: each byte alone
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xC0\xAF", kFffd + kFffd},
      {"\x80", kFffd},
      {"\xC2\x80", "\\u0080"},
      {"x\xC2\x85y", "x\\u0085y"},
      {"\xC2\x9F", "\\u009f"},
      {"\xC2\xA0", "\xC2\xA0"},  // no-break space is no control
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.text);
    EXPECT_EQ(out, "\"" + c.written + "\"") << c.text;
    strict(out);
  }
}

TEST(Utf8Writing, FoundPartsEscapeC1ControlsLikeC0Ones) {
  auto args = json::parse_request_json(R"({"amountCents":"a\u0085\u0001\u009f","label":"\u0080"})");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(json::found_part((*args)["amountCents"]), "string \"a\\u{85}\\u{1}\\u{9f}\"");
  EXPECT_EQ(json::found_part((*args)["label"]), "string \"\\u{80}\"");

  praxalo::testing::CommandHarness f;
  EXPECT_EQ(
      praxalo::testing::reply_text(f.call("delete_expense", {{"expenseId", "\u0085"}})),
      "err:invalid args `expenseId` for command `delete_expense`: invalid type: string \"\\u{85}\", expected i64");
}

TEST(Utf8Writing, RepliesCarryStoredTextAsValidUtf8) {
  praxalo::testing::CommandHarness f;
  // A taken-over database may hold text that is not UTF-8.
  ASSERT_TRUE(f.db().exec(
      "INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
      "('2024-03-05T10:00:00+00:00', CAST(X'6574e92e706466' AS TEXT), 'h', 'effectuees', 'completed');"
      "INSERT INTO patients (canonical_name, normalized_name, created_at, phone) VALUES "
      "(CAST(X'4475706f6e74ff20c285' AS TEXT), 'DUPONT', '2024-03-05T10:00:00+00:00', CAST(X'3036c3' AS TEXT));"
      "INSERT INTO actes (patient_id, acte_date, cotation, honoraires_cents, retro_cents, first_seen_import_id, "
      "last_updated_import_id, created_at, updated_at) VALUES (1, '2024-03-01', 'AMK 8', 1720, 1204, 1, 1, 'x', 'x');"
      "INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
      "detail_message) VALUES (1, CAST(X'7b22726f77223a22fe227d' AS TEXT), 'fuzzy_patient_match', '[]', "
      "CAST(X'c2856d' AS TEXT));"));

  const std::string patients = praxalo::testing::reply_text(f.call("get_problematic_patients", json::Value::object()));
  ASSERT_EQ(patients.rfind("ok:", 0), 0u) << patients;
  EXPECT_NE(patients.find("\"canonicalName\":\"Dupont" + kFffd + " \\u0085\""), std::string::npos) << patients;
  auto list = strict(patients.substr(3));
  EXPECT_EQ(list[0]["canonicalName"], "Dupont" + kFffd + " \u0085");
  EXPECT_EQ(list[0]["phone"], "06" + kFffd);

  const std::string history = praxalo::testing::reply_text(f.call("get_import_history", json::Value::object()));
  EXPECT_EQ(strict(history.substr(3))[0]["fileName"], "et" + kFffd + ".pdf");

  const std::string pending = praxalo::testing::reply_text(f.call("get_pending_ambiguities", json::Value::object()));
  auto ambiguities = strict(pending.substr(3));
  EXPECT_EQ(ambiguities[0]["rawRowJson"], "{\"row\":\"" + kFffd + "\"}");
  EXPECT_EQ(ambiguities[0]["detailMessage"], "\u0085m");
  EXPECT_NE(pending.find("\"detailMessage\":\"\\u0085m\""), std::string::npos);

  // The reader of the stored payload names the byte's place without repeating it.
  const std::string resolved = praxalo::testing::reply_text(
      f.call("resolve_ambiguity", {{"ambiguityId", 1}, {"resolution", {{"kind", "createNewPatient"}}}}));
  EXPECT_EQ(resolved, "err:ambiguïté corrompue: invalid unicode code point at line 1 column 9");

  // Text the page sent with a C1 control comes back escaped.
  ASSERT_EQ(praxalo::testing::reply_text(f.call("add_expense", {{"ownerName", "Marie"},
                                                                {"label", "Loyer\u0085mars"},
                                                                {"amountCents", 1000},
                                                                {"isFixed", true},
                                                                {"incurredOn", "2024-03-01"},
                                                                {"category", "loyer"}})),
            "ok:1");
  const std::string expenses = praxalo::testing::reply_text(f.call("list_expenses", {{"ownerName", "Marie"}}));
  EXPECT_NE(expenses.find("\"label\":\"Loyer\\u0085mars\""), std::string::npos) << expenses;
  EXPECT_EQ(strict(expenses.substr(3))[0]["label"], "Loyer\u0085mars");
}
