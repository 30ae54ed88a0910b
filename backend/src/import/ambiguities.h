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

// Files a conflict's row as the user's "use the new value" asks, under the import:
// inserted when the acte is gone, overwritten (with change-log rows) when it differs,
// otherwise only seen again; the acte is claimed by the import.
Status apply_resolved_row(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t import_id);

}  // namespace praxalo::import
