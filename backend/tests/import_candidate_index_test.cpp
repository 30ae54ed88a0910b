// The per-import candidate index against the plain ranking, on randomised names:
// same hold decisions, and the best of the same lists with the same scores.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "import/candidate_index.h"
#include "import/names.h"
#include "import/store.h"
#include "support/import_support.h"

namespace praxalo::import {
namespace {

// Names close to each other, so that many pairs land near the threshold.
class NameGenerator {
 public:
  explicit NameGenerator(uint32_t seed) : rng_(seed) {}

  std::string surname() { return mutate(pick(kSurnames)); }
  std::string given() { return mutate(pick(kGiven)); }

  std::string name() {
    switch (below(10)) {
      case 0:
        return surname();  // no given names
      case 1:
        return given() + " " + given();  // no surname
      case 2:
        return surname() + " " + surname() + " " + given();  // two surname tokens
      case 3:
        return "  " + surname() + "-" + given() + "\u00A0";  // odd spacing and a hyphen
      default:
        return surname() + " " + given();
    }
  }

 private:
  static constexpr const char* kSurnames[] = {"DUPONT",     "DUPOND",   "MARTIN",   "MARTINEZ", "LEROY",
                                              "LEROI",      "BERNARD",  "BERTRAND", "PETIT",    "PETITJEAN",
                                              "ÉRIC",       "LAMBERTI", "LAZBERVO", "FOURNIER", "D'ARTAGNAN",
                                              "DE LA TOUR", "Œ",        "MÜLLER",   "NGUYEN",   "LI"};
  static constexpr const char* kGiven[] = {"Jean", "Jeanne", "Marie",  "Anne-Marie", "Zoé",         "Paul", "Pauline",
                                           "Luc",  "Lucie",  "Élodie", "Noël",       "Jean-Pierre", "ÿves"};
  static constexpr const char* kLetters[] = {"A", "E", "I", "O", "U", "N", "T", "D", "R", "e",
                                             "é", "É", "ç", "-", "'", " ", "ß", "ø", "Ñ", "2"};

  template <size_t N>
  std::string pick(const char* const (&pool)[N]) {
    return pool[below(N)];
  }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A few edits on code points: substitute, insert, delete or swap.
  std::string mutate(const std::string& base) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < base.size();) {
      size_t len = 1;
      while (i + len < base.size() && (static_cast<unsigned char>(base[i + len]) & 0xC0) == 0x80) ++len;
      chars.push_back(base.substr(i, len));
      i += len;
    }
    const size_t edits = below(4) == 0 ? below(3) + 1 : 0;
    for (size_t e = 0; e < edits && !chars.empty(); ++e) {
      const size_t at = below(chars.size());
      switch (below(4)) {
        case 0:
          chars[at] = kLetters[below(std::size(kLetters))];
          break;
        case 1:
          chars.insert(chars.begin() + at, kLetters[below(std::size(kLetters))]);
          break;
        case 2:
          chars.erase(chars.begin() + at);
          break;
        default:
          if (at + 1 < chars.size()) std::swap(chars[at], chars[at + 1]);
      }
    }
    std::string out;
    for (const auto& c : chars) out += c;
    return out;
  }

  std::mt19937 rng_;
};

// The definition, written out again on texts.
double plain_score(const std::string& raw, const std::string& alias) {
  const SplitName a = split_name(raw), b = split_name(alias);
  if (!a.surname.empty() && !a.given_names.empty() && !b.surname.empty() && !b.given_names.empty()) {
    return std::min(name_similarity(normalize_name(a.surname), normalize_name(b.surname)),
                    name_similarity(normalize_name(a.given_names), normalize_name(b.given_names)));
  }
  return name_similarity(normalize_name(raw), normalize_name(alias));
}

TEST(CandidateIndexScore, EqualsTheDefinitionAndNeverExceedsItsBound) {
  NameGenerator gen(1234);
  int near = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string raw = gen.name(), alias = gen.name();
    const auto a = CandidateIndex::fold(raw), b = CandidateIndex::fold(alias);
    const double s = CandidateIndex::score(a, b);
    ASSERT_EQ(s, plain_score(raw, alias)) << raw << " / " << alias;
    // The bound is exact arithmetic done in doubles: it may sit an ulp or two under the score.
    ASSERT_GE(CandidateIndex::score_bound(a, b) + 1e-12, s) << raw << " / " << alias;
    if (s >= 0.75 && s < 1.0) ++near;
  }
  EXPECT_GT(near, 1000);  // the generator does reach the interesting region
}

TEST(CandidateIndexRanking, SameDecisionsAndListsAsThePlainRanking) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    NameGenerator gen(seed);
    testing::TempDir dir;
    db::Database db = testing::open_test_database(dir.path());
    ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF"));
    std::mt19937 rng(seed);
    for (int p = 0; p < 150; ++p) {
      const std::string raw = gen.name();
      auto id = create_patient_with_alias(db, raw, normalize_name(raw), 0);
      ASSERT_TRUE(id) << id.error();
      if (rng() % 4 == 0) {
        const std::string other = gen.name();
        ASSERT_TRUE(insert_patient_alias(db, *id, other, normalize_name(other), 0, 1));
      }
    }
    CandidateIndex index(db);
    int held = 0, created = 0, cut = 0;
    std::vector<std::string> asked;
    for (int q = 0; q < 400; ++q) {
      // Now and then ask again for a name asked before.
      const std::string raw = !asked.empty() && rng() % 5 == 0 ? asked[rng() % asked.size()] : gen.name();
      asked.push_back(raw);
      auto plain = find_candidates(db, raw);
      ASSERT_TRUE(plain) << plain.error();
      auto fast = index.held_candidates(raw);
      ASSERT_TRUE(fast) << fast.error();
      const bool plain_held = !plain->empty() && (*plain)[0].score >= kFuzzyMatchThreshold;
      ASSERT_EQ(fast->has_value(), plain_held) << raw;
      if (plain_held) {
        ++held;
        // The best of the plain list; at the cut, equal scores may be kept in
        // another choice of patients.
        std::vector<MatchCandidate> best = *plain;
        keep_best_candidates(best);
        const auto& kept = **fast;
        ASSERT_EQ(kept.size(), best.size()) << raw;
        std::map<int64_t, MatchCandidate> plain_by_id;
        for (const auto& c : *plain) plain_by_id.emplace(c.patient_id, c);
        for (size_t i = 0; i < kept.size(); ++i) {
          ASSERT_EQ(kept[i].score, best[i].score) << raw;
          const MatchCandidate& same = plain_by_id.at(kept[i].patient_id);
          ASSERT_EQ(kept[i].canonical_name, same.canonical_name);
          ASSERT_EQ(kept[i].score, same.score) << raw;
        }
        ASSERT_LE(kept.size(), kMaxKeptCandidates);
        // The list was cut at its length, not only at the floor.
        if (plain->size() > kMaxKeptCandidates && (*plain)[kMaxKeptCandidates].score >= kCandidateScoreFloor) ++cut;
      } else {
        // As the import does: the name becomes a new patient, known to later rows.
        auto id = create_patient_with_alias(db, raw, normalize_name(raw), 0);
        ASSERT_TRUE(id);
        index.add_patient(*id, raw, raw);
        ++created;
      }
    }
    EXPECT_GT(held, 40) << seed;
    EXPECT_GT(created, 40) << seed;
    EXPECT_GT(cut, 10) << seed;
  }
}

}  // namespace
}  // namespace praxalo::import
