// Name keys, the surname split, the similarity figures and the candidate ranking.
#include <gtest/gtest.h>

#include <cmath>

#include "import/names.h"
#include "import/store.h"
#include "support/import_support.h"

namespace praxalo::import {
namespace {

// Only the accented Latin letters in the long row are folded. Œ, Æ, ø, ß, ÿ, Ý and the symbols
// pass through unchanged, apart from case where shown, and a text of only separators becomes
// empty.
TEST(NormalizeName, FoldsAccentsHyphensCaseAndSpacing) {
  const struct {
    const char* raw;
    const char* key;
  } cases[] = {
      {"  Dupont-Martin   Élodie ", "DUPONT MARTIN ELODIE"},
      {"Jean--Pierre", "JEAN PIERRE"},
      {"L'HÔPITAL Noël", "L'HOPITAL NOEL"},
      {"DUPONT\u00A0Jean", "DUPONT JEAN"},
      {"Œdipe Ærø", "ŒDIPE ÆRø"},
      {"Straße", "STRAßE"},
      {"ÿves Ñuñez", "ÿVES NUNEZ"},
      {"", ""},
      {" - ", ""},
      {"àáâãäå ÀÁÂÃÄÅ çÇ èéêëÈÉÊË ìíîïÌÍÎÏ ñÑ òóôõöÒÓÔÕÖ ùúûüÙÚÛÜ",
       "AAAAAA AAAAAA CC EEEEEEEE IIIIIIII NN OOOOOOOOOO UUUUUUUU"},
      {"×÷ÝýÞþðÐ", "×÷ÝýÞþðÐ"},
      {"e\u0301\u2010x\u2019", "E\u0301\u2010X\u2019"},  // combining accent, other dash, apostrophe stay
      {"a\u3000b\u2028c\u0085d\u000Be", "A B C D E"},    // every White_Space character separates
      {"a\u200Bb\u001Fc", "A\u200BB\u001FC"},            // zero-width space and unit separator do not
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.raw), c.key) << c.raw;
}

// A token that starts with a digit or lower case ends the surname run, so "12 DUPONT Jean" has no
// surname. A name in capitals only has no given names.
TEST(SplitName, SurnameIsTheLeadingRunOfCapitalTokens) {
  const struct {
    const char* raw;
    const char* surname;
    const char* given;
  } cases[] = {
      {"DE LA TOUR Anne-Marie", "DE LA TOUR", "Anne-Marie"},
      {"D'ARTAGNAN Jean", "D'ARTAGNAN", "Jean"},
      {"ÉRIC Zoé", "ÉRIC", "Zoé"},
      {"Anne Tour", "", "Anne Tour"},
      {"12 DUPONT Jean", "", "12 DUPONT Jean"},
      {"DUPONT 2 Jean", "DUPONT", "2 Jean"},
      {"DUPONT JEAN", "DUPONT JEAN", ""},
      {"DUPONT", "DUPONT", ""},
      {"  DUPONT \t  Jean   Pierre ", "DUPONT", "Jean Pierre"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_name(c.raw), (SplitName{c.surname, c.given})) << c.raw;
  }
}

// As in the kept cases, MARTIN/MARTINEZ keeps jw 0.95 because lev 1 - 2/8 = 0.75 is within 0.25.
// JEAN/JEANNE drops jw 0.9333 for lev 1 - 2/6.
TEST(NameSimilarity, Figures) {
  const struct {
    const char* a;
    const char* b;
    double score;
  } cases[] = {
      {"", "", 1.0},
      {"", "A", 0.0},
      {"A", "", 0.0},
      {"ANNE", "ANNE", 1.0},
      {"DUPONT", "DUPOND", 14.0 / 15.0},  // jw 0.9333 kept: lev 0.8333 is within 0.25
      {"MARTHA", "MARHTA", 2.0 / 3.0},    // jw 0.9611 replaced by lev 0.6667
      {"JEAN", "JEANNE", 2.0 / 3.0},
      {"MARTIN", "MARTINEZ", 0.95},
      {"LEROY", "LEROI", 0.92},
      {"ABC", "XYZ", 0.0},
      {"ÉLODIE", "ELODIE", 8.0 / 9.0},  // counted in characters: five of six match, no common prefix
  };
  for (const auto& c : cases) EXPECT_NEAR(name_similarity(c.a, c.b), c.score, 1e-12) << c.a << " / " << c.b;
}

// Every ordered pair, including each name with itself, must give a finite figure in [0, 1].
TEST(NameSimilarity, StaysWithinZeroAndOne) {
  const char* names[] = {"A", "AB", "BA", "DUPONT", "DUPOND", "D", "ÆØÅ", "JEAN PIERRE", "PIERRE JEAN", "AAAAAAAAAB"};
  for (const char* a : names) {
    for (const char* b : names) {
      double s = name_similarity(a, b);
      EXPECT_TRUE(s >= 0.0 && s <= 1.0 && !std::isnan(s)) << a << " / " << b << " = " << s;
    }
  }
}

class FindCandidatesTest : public ::testing::Test {
 protected:
  // The alias key is the normalized name, as the import stores it.
  int64_t add_patient(const std::string& raw) {
    auto id = create_patient_with_alias(db_, raw, normalize_name(raw), 0);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }
  void add_alias(int64_t patient, const std::string& raw) {
    auto st = insert_patient_alias(db_, patient, raw, normalize_name(raw), 0, 1);
    EXPECT_TRUE(st) << st.error();
  }
  void SetUp() override {
    // Aliases created outside any import carry no batch.
    ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = OFF"));
  }
  testing::TempDir dir_;
  // dir_ is declared first, so the directory exists before db_ opens in it and outlives it.
  db::Database db_ = testing::open_test_database(dir_.path());
};

TEST_F(FindCandidatesTest, EmptyWithoutAliases) {
  add_patient("DUPONT Jean");
  // Ranking reads aliases only: a patient with none is not a candidate.
  ASSERT_TRUE(db_.exec("DELETE FROM patient_aliases"));
  auto list = find_candidates(db_, "DUPONT Jean");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// Each part scores on its own and the lower counts. For DUPOND Jean that is min(14/15, 1); for
// DUPONT Jeanne, min(1, 2/3). A patient takes the score of their best alias.
TEST_F(FindCandidatesTest, ScoresByTheWeakerPartAndTheBestAlias) {
  const int64_t dupond = add_patient("DUPOND Jean");
  const int64_t jeanne = add_patient("DUPONT Jeanne");
  const int64_t bare = add_patient("DUPONT");
  const int64_t two = add_patient("LEROI Anne");
  add_alias(two, "LEROY Jean");  // scores better than the first alias of the same patient
  auto list = find_candidates(db_, "DUPONT Jean");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  std::map<int64_t, double> scores;
  for (const auto& c : *list) scores[c.patient_id] = c.score;
  EXPECT_NEAR(scores[dupond], 14.0 / 15.0, 1e-12);
  EXPECT_NEAR(scores[jeanne], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(scores[bare], 0.5455, 1e-4);  // whole keys DUPONT JEAN / DUPONT
  EXPECT_NEAR(scores[two], name_similarity("DUPONT", "LEROY"), 1e-12);
  EXPECT_EQ((*list)[0].patient_id, dupond);
  EXPECT_EQ((*list)[0].canonical_name, "DUPOND Jean");
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].score, (*list)[i].score);
}

TEST_F(FindCandidatesTest, NameWithoutBothPartsComparesWholeKeys) {
  const int64_t p = add_patient("DUPONT Jean");
  // Mixed case leaves no capital run, and all capitals leave no given names. Both fall back to
  // whole keys, which normalize to the same DUPONT JEAN and score 1.
  for (const char* raw : {"Dupont Jean", "DUPONT JEAN"}) {
    auto list = find_candidates(db_, raw);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].patient_id, p);
    EXPECT_EQ((*list)[0].score, 1.0) << raw;
  }
}

TEST(SortCandidates, HighestFirstAndStable) {
  std::vector<MatchCandidate> list = {{1, "a", 0.5}, {2, "b", 0.9}, {3, "c", 0.5}, {4, "d", 0.9}};
  sort_candidates_by_score(list);
  std::vector<int64_t> ids;
  for (const auto& c : list) ids.push_back(c.patient_id);
  // Equal scores keep their input order: 2 before 4, then 1 before 3.
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 4, 1, 3}));
}

}  // namespace
}  // namespace praxalo::import
