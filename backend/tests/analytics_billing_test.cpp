// Billing progress and the problematic-patients list, through the command bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "support/analytics_support.h"

namespace praxalo::testing {
namespace {

// With no actes, nothing is unbilled, so the percentage reads 100.0 rather than 0 or a division
// error. The writer keeps ".0" on a whole double.
TEST(BillingProgress, EmptyDatabase) {
  AnalyticsDb db;
  EXPECT_EQ(db.call("get_billing_progress").value(),
            R"({"totalActes":0,"billedActes":0,"unbilledActes":0,"percentBilled":100.0})");
  EXPECT_EQ(db.call("get_problematic_patients").value(), "[]");
}

// The exact text pins the order of operations: billed / total is computed first, then multiplied
// by 100, with no rounding.
TEST(BillingProgress, PercentIsDivisionFirstAndUnrounded) {
  struct Case {
    int billed, total;
    const char* percent;
  };
  const Case cases[] = {
      {1, 3, "33.33333333333333"},  // not 33.333333333333336
      {2, 3, "66.66666666666666"},
      {1, 7, "14.285714285714285"},  // billed × 100 / total would give ...286
      {0, 2, "0.0"},
      {4, 4, "100.0"},
  };
  for (const auto& c : cases) {
    AnalyticsDb db;
    // Actes given an invoice number count as billed. Here the first c.billed actes get "F0", "F1",
    // …, and the rest get none.
    int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
    for (int i = 0; i < c.total; ++i)
      db.acte(p, "2024-01-01", i < c.billed ? std::optional<std::string>("F" + std::to_string(i)) : std::nullopt);
    std::string expected =
        "{\"totalActes\":" + std::to_string(c.total) + ",\"billedActes\":" + std::to_string(c.billed) +
        ",\"unbilledActes\":" + std::to_string(c.total - c.billed) + ",\"percentBilled\":" + c.percent + "}";
    EXPECT_EQ(db.call("get_billing_progress").value(), expected) << c.billed << "/" << c.total;
  }
}

// Null, an array and an object all succeed, so the command takes no arguments of any shape.
TEST(BillingProgress, ArgumentsAreNotRead) {
  AnalyticsDb db;
  for (const json::Value& args : {json::Value(), json::Value::array({1, 2}), json::Value{{"x", 1}}})
    EXPECT_TRUE(db.call("get_billing_progress", args).has_value()) << args.dump();
}

// The cases show the rules. A patient is dormant when the latest acte date is more than 15 days
// before the UTC date: 2024-03-04 against 2024-03-20 is 16 days. Six or more unbilled actes give
// "prioritaire" whether dormant or not. Otherwise a dormant patient gets "dormant" and any other
// gets "intermediaire". The time of day plays no part.
TEST(ProblematicPatients, DormancyAndPriorityClasses) {
  struct Case {
    const char* now;
    int unbilled;
    const char* latest_unbilled;
    const char* later_billed;  // a billed acte after the unbilled ones, or null
    bool dormant;
    const char* priority;
  };
  const Case cases[] = {
      {"2024-03-20T12:00:00+00:00", 2, "2024-03-04", nullptr, true, "dormant"},         // 16 days
      {"2024-03-20T12:00:00+00:00", 2, "2024-03-05", nullptr, false, "intermediaire"},  // 15 days
      {"2024-03-20T00:00:00+00:00", 5, "2024-03-04", nullptr, true, "dormant"},
      {"2024-03-20T23:59:59+00:00", 5, "2024-03-20", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 6, "2024-03-19", nullptr, false, "prioritaire"},
      {"2024-03-20T12:00:00+00:00", 6, "2023-01-01", nullptr, true, "prioritaire"},
      {"2024-03-20T12:00:00+00:00", 1, "2024-04-02", nullptr, false, "intermediaire"},  // future
      {"2024-03-20T12:00:00+00:00", 6, "2099-01-01", nullptr, false, "prioritaire"},
      // Unreadable latest dates never make a patient dormant.
      {"2024-03-20T12:00:00+00:00", 1, "04/03/2023", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 1, "2023-03-04T10:00", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 1, "2023-03-04 ", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 1, "2023-02-30", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 1, "", nullptr, false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 6, "inconnue", nullptr, false, "prioritaire"},
      // One-digit month and day still read as a date.
      {"2024-03-20T12:00:00+00:00", 1, "2024-3-4", nullptr, true, "dormant"},
      // A recent billed acte gives the latest date.
      {"2024-03-20T12:00:00+00:00", 2, "2024-01-01", "2024-03-19", false, "intermediaire"},
      {"2024-03-20T12:00:00+00:00", 2, "2024-01-01", "2024-03-04", true, "dormant"},
      // Today is the UTC date: 00:30 on 21 March one hour ahead of UTC is still 20 March.
      {"2024-03-21T00:30:00+01:00", 2, "2024-03-05", nullptr, false, "intermediaire"},
      {"2024-03-20T23:30:00-01:00", 2, "2024-03-05", nullptr, true, "dormant"},
      // Across a year boundary.
      {"2024-01-10T12:00:00+00:00", 1, "2023-12-25", nullptr, true, "dormant"},
      {"2024-01-10T12:00:00+00:00", 1, "2023-12-26", nullptr, false, "intermediaire"},
  };
  // The local zone plays no part.
  setenv("TZ", "Pacific/Kiritimati", 1);
  // tzset makes the C library reread TZ. A zone fourteen hours ahead of UTC would already be 21
  // March at 12:00 UTC on the 20th, so local dates would change the results.
  tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + std::to_string(c.unbilled) + " " + c.latest_unbilled);
    FixedClock clock(c.now);
    AnalyticsDb db;
    int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
    // Fillers dated 2000-01-01 bring the count to c.unbilled while leaving latest_unbilled as the
    // newest unbilled date.
    for (int i = 1; i < c.unbilled; ++i) db.acte(p, "2000-01-01", std::nullopt);
    db.acte(p, c.latest_unbilled, std::nullopt);
    if (c.later_billed) db.acte(p, c.later_billed, "F1");
    json::Value list = db.ok("get_problematic_patients");
    // ASSERT ends the case before indexing an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["isDormant"], c.dormant);
    EXPECT_EQ(list[0]["priority"], c.priority);
    EXPECT_EQ(list[0]["unbilledCount"], c.unbilled);
    // mostRecentActeDate counts billed actes too and is the stored text unchanged, even when it is
    // not a readable date.
    EXPECT_EQ(list[0]["mostRecentActeDate"], c.later_billed ? c.later_billed : c.latest_unbilled);
  }
  // TZ is removed rather than set back, and tzset runs again so later tests do not see the far
  // zone.
  unsetenv("TZ");
  tzset();
}

// Only patients with unbilled actes are listed, so the fully billed patient and the one with no
// actes are absent. The list is ordered by unbilled amount, largest first.
TEST(ProblematicPatients, RecordsAndOrder) {
  FixedClock clock("2024-03-20T08:00:00+00:00");
  AnalyticsDb db;
  int64_t small = db.patient("PETIT Luc", "PETIT LUC");
  int64_t big = db.patient("GRAND Anne", "GRAND ANNE");
  int64_t billed = db.patient("PAYE Paul", "PAYE PAUL");
  db.patient("SANS Acte", "SANS ACTE");
  db.exec("UPDATE patients SET email = 'anne@example.fr', phone = '0601020304' WHERE canonical_name = 'GRAND Anne'");
  db.acte(small, "2024-03-10", std::nullopt, 1500, 900);
  db.acte(big, "2024-02-01", std::nullopt, 2000, 100);
  db.acte(big, "2024-02-15", std::nullopt, 2500, 100);
  // The amount sums the fourth argument over unbilled actes only: 2000 + 2500 = 4500. The billed
  // 2024-03-18 acte still sets mostRecentActeDate, which is two days old and so not dormant.
  db.acte(big, "2024-03-18", "F-9", 99999, 100);  // billed: not in the amount, but the latest date
  db.acte(billed, "2020-01-01", "F-1");
  db.acte(billed, "2020-01-02", "F-2");

  auto text = db.call("get_problematic_patients").value();
  // Comparing whole text pins the key order and shows missing contact details as null.
  EXPECT_EQ(text, "[{\"patientId\":" + std::to_string(big) +
                      ",\"canonicalName\":\"GRAND Anne\",\"unbilledCount\":2,\"unbilledAmountCents\":4500,"
                      "\"oldestUnbilledDate\":\"2024-02-01\",\"mostRecentActeDate\":\"2024-03-18\",\"isDormant\":false,"
                      "\"priority\":\"intermediaire\",\"email\":\"anne@example.fr\",\"phone\":\"0601020304\"},"
                      "{\"patientId\":" +
                      std::to_string(small) +
                      ",\"canonicalName\":\"PETIT Luc\",\"unbilledCount\":1,\"unbilledAmountCents\":1500,"
                      "\"oldestUnbilledDate\":\"2024-03-10\",\"mostRecentActeDate\":\"2024-03-10\",\"isDormant\":false,"
                      "\"priority\":\"intermediaire\",\"email\":null,\"phone\":null}]");
}

// Patients with equal amounts may come in either order, so only the leader is checked by position
// and the other two are compared as a set.
TEST(ProblematicPatients, EqualAmountsAreBothListed) {
  AnalyticsDb db;
  int64_t a = db.patient("A", "A");
  int64_t b = db.patient("B", "B");
  int64_t c = db.patient("C", "C");
  db.acte(a, "2024-01-01", std::nullopt, 700);
  db.acte(b, "2024-01-01", std::nullopt, 700);
  db.acte(c, "2024-01-01", std::nullopt, 800);
  json::Value list = db.ok("get_problematic_patients");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["patientId"], c);
  std::set<int64_t> rest{list[1]["patientId"].get<int64_t>(), list[2]["patientId"].get<int64_t>()};
  EXPECT_EQ(rest, (std::set<int64_t>{a, b}));
}

TEST(ProblematicPatients, DatabaseErrorIsTheSqliteMessage) {
  AnalyticsDb db;
  // Both commands read actes, and each returns the SQLite message unchanged as its error text.
  db.exec("DROP TABLE pending_ambiguities; DROP TABLE acte_changelog; DROP TABLE actes;");
  EXPECT_EQ(db.err("get_problematic_patients"), "no such table: actes");
  EXPECT_EQ(db.err("get_billing_progress"), "no such table: actes");
}

}  // namespace
}  // namespace praxalo::testing
