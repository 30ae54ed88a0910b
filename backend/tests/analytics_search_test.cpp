// Patient search: the query is folded like the stored name keys and matched with
// SQLite's LIKE against every patient's key and every alias, through the bridge.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/analytics_support.h"

namespace praxalo::testing {
namespace {

// Keeps the reply's order, so the comparisons check the ordering as well as the set of names.
std::vector<std::string> names_of(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["canonicalName"].get<std::string>());
  return out;
}

TEST(SearchPatients, FoldingAndWildcards) {
  AnalyticsDb db;
  int64_t dupont = db.patient("DUPONT Jean", "DUPONT JEAN");
  db.patient("DUPONT-MARTIN Élodie", "DUPONT MARTIN ELODIE");
  db.patient("JEAN-PIERRE Paul", "JEAN PIERRE PAUL");
  db.patient("LÉGER Hélène", "LEGER HELENE");
  db.patient("LEGRAND Zoé", "LEGRAND ZOE");
  int64_t martin = db.patient("MARTIN Lea", "MARTIN LEA");
  // The first alias equals the patient's own key, so a query matching it must not list the patient
  // twice.
  db.alias(martin, "MARTIN LEA");
  db.alias(martin, "MARTYN LEAH");  // a later written form attached to the same patient
  db.patient("MAUBERT Luc", "MAUBERT LUC");
  db.patient("de la TOUR Anne", "DE LA TOUR ANNE");
  db.alias(dupont, "DUPONT JEAN");

  // Byte order puts "LEGRAND" before "LÉGER", since É is two bytes above plain E, and lower-case
  // "de la" after every capital.
  const std::vector<std::string> all = {"DUPONT Jean", "DUPONT-MARTIN Élodie", "JEAN-PIERRE Paul",
                                        "LEGRAND Zoé", "LÉGER Hélène",         "MARTIN Lea",
                                        "MAUBERT Luc", "de la TOUR Anne"};  // UTF-8 byte order
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // Whitespace is trimmed and inner runs, including a tab and a no-break space, collapse; hyphens
  // and spaces are interchangeable; accents and case are folded, so "Hélène" and "HELENE" match
  // alike; a query that folds to nothing, as " - " does, lists everyone.
  const Case cases[] = {
      {"dupont", {"DUPONT Jean", "DUPONT-MARTIN Élodie"}},
      {"  DuPont ", {"DUPONT Jean", "DUPONT-MARTIN Élodie"}},
      {"dupont\t\u00a0 jean", {"DUPONT Jean"}},
      {"jean-pierre", {"JEAN-PIERRE Paul"}},
      {"jean pierre", {"JEAN-PIERRE Paul"}},
      {"dupont-martin", {"DUPONT-MARTIN Élodie"}},
      {"Hélène", {"LÉGER Hélène"}},
      {"HELENE", {"LÉGER Hélène"}},
      {"martyn", {"MARTIN Lea"}},  // through the alias only
      {"lea", {"MARTIN Lea"}},     // key and alias both match: listed once
      {"martin", {"DUPONT-MARTIN Élodie", "MARTIN Lea"}},
      {"a_b", {"MAUBERT Luc"}},                              // _ matches one character
      {"t%r", {"DUPONT-MARTIN Élodie", "de la TOUR Anne"}},  // % matches any run
      {"%", all},
      {"", all},
      {"  ", all},
      {" - ", all},
      {"zzz", {}},
      {"dupond", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_of(db.ok("search_patients", {{"query", c.query}})), c.expected) << c.query;
}

// unbilledCount counts the actes without an invoice number (2 of 3), mostRecentActeDate is the
// latest date over all actes, billed ones included, and a patient without actes gets 0 and null.
TEST(SearchPatients, CountsAndDates) {
  AnalyticsDb db;
  int64_t busy = db.patient("ACTIF Max", "ACTIF MAX");
  int64_t none = db.patient("NOUVEAU Tom", "NOUVEAU TOM");
  db.acte(busy, "2024-01-05", std::nullopt);
  db.acte(busy, "2024-02-10", "F-1");
  db.acte(busy, "2023-12-01", std::nullopt);
  EXPECT_EQ(db.call("search_patients", {{"query", ""}}).value(),
            "[{\"patientId\":" + std::to_string(busy) +
                ",\"canonicalName\":\"ACTIF Max\",\"unbilledCount\":2,\"mostRecentActeDate\":\"2024-02-10\"},"
                "{\"patientId\":" +
                std::to_string(none) +
                ",\"canonicalName\":\"NOUVEAU Tom\",\"unbilledCount\":0,\"mostRecentActeDate\":null}]");
}

TEST(SearchPatients, AtMostFiftyInNameOrder) {
  AnalyticsDb db;
  // Patients are created in descending order so the ascending result cannot come from insertion
  // order; zero padding makes name order follow the numbers, giving 01 to 50 after the limit.
  for (int i = 60; i >= 1; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "PATIENT %02d", i);
    int64_t p = db.patient(name, name);
    db.acte(p, "2024-01-01", std::nullopt);
  }
  // Does not match "patient", so it cannot take one of the fifty places.
  db.patient("AUTRE Nom", "AUTRE NOM");
  json::Value list = db.ok("search_patients", {{"query", "patient"}});
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["canonicalName"], "PATIENT 01");
  EXPECT_EQ(list.back()["canonicalName"], "PATIENT 50");
  for (const auto& r : list) EXPECT_EQ(r["unbilledCount"], 1);
}

}  // namespace
}  // namespace praxalo::testing
