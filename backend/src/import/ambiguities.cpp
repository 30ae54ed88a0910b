#include "import/ambiguities.h"

#include "import/import.h"

namespace praxalo::import {

std::optional<MatchCandidate> read_match_candidate(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("patient_id");
  auto name = element.find("canonical_name");
  auto score = element.find("score");
  if (id == element.end() || name == element.end() || score == element.end()) return std::nullopt;
  auto patient_id = json::read_i64(*id);
  if (!patient_id || !name->is_string() || !score->is_number()) return std::nullopt;
  return MatchCandidate{*patient_id, name->get<std::string>(), score->get<double>()};
}

std::vector<MatchCandidate> read_stored_candidates(const std::optional<std::string>& text) {
  std::vector<MatchCandidate> candidates;
  if (!text) return candidates;
  auto list = json::parse_request_json(*text);
  if (!list || !list->is_array()) return candidates;
  for (const auto& element : *list) {
    if (auto candidate = read_match_candidate(element)) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

Result<std::vector<PendingAmbiguity>> get_pending_ambiguities(db::Database& db) {
  auto stmt = PRX_TRY(
      db.prepare("SELECT id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status "
                 "FROM pending_ambiguities WHERE status = 'pending' ORDER BY id ASC"));
  std::vector<PendingAmbiguity> pending;
  while (PRX_TRY(stmt.step())) {
    pending.push_back(PendingAmbiguity{
        .id = stmt.int64(0),
        .import_id = stmt.int64(1),
        .raw_row_json = stmt.text(2),
        .ambiguity_type = stmt.text(3),
        .candidate_patients = read_stored_candidates(stmt.opt_text(4)),
        .detail_message = stmt.text(5),
        .status = stmt.text(6),
    });
  }
  return pending;
}

}  // namespace praxalo::import
