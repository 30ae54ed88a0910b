// Numbers are read and written the same way whatever the process locale: the
// desktop shell's GTK start-up sets it from the environment, and a French locale
// has a decimal comma. Each probe runs under "C" and under fr_FR.UTF-8.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

#include "import/records.h"
#include "json/values.h"
#include "json/writer.h"
#include "support/bridge_support.h"

using namespace praxalo;

namespace {

// Parsing starts with `{"row":` (7 characters) plus this row, then `,"patient_id":` (14
// characters), so a payload id's last character sits at column kRow.size() + 21 + its length; the
// `at` helper below relies on this.
const std::string kRow = R"({"date":"2024-03-05","patientRaw":"DUPONT Jean","cotation":"AMK 8",)"
                         R"("honoraires":"17.20","retro":"12.04"})";

// A payload that is read without error becomes a fixed text, so a number accepted in one locale
// and refused in the other still shows up as a differing element.
std::string error_of(const Result<AmbiguityPayload>& r) { return r ? "<no error>" : r.error(); }

// Everything a number passes through: the stored-payload reader's messages (its
// own number reader), the request reader's messages, a resolution read from the
// database, and the written doubles of replies.
std::vector<std::string> probes() {
  std::vector<std::string> out;
  // A fraction, a negative fraction, two exponent forms with no written fraction, and 2^64, which
  // fits no 64-bit integer; all five are expected to be reported as floating point.
  for (const char* id : {"7.5", "-0.25", "1e3", "2.5E-3", "18446744073709551616"})
    out.push_back(error_of(read_ambiguity_payload("{\"row\":" + kRow + ",\"patient_id\":" + id + "}")));
  // A number where a string is expected: `{"row":{"date":17.2` is 19 characters long, hence column
  // 19 in the expected message.
  out.push_back(error_of(read_ambiguity_payload(R"({"row":{"date":17.2}})")));

  // A fresh harness on each run, so the batch, ambiguity and patient inserted below all get id 1
  // under both locales.
  praxalo::testing::CommandHarness f;
  auto args = json::parse_request_json(
      R"({"ownerName":"Marie","label":"Loyer","amountCents":12.5,"isFixed":true,"incurredOn":"2024-03-01",)"
      R"("category":"loyer"})");
  // If the request reader itself refuses the text, its message is kept instead, so that failure is
  // compared too.
  out.push_back(args ? praxalo::testing::reply_text(f.call("add_expense", *args)) : args.error());
  // The bad number is nested inside `resolution`, and the expected message names that outer
  // argument, not `patientId`.
  args = json::parse_request_json(R"({"ambiguityId":1,"resolution":{"kind":"useExistingPatient","patientId":0.5}})");
  out.push_back(args ? praxalo::testing::reply_text(f.call("resolve_ambiguity", *args)) : args.error());

  // A stored payload whose id has a fraction, met by the resolution.
  EXPECT_TRUE(
      f.db().exec("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, status) VALUES "
                  "('2024-03-05T10:00:00+00:00', 'a.pdf', 'h', 'effectuees', 'completed');"
                  "INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
                  "detail_message) VALUES (1, '{\"row\":" +
                  kRow +
                  ",\"patient_id\":3.25}', 'conflicting_field_update', "
                  "'[{\"canonical_name\":\"DUPONT Jean\",\"patient_id\":3,\"score\":0.8571428571428571}]', 'm');"));
  // keepOldValue reads the stored payload and stops at the id 3.25, giving element 8.
  out.push_back(praxalo::testing::reply_text(
      f.call("resolve_ambiguity", {{"ambiguityId", 1}, {"resolution", {{"kind", "keepOldValue"}}}})));
  // Element 9: the listing must keep the stored candidate score 6/7 with all its digits.
  out.push_back(praxalo::testing::reply_text(f.call("get_pending_ambiguities", json::Value::object())));

  // One billed acte out of three.
  EXPECT_TRUE(f.db().exec(
      "INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES ('A', 'A', 'x');"
      "INSERT INTO actes (patient_id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents, "
      "first_seen_import_id, last_updated_import_id, created_at, updated_at) VALUES "
      "(1, '2024-01-01', 'a', 'F1', 1, 1, 1, 1, 'x', 'x'), (1, '2024-01-02', 'b', NULL, 1, 1, 1, 1, 'x', 'x'),"
      "(1, '2024-01-03', 'c', NULL, 1, 1, 1, 1, 'x', 'x');"));
  // One billed acte of three gives 100/3, expected as 33.33333333333333.
  out.push_back(praxalo::testing::reply_text(f.call("get_billing_progress", json::Value::object())));

  // The shortest round-trip text of 6/7, a tiny and a huge value where the writer uses exponents
  // and the plain form does not, a negative value, and a whole value that keeps ".0"; each element
  // joins the writer's text and the plain text with a space.
  for (double d : {6.0 / 7.0, 1e-7, 1.5e300, -2.5, 1250.0}) {
    json::Writer w;
    w.value(d);
    out.push_back(w.take() + " " + json::format_double_plain(d));
  }
  // 16 elements: 6 payload messages, 2 request replies, the failed resolution, the listing, the
  // billing reply and 5 doubles.
  return out;
}

class FrenchLocale : public ::testing::Test {
 protected:
  // Both the C locale and the C++ global locale are reset, so a French setting left by a failed
  // assertion does not reach later tests.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
  }
};

}  // namespace

TEST_F(FrenchLocale, ReaderMessagesAndWrittenDoublesDoNotChange) {
  const std::vector<std::string> in_c = probes();

  // setlocale gives null when the locale is not installed; the test stops here rather than compare
  // two runs under "C".
  ASSERT_NE(std::setlocale(LC_ALL, "fr_FR.UTF-8"), nullptr)
      << "the fr_FR.UTF-8 locale is not generated (scripts/install-deps.sh generates it)";
  // Also sets the C++ global locale, which stream-based number formatting consults.
  std::locale::global(std::locale("fr_FR.UTF-8"));
  // Confirms the decimal comma is really in force, otherwise equal results would prove nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  const std::vector<std::string> in_french = probes();

  EXPECT_EQ(in_french, in_c);
  // The stored-payload reader stops right after the offending number.
  auto at = [](const char* number) {
    return " at line 1 column " + std::to_string(kRow.size() + 21 + std::strlen(number));
  };
  const std::vector<std::string> expected = {
      "invalid type: floating point `7.5`, expected i64" + at("7.5"),
      "invalid type: floating point `-0.25`, expected i64" + at("-0.25"),
      "invalid type: floating point `1000.0`, expected i64" + at("1e3"),
      "invalid type: floating point `0.0025`, expected i64" + at("2.5E-3"),
      "invalid type: floating point `18446744073709552000.0`, expected i64" + at("18446744073709551616"),
      "invalid type: floating point `17.2`, expected a string at line 1 column 19",
      "err:invalid args `amountCents` for command `add_expense`: invalid type: floating point `12.5`, expected i64",
      "err:invalid args `resolution` for command `resolve_ambiguity`: invalid type: floating point `0.5`, "
      "expected i64",
      "err:ambiguïté corrompue: invalid type: floating point `3.25`, expected i64" + at("3.25"),
  };
  ASSERT_EQ(in_french.size(), 16u);
  // Only the first 9 elements have fixed messages; elements 9 to 15 are checked one by one below.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(in_french[i], expected[i]) << i;
  EXPECT_NE(in_french[9].find("\"score\":0.8571428571428571}"), std::string::npos) << in_french[9];
  EXPECT_EQ(in_french[10],
            "ok:{\"totalActes\":3,\"billedActes\":1,\"unbilledActes\":2,\"percentBilled\":33.33333333333333}");
  EXPECT_EQ(in_french[11], "0.8571428571428571 0.8571428571428571");
  EXPECT_EQ(in_french[12], "1e-7 0.0000001");
  // 15 followed by 299 zeros is 1.5 × 10^300 written out in full.
  EXPECT_EQ(in_french[13], "1.5e300 15" + std::string(299, '0') + ".0");
  EXPECT_EQ(in_french[14], "-2.5 -2.5");
  EXPECT_EQ(in_french[15], "1250.0 1250.0");
}
