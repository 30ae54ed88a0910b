// The patient card, the unbilled actes and the contact details, through the
// command bridge.
#include <gtest/gtest.h>

#include "support/analytics_support.h"

namespace praxalo::testing {
namespace {

// The card needs a patient row and fails without one, while the unbilled list is simply empty.
TEST(PatientHistory, MissingPatientHasNoRow) {
  AnalyticsDb db;
  EXPECT_EQ(db.err("get_patient_history", {{"patientId", 1}}), "Query returned no rows");
  EXPECT_EQ(db.call("get_patient_unbilled_actes", {{"patientId", 1}}).value(), "[]");
}

// The card lists every acte of this patient, billed or not, newest first. The other patient's acte
// is left out.
TEST(PatientHistory, CardWithActesNewestFirst) {
  AnalyticsDb db;
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  int64_t other = db.patient("MARTIN Lea", "MARTIN LEA");
  int64_t a1 = db.acte(p, "2024-01-10", "F-100", 2150, 1720, "AMK 8");
  int64_t a2 = db.acte(p, "2024-03-02", std::nullopt, 1800, 1440, "AMK 7.5");
  int64_t a3 = db.acte(p, "2023-12-30", std::nullopt, 1000, 800, "AMC 5");
  db.acte(other, "2024-02-01", std::nullopt);
  db.exec("UPDATE patients SET email = 'jean@example.fr' WHERE id = " + std::to_string(p));

  // Builds one acte record in its fixed key order, with invoiceNumber null when there is no
  // invoice.
  auto rec = [](int64_t id, const char* date, const char* cot, const char* inv, int h, int r) {
    return "{\"id\":" + std::to_string(id) + ",\"acteDate\":\"" + date + "\",\"cotation\":\"" + cot +
           "\",\"invoiceNumber\":" + (inv ? "\"" + std::string(inv) + "\"" : "null") +
           ",\"honorairesCents\":" + std::to_string(h) + ",\"retroCents\":" + std::to_string(r) + "}";
  };
  EXPECT_EQ(db.call("get_patient_history", {{"patientId", p}}).value(),
            "{\"patientId\":" + std::to_string(p) +
                ",\"canonicalName\":\"DUPONT Jean\",\"email\":\"jean@example.fr\",\"phone\":null,\"actes\":[" +
                rec(a2, "2024-03-02", "AMK 7.5", nullptr, 1800, 1440) + "," +
                rec(a1, "2024-01-10", "AMK 8", "F-100", 2150, 1720) + "," +
                rec(a3, "2023-12-30", "AMC 5", nullptr, 1000, 800) + "]}");
  // Unbilled only, oldest first.
  EXPECT_EQ(db.call("get_patient_unbilled_actes", {{"patientId", p}}).value(),
            "[" + rec(a3, "2023-12-30", "AMC 5", nullptr, 1000, 800) + "," +
                rec(a2, "2024-03-02", "AMK 7.5", nullptr, 1800, 1440) + "]");
}

// With no actes the card has an empty array, and a patient whose only acte is billed has no
// unbilled actes.
TEST(PatientHistory, PatientWithoutActes) {
  AnalyticsDb db;
  int64_t p = db.patient("SEUL Max", "SEUL MAX");
  EXPECT_EQ(db.call("get_patient_history", {{"patientId", p}}).value(),
            "{\"patientId\":" + std::to_string(p) +
                ",\"canonicalName\":\"SEUL Max\",\"email\":null,\"phone\":null,\"actes\":[]}");
  db.acte(p, "2024-01-01", "F-1");
  EXPECT_EQ(db.call("get_patient_unbilled_actes", {{"patientId", p}}).value(), "[]");
}

// A value made only of white space, Unicode white space included, is stored as null, and so is an
// absent key. Any other value is stored byte for byte.
TEST(PatientContact, BlankValuesBecomeNull) {
  struct Case {
    json::Value args;  // besides patientId
    std::optional<std::string> email, phone;
  };
  const Case cases[] = {
      {{{"email", "jean@example.fr"}, {"phone", "06 01 02 03 04"}}, "jean@example.fr", "06 01 02 03 04"},
      {{{"email", "   "}, {"phone", nullptr}}, std::nullopt, std::nullopt},
      {{{"email", ""}, {"phone", ""}}, std::nullopt, std::nullopt},
      {json::Value::object(), std::nullopt, std::nullopt},
      // Stored exactly as received once it is not blank, end blanks included.
      {{{"email", " jean@example.fr"}}, " jean@example.fr", std::nullopt},
      {{{"phone", "0601\t"}}, std::nullopt, "0601\t"},
      // White space beyond ASCII: no-break space, ideographic space, line separator, NEL.
      {{{"email", "\u00a0\u3000\u2028\u0085\r\n"}, {"phone", "\u202f\u205f\u1680\u2003"}}, std::nullopt, std::nullopt},
      // A zero-width space is not white space.
      {{{"email", "\u200b"}}, "\u200b", std::nullopt},
  };
  AnalyticsDb db;
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Both columns are set before each case, so a case that leaves a key out shows that column
    // cleared to null.
    db.exec("UPDATE patients SET email = 'old', phone = 'old'");  // one value clears the other
    json::Value args = c.args;
    args["patientId"] = p;
    // The update replies with the JSON text null.
    EXPECT_EQ(db.call("update_patient_contact", args).value(), "null");
    EXPECT_EQ(db.query_text("SELECT email FROM patients"), c.email);
    EXPECT_EQ(db.query_text("SELECT phone FROM patients"), c.phone);
  }
}

// A patient id that matches no row succeeds with no change. phone was never set, so it stays null.
TEST(PatientContact, MissingPatientChangesNothing) {
  AnalyticsDb db;
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  db.exec("UPDATE patients SET email = 'keep'");
  EXPECT_EQ(db.call("update_patient_contact", {{"patientId", p + 1}, {"email", "x"}, {"phone", "y"}}).value(), "null");
  EXPECT_EQ(db.query_text("SELECT email FROM patients"), "keep");
  EXPECT_EQ(db.query_text("SELECT phone FROM patients"), std::nullopt);
}

}  // namespace
}  // namespace praxalo::testing
