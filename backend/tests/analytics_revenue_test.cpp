// Revenue on a basis against one profile's charges, through the command bridge.
#include <gtest/gtest.h>

#include "support/analytics_support.h"

namespace praxalo::testing {
namespace {

// Builds the compute_ca arguments; a null bound leaves that side of the period open, and
// PeriodNeedsBothBounds shows that one open side drops the period filter entirely.
json::Value ca_args(const std::string& owner, const std::string& basis, json::Value start = nullptr,
                    json::Value end = nullptr) {
  return {{"ownerName", owner}, {"basis", basis}, {"periodStart", start}, {"periodEnd", end}};
}

// The label and category are fixed because no test here reads them; recurrence defaults to null,
// which MonthlyMultipliers shows is counted once.
json::Value expense_args(const std::string& owner, int64_t amount, bool fixed, const std::string& date,
                         json::Value recurrence = nullptr) {
  return {{"ownerName", owner}, {"label", "x"},        {"amountCents", amount},   {"isFixed", fixed},
          {"incurredOn", date}, {"category", "autre"}, {"recurrence", recurrence}};
}

TEST(ComputeCa, EmptyDatabaseOnEveryBasis) {
  AnalyticsDb db;
  for (std::string basis : {"vu", "facture", "paye"}) {
    // The whole reply is compared as text, so key order, key spelling and the zero values of every
    // field are all pinned for each basis.
    EXPECT_EQ(db.call("compute_ca", ca_args("Marie", basis)).value(),
              "{\"basis\":\"" + basis +
                  "\",\"acteCount\":0,\"revenueCents\":0,\"fixedChargesCents\":0,\"variableChargesCents\":0,"
                  "\"netCents\":0}");
  }
}

TEST(ComputeCa, BasesSelectActes) {
  AnalyticsDb db;
  // Three actes follow: one without an invoice number, one invoiced, one invoiced and then paid,
  // with amounts 100, 200 and 400 so each sum shows which actes were picked.
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  db.acte(p, "2024-01-01", std::nullopt, 9999, 100);
  db.acte(p, "2024-01-02", "F-1", 9999, 200);
  int64_t paid = db.acte(p, "2024-01-03", "F-2", 9999, 400);
  // Only the third acte is marked paid, so "paye" must select it alone.
  db.exec("UPDATE actes SET payment_status = 'paye' WHERE id = " + std::to_string(paid));
  struct Case {
    const char* basis;
    int64_t count, revenue;
  };
  // vu takes all three (100+200+400 = 700), facture the two with an invoice number (200+400 =
  // 600), paye the paid one (400); with no expenses the net equals the revenue.
  for (const Case& c : {Case{"vu", 3, 700}, Case{"facture", 2, 600}, Case{"paye", 1, 400}}) {
    json::Value r = db.ok("compute_ca", ca_args("Marie", c.basis));
    EXPECT_EQ(r["basis"], c.basis);
    EXPECT_EQ(r["acteCount"], c.count) << c.basis;
    EXPECT_EQ(r["revenueCents"], c.revenue) << c.basis;
    EXPECT_EQ(r["netCents"], c.revenue) << c.basis;
  }
}

TEST(ComputeCa, UnknownBasisIsRefused) {
  AnalyticsDb db;
  // The basis must match a known word byte for byte: capitals, a trailing space and an SQL-shaped
  // text are all refused, and the message quotes the basis exactly as given.
  for (std::string basis : {"Vu", "Facture", "PAYE", "", "vu ", "1=1) OR (1=1"})
    EXPECT_EQ(db.err("compute_ca", ca_args("Marie", basis)), "base de calcul inconnue: '" + basis + "'");
}

TEST(ComputeCa, PeriodNeedsBothBounds) {
  AnalyticsDb db;
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  // Two dates fall inside January and two just outside it, each acte worth 10 cents, so revenue is
  // always count × 10.
  for (const char* d : {"2023-12-31", "2024-01-01", "2024-01-31", "2024-02-01"}) db.acte(p, d, std::nullopt, 1, 10);
  struct Case {
    json::Value start, end;
    int64_t count;
  };
  // A single bound is ignored and all 4 actes count; an inverted period (start after end) matches
  // nothing.
  const Case cases[] = {
      {"2024-01-01", "2024-01-31", 2},  // both ends included
      {"2024-01-01", nullptr, 4},      {nullptr, "2024-01-31", 4},
      {nullptr, nullptr, 4},           {"2024-02-01", "2024-01-01", 0},
  };
  for (const auto& c : cases) {
    json::Value r = db.ok("compute_ca", ca_args("Marie", "vu", c.start, c.end));
    EXPECT_EQ(r["acteCount"], c.count) << c.start << " " << c.end;
    EXPECT_EQ(r["revenueCents"], c.count * 10) << c.start << " " << c.end;
  }
  // Missing keys read like nulls.
  EXPECT_EQ(db.ok("compute_ca", {{"ownerName", "Marie"}, {"basis", "vu"}})["acteCount"], 4);
}

TEST(ComputeCa, MonthlyMultipliers) {
  struct Case {
    const char* now;
    const char* incurred_on;
    json::Value recurrence;
    int64_t counted;  // for an amount of 5,000 cents
  };
  // A variable, monthly 5,000-cent expense counts once for every calendar month from the month it
  // was incurred to the clock's month, both included: 2024-01-01 seen in March 2024 covers January
  // to March, 3 × 5,000 = 15,000; 2023-11-01 seen in January 2024 covers 3 months; a later month
  // counts once.
  const Case cases[] = {
      {"2024-03-15T12:00:00+00:00", "2024-03-01", "mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-03-31", "mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-02-29", "mensuelle", 10000},
      {"2024-03-15T12:00:00+00:00", "2024-01-01", "mensuelle", 15000},
      {"2024-03-15T12:00:00+00:00", "2023-03-31", "mensuelle", 65000},  // 12 months
      {"2024-03-15T12:00:00+00:00", "2024-04-01", "mensuelle", 5000},   // later month
      {"2024-03-15T12:00:00+00:00", "2025-01-01", "mensuelle", 5000},
      {"2024-03-01T00:00:00+00:00", "2024-01-31", "mensuelle", 15000},
      // Across year boundaries.
      {"2024-01-05T12:00:00+00:00", "2023-12-31", "mensuelle", 10000},
      {"2024-01-05T12:00:00+00:00", "2023-11-01", "mensuelle", 15000},
      {"2023-12-31T23:59:59+00:00", "2024-01-01", "mensuelle", 5000},
      // The month is the UTC month: just after midnight on 1 March in Paris is still February.
      {"2024-03-01T00:30:00+01:00", "2024-01-31", "mensuelle", 10000},
      // Taken once: other words, other cases, no recurrence, dates that do not read.
      {"2024-03-15T12:00:00+00:00", "2024-01-01", "Mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-01-01", "mensuelle ", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-01-01", "annuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2020-01-01", nullptr, 5000},
      {"2024-03-15T12:00:00+00:00", "2099-01-01", nullptr, 5000},
      {"2024-03-15T12:00:00+00:00", "01/01/2024", "mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-01-01T00:00", "mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-02-30", "mensuelle", 5000},
      {"2024-03-15T12:00:00+00:00", "2024-1-1", "mensuelle", 15000},
  };
  for (const auto& c : cases) {
    // One set of assertions serves every case, so the trace names the case that failed.
    SCOPED_TRACE(std::string(c.now) + " " + c.incurred_on + " " + c.recurrence.dump());
    // The clock is pinned for the case's scope and each case gets a fresh database, so expenses of
    // earlier cases are never summed in.
    FixedClock clock(c.now);
    AnalyticsDb db;
    db.ok("add_expense", expense_args("Marie", 5000, false, c.incurred_on, c.recurrence));
    json::Value r = db.ok("compute_ca", ca_args("Marie", "vu"));
    EXPECT_EQ(r["variableChargesCents"], c.counted);
    EXPECT_EQ(r["fixedChargesCents"], 0);
    // No actes exist, so revenue is zero and the net is minus the charges.
    EXPECT_EQ(r["netCents"], -c.counted);
  }
}

TEST(ComputeCa, ChargesPerProfileAndNet) {
  FixedClock clock("2024-03-15T12:00:00+00:00");
  AnalyticsDb db;
  // Actes are not tied to a profile: every owner below sees the same 50,000 cents of revenue on
  // vu, and only the charges differ.
  int64_t p = db.patient("DUPONT Jean", "DUPONT JEAN");
  db.acte(p, "2024-01-01", std::nullopt, 1, 30000);
  db.acte(p, "2024-01-02", "F-1", 1, 20000);
  db.ok("add_expense", expense_args("Marie", 80000, true, "2024-03-01"));
  db.ok("add_expense", expense_args("Marie", 20000, false, "2024-03-02"));
  db.ok("add_expense", expense_args("Paul", 1000, true, "2024-02-01", "mensuelle"));
  // Owner names match with case: "marie" is a different profile, so its 7 cents never reach
  // Marie's charges.
  db.ok("add_expense", expense_args("marie", 7, false, "2024-03-01"));  // another profile

  // Marie: 50,000 − (80,000 fixed + 20,000 variable) = −50,000.
  EXPECT_EQ(db.call("compute_ca", ca_args("Marie", "vu")).value(),
            R"({"basis":"vu","acteCount":2,"revenueCents":50000,"fixedChargesCents":80000,)"
            R"("variableChargesCents":20000,"netCents":-50000})");
  // Paul's 1,000-cent monthly fixed charge from February to March counts twice, 2,000, giving a
  // net of 48,000.
  EXPECT_EQ(db.call("compute_ca", ca_args("Paul", "vu")).value(),
            R"({"basis":"vu","acteCount":2,"revenueCents":50000,"fixedChargesCents":2000,)"
            R"("variableChargesCents":0,"netCents":48000})");
  // An owner with no expenses on facture sees only the invoiced acte F-1.
  EXPECT_EQ(db.call("compute_ca", ca_args("Nobody", "facture")).value(),
            R"({"basis":"facture","acteCount":1,"revenueCents":20000,"fixedChargesCents":0,)"
            R"("variableChargesCents":0,"netCents":20000})");
}

TEST(ComputeCa, ChargesBeyondTheIntegerRangeAreAnError) {
  FixedClock clock("2024-03-15T12:00:00+00:00");
  AnalyticsDb db;
  // 4×10^18 counted for January to March is 1.2×10^19, past the largest int64 (about 9.22×10^18),
  // so the sum must fail rather than wrap.
  db.ok("add_expense", expense_args("Marie", 4'000'000'000'000'000'000, true, "2024-01-01", "mensuelle"));
  EXPECT_EQ(db.err("compute_ca", ca_args("Marie", "vu")), "dépassement de capacité dans le calcul des charges");
  AnalyticsDb two;
  // Each amount fits on its own, but the two together, 10^19, overflow, so the overflow check
  // covers summing across expenses as well as the monthly multiplying.
  two.ok("add_expense", expense_args("Marie", 5'000'000'000'000'000'000, true, "2024-03-01"));
  two.ok("add_expense", expense_args("Marie", 5'000'000'000'000'000'000, true, "2024-03-02"));
  EXPECT_EQ(two.err("compute_ca", ca_args("Marie", "vu")), "dépassement de capacité dans le calcul des charges");
}

}  // namespace
}  // namespace praxalo::testing
