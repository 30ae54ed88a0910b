// A quick reader of stored candidate lists in the one form that this program writes
// (candidates_json_text): a compact array of objects with the keys "canonical_name",
// "patient_id" and "score" in that order. The review lists every held row at each
// login, and a general JSON reader spends most of that time building values that are
// thrown away at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "import/records.h"

namespace praxalo::import {

// The candidates of a list written in that form, in stored order, leaving out those
// scoring under `floor` (their names are never copied). None when the text is in
// any other form, however slight the difference (white space, another key order, a
// \u escape, a number with a fraction where an integer stands, ...): the caller then
// reads it with the general JSON reader, which gives the same candidates for every
// text that this reader accepts.
std::optional<std::vector<MatchCandidate>> read_written_candidates(std::string_view text, double floor);

// The stored lists of one listing, each read by read_stored_candidates. The held rows
// of one name carry the same list text, so each distinct text is read only once.
class StoredCandidateLists {
 public:
  std::vector<MatchCandidate> read(std::optional<std::string_view> text);

 private:
  struct Read {
    std::string text;
    std::vector<MatchCandidate> candidates;
  };
  // The first text of each key: its length with its first and last bytes (the
  // whole text is compared before a list is reused).
  std::unordered_map<size_t, Read> by_key_;
};

}  // namespace praxalo::import
