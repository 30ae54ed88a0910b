// Patient names: the name key under which aliases are stored and looked up, the
// split of a raw name into surname and given names, the similarity of two keys and
// the ranking of every known patient against a name that has no alias.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

// A fuzzy match at or above this score holds the row for the user's decision.
inline constexpr double kFuzzyMatchThreshold = 0.8;

// A held row keeps at most this many candidates, and none scoring under the floor:
// enough to choose from, and a stored list that stays small however many patients
// the practice has.
inline constexpr size_t kMaxKeptCandidates = 10;
inline constexpr double kCandidateScoreFloor = 0.5;

// Folds a raw name into its name key: hyphens become spaces, the accented Latin-1
// letters lose their accents (upper-cased), a to z are upper-cased, every other
// character stays, and white space is collapsed to single spaces.
std::string normalize_name(std::string_view raw);

struct SplitName {
  std::string surname;      // leading tokens written in capitals
  std::string given_names;  // the rest, as written
  bool operator==(const SplitName&) const = default;
};

// Splits a raw name (case-sensitive): the leading tokens that hold a letter and no
// lower-case letter form the surname, the others the given names.
SplitName split_name(std::string_view raw);

// Score of two name keys from 0 to 1 (Jaro-Winkler, cut back to the Levenshtein
// ratio when the two disagree by more than 0.25), counting code points.
double name_similarity(std::string_view a, std::string_view b);

// Every patient with at least one alias, scored against the raw name by its best
// alias, best score first. Reads every alias afresh.
Result<std::vector<MatchCandidate>> find_candidates(db::Database& db, std::string_view raw);

// Highest score first; a stable sort.
void sort_candidates_by_score(std::vector<MatchCandidate>& candidates);

// The candidates worth offering: those scoring at least kCandidateScoreFloor, best
// first (a stable sort), at most kMaxKeptCandidates.
void keep_best_candidates(std::vector<MatchCandidate>& candidates);

}  // namespace praxalo::import
