// The candidate ranking as one import needs it. The aliases are read once, folded
// once and kept in step with the patients that the import creates; a pair whose
// score provably stays below the threshold is not scored when the row would not be
// held anyway, nor one that provably stays below the candidate floor when it is.
// Every list it gives is the one find_candidates gives on the same data, kept to
// its best candidates by keep_best_candidates (candidates of equal score may come
// in another order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "import/names.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

class CandidateIndex {
 public:
  // One folded name part, with a histogram of its characters for the score bound.
  struct Part {
    std::u32string chars;
    std::array<uint8_t, 32> histogram{};
    bool bounded = true;  // false when a count would overflow the histogram
  };
  struct Name {
    bool parted = false;  // both surname and given names present
    Part surname, given_names, whole;
  };

  explicit CandidateIndex(db::Database& db) : db_(db) {}

  // The best candidates (keep_best_candidates) when the best one reaches the
  // fuzzy-match threshold; none when no candidate does (the row then gets a new
  // patient).
  Result<std::optional<std::vector<MatchCandidate>>> held_candidates(std::string_view raw);

  // Records the first alias of a patient that the import has just created.
  void add_patient(int64_t patient_id, std::string_view canonical_name, std::string_view alias_raw);

  static Name fold(std::string_view raw);
  // The score of find_candidates for one alias.
  static double score(const Name& name, const Name& alias);
  // A bound that the score never exceeds; once it is known to stay under
  // `threshold`, it is not tightened further.
  static double score_bound(const Name& name, const Name& alias, double threshold = kFuzzyMatchThreshold);

 private:
  struct Entry {
    int64_t patient_id;
    std::string canonical_name;
    Name name;
    uint32_t given_names_id = 0;  // the same for equal given names
  };
  // The per-patient candidates of a held name that may be among the kept ones, and
  // how many entries they cover.
  struct Ranking {
    std::vector<MatchCandidate> candidates;  // in first-seen order
    std::unordered_map<int64_t, size_t> index_of;
    size_t entries_scored = 0;
    // The best kMaxKeptCandidates scores so far, one per patient, best first: once
    // there are that many, an alias scoring under the last can be passed over.
    std::vector<std::pair<double, int64_t>> best;
    // Given names repeat from patient to patient: each one is scored once (by its
    // id; NaN until then).
    std::vector<double> given_names_scores;
    double cut() const;
    void record(int64_t patient_id, double score);
  };

  Status load();
  void extend(Ranking& ranking, const Name& name) const;
  // The score of find_candidates, or none when it provably stays under `cut`.
  static std::optional<double> score_reaching(Ranking& ranking, const Name& name, const Entry& alias, double cut);
  void add_entry(int64_t patient_id, std::string canonical_name, std::string_view alias_raw);

  db::Database& db_;
  bool loaded_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<std::u32string, uint32_t> given_names_ids_;
  std::unordered_map<std::string, Ranking> held_;
};

}  // namespace praxalo::import
