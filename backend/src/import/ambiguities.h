// The rows an import held back for the user's decision: their listing, and the
// application of a decision, which files the row where the user says and marks the
// ambiguity resolved in one transaction. What a resolution writes is attributed to
// the import that held the row, so undoing that import removes it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "import/records.h"
#include "import/store.h"
#include "json/values.h"
#include "util/result.h"

namespace praxalo::import {

// One element of a stored candidate list as a candidate: it needs an integer
// "patient_id" within the signed 64-bit range, a string "canonical_name" and a
// numeric "score"; anything else is skipped (none).
std::optional<MatchCandidate> read_match_candidate(const json::Value& element);

// The best of a stored candidate list (keep_best_candidates); text that is not a
// JSON array gives no candidates.
std::vector<MatchCandidate> read_stored_candidates(std::optional<std::string_view> text);

// An answer as recorded with its ambiguity, for the undo to give it again.
struct RecordedAnswer {
  int64_t ambiguity_id = 0;
  int64_t import_id = 0;
  std::string type;
  std::string raw_row_json;
  std::string kind;
  std::optional<int64_t> patient_id;  // the chosen patient, or the one the row was filed for
  int64_t seq = 0;                    // its place in the order of answers
  std::string resolved_at;
};

// Every answer after place `seq` in the order of answers, in that order, but those
// to ambiguities of `undone_import`.
Result<std::vector<RecordedAnswer>> answers_after(db::Database& db, int64_t seq, int64_t undone_import);

// Gives a recorded answer again to a pending ambiguity, inside the caller's transaction:
// the decision is filed as it was first given and recorded with its first place and
// time; the result is the patient it filed the row for, if it was given and filed one. A
// patient in `taken_out` that the answer first created comes back as it was. An answer
// that cannot be given any more (its patient is gone, its ambiguity is not pending)
// changes nothing and leaves the ambiguity pending; any other failure is returned.
Result<std::optional<int64_t>> give_answer_again(db::Database& db, int64_t ambiguity_id, const RecordedAnswer& recorded,
                                                 const std::vector<StoredPatient>& taken_out);

}  // namespace praxalo::import
