// Listing of the rows held for the user's decision, and the application of a
// decision: the decision table, the filing of the row, one transaction each.
#include "import/ambiguities.h"

#include "import/amounts.h"
#include "import/candidate_list.h"
#include "import/import.h"
#include "import/names.h"
#include "import/pipeline.h"
#include "import/query_rows.h"
#include "import/store.h"
#include "util/clock.h"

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

std::vector<MatchCandidate> read_stored_candidates(std::optional<std::string_view> text) {
  std::vector<MatchCandidate> candidates;
  if (!text) return candidates;
  if (auto written = read_written_candidates(*text, kCandidateScoreFloor)) {
    candidates = std::move(*written);
  } else {
    auto list = json::parse_request_json(*text);
    if (!list || !list->is_array()) return candidates;
    for (const auto& element : *list) {
      if (auto candidate = read_match_candidate(element)) candidates.push_back(std::move(*candidate));
    }
  }
  // Lists stored by earlier versions hold every patient.
  keep_best_candidates(candidates);
  return candidates;
}

Result<std::vector<PendingAmbiguity>> get_pending_ambiguities(db::Database& db) {
  auto stmt = PRX_TRY(
      db.prepare("SELECT id, import_id, raw_row_json, ambiguity_type, candidate_patient_ids, detail_message, status "
                 "FROM pending_ambiguities WHERE status = 'pending' ORDER BY id ASC"));
  StoredCandidateLists lists;
  return collect_rows(stmt, [&](const db::Statement& row) {
    return PendingAmbiguity{
        .id = row.int64(0),
        .import_id = row.int64(1),
        .raw_row_json = row.text(2),
        .ambiguity_type = row.text(3),
        .candidate_patients = lists.read(row.is_null(4) ? std::nullopt : std::optional(row.text_view(4))),
        .detail_message = row.text(5),
        .status = row.text(6),
    };
  });
}

namespace {

struct StoredAmbiguity {
  std::string raw_row_json;
  std::string type;
  int64_t import_id = 0;
  bool pending = false;
};

std::string incompatible(const AmbiguityResolution& resolution, const std::string& type) {
  return "résolution '" + resolution_text(resolution) + "' incompatible avec le type d'ambiguïté '" + type + "'";
}

// Whether the acte's field has a change-log row of any import.
Result<bool> field_has_history(db::Database& db, int64_t acte_id, std::string_view field) {
  auto stmt = PRX_TRY(db.cached("SELECT 1 FROM acte_changelog WHERE acte_id = ?1 AND field = ?2 LIMIT 1"));
  stmt->bind_all(acte_id, field);
  return stmt->step();
}

// The answering import takes over an acte it meets. When a newer import created that
// acte, the values it brought that differ from the answered row become that import's
// changes over the row, as if the two files had come in order: undoing the newer
// import then gives the older report's values back and keeps the acte. A field that
// already has a history keeps it as it is.
Status take_over_acte(db::Database& db, const FiledRow& filed, const ParsedRow& row, int64_t import_id) {
  const ExistingActe& acte = *filed.existing_acte;
  const int64_t acte_id = acte.id;
  const int64_t creator = PRX_TRY(claim_acte(db, acte_id, import_id));
  if (creator <= import_id) return {};
  struct Field {
    std::string_view name;
    std::optional<std::string> reported, stored;
  };
  // Filing changed nothing but a missing invoice number, which it filled from the row.
  const Field fields[] = {
      {"invoice_number", row.invoice_number, filed.as == Filed::updated ? row.invoice_number : acte.invoice_number},
      {"honoraires_cents", std::to_string(filed.fee_cents), std::to_string(acte.honoraires_cents)},
      {"retro_cents", std::to_string(filed.retro_cents), std::to_string(acte.retro_cents)},
  };
  const std::string now = now_rfc3339();
  for (const auto& f : fields) {
    if (f.reported == f.stored || PRX_TRY(field_has_history(db, acte_id, f.name))) continue;
    PRX_CHECK(insert_changelog_entry(db, acte_id, creator, now, f.name, f.reported, f.stored));
  }
  return {};
}

// A fuzzy match answered with a patient: the row is filed as an import would file it,
// and the acte it meets is taken over by the answering import. An answer given after
// newer imports so never overwrites what they brought: a difference becomes a
// conflict of the answering import for the user.
Status file_answered_row(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t import_id) {
  auto filed = PRX_TRY(file_row_for_patient(db, import_id, patient_id, row));
  if (!filed.existing_acte) return {};
  return take_over_acte(db, filed, row, import_id);
}

// What the decision files before the ambiguity is marked resolved.
Status apply_decision(db::Database& db, const StoredAmbiguity& stored, const AmbiguityPayload& payload,
                      const AmbiguityResolution& resolution) {
  const ParsedRow& row = payload.row;
  if (stored.type == kFuzzyPatientMatch) {
    const std::string key = normalize_name(row.patient_raw);
    if (const auto* chosen = std::get_if<UseExistingPatient>(&resolution)) {
      PRX_CHECK(insert_patient_alias(db, chosen->patient_id, row.patient_raw, key, stored.import_id, 1));
      PRX_CHECK(claim_patient_alias(db, chosen->patient_id, key, stored.import_id));
      return file_answered_row(db, chosen->patient_id, row, stored.import_id);
    }
    if (std::holds_alternative<CreateNewPatient>(resolution)) {
      // A name that an earlier answer has made known by now is that patient, as for an import.
      if (auto known = PRX_TRY(find_patient_by_alias(db, key))) {
        PRX_CHECK(claim_patient_alias(db, *known, key, stored.import_id));
        return file_answered_row(db, *known, row, stored.import_id);
      }
      const int64_t patient = PRX_TRY(create_patient_with_alias(db, row.patient_raw, key, stored.import_id));
      return file_answered_row(db, patient, row, stored.import_id);
    }
  } else if (stored.type == kConflictingFieldUpdate) {
    if (std::holds_alternative<KeepOldValue>(resolution)) return {};
    if (std::holds_alternative<UseNewValue>(resolution)) {
      if (!payload.patient_id) return fail("ambiguïté de conflit sans patient résolu");
      return apply_resolved_row(db, *payload.patient_id, row, stored.import_id);
    }
  }
  return fail(incompatible(resolution, stored.type));
}

}  // namespace

Status apply_resolved_row(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t import_id) {
  int64_t fee = PRX_TRY(parse_amount_cents(row.honoraires));
  int64_t retro = PRX_TRY(parse_amount_cents(row.retro));
  auto existing = PRX_TRY(find_acte(db, patient_id, row.date, row.cotation));
  if (!existing) return insert_acte(db, patient_id, row, fee, retro, import_id);
  PRX_CHECK(claim_acte(db, existing->id, import_id));
  bool differs = existing->invoice_number != row.invoice_number || existing->honoraires_cents != fee ||
                 existing->retro_cents != retro;
  if (differs) return apply_new_values(db, *existing, row.invoice_number, fee, retro, import_id);
  return touch_acte(db, existing->id, import_id);
}

Status resolve_ambiguity(db::Database& db, int64_t ambiguity_id, AmbiguityResolution resolution) {
  StoredAmbiguity stored;
  {
    auto stmt = PRX_TRY(
        db.prepare("SELECT raw_row_json, ambiguity_type, import_id, status = 'pending' FROM pending_ambiguities "
                   "WHERE id = ?1"));
    stmt.bind(1, ambiguity_id);
    if (!PRX_TRY(stmt.step())) return fail(db::kNoRows);
    stored = StoredAmbiguity{stmt.text(0), stmt.text(1), stmt.int64(2), stmt.int64(3) != 0};
  }
  // A decision that arrives again for a settled ambiguity (a button clicked twice)
  // must not file its row a second time; there is nothing left to do.
  if (!stored.pending) return {};

  auto mark = [&]() -> Status {
    auto stmt =
        PRX_TRY(db.prepare("UPDATE pending_ambiguities SET status = 'resolved', resolved_at = ?1 WHERE id = ?2"));
    return stmt.bind_all(now_rfc3339(), ambiguity_id).run();
  };
  // Skipping files nothing, so it needs no payload: a row stored damaged can always be dropped.
  if (std::holds_alternative<SkipRow>(resolution)) return db::in_transaction(db, mark);

  auto payload = read_ambiguity_payload(stored.raw_row_json);
  if (!payload) return fail("ambiguïté corrompue: " + payload.error());

  return db::in_transaction(db, [&]() -> Status {
    PRX_CHECK(apply_decision(db, stored, *payload, resolution));
    return mark();
  });
}

}  // namespace praxalo::import
