// Listing of the rows held for the user's decision, and the application of a
// decision: the decision table, the filing of the row, one transaction each.
#include "import/ambiguities.h"

#include <algorithm>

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

// The kind of a decision as the page names it.
const char* kind_of(const AmbiguityResolution& resolution) {
  static constexpr const char* kKinds[] = {"useExistingPatient", "createNewPatient", "keepOldValue", "useNewValue",
                                           "skipRow"};
  return kKinds[resolution.index()];
}

// A new patient for the row's name, unless an earlier answer has made the name known
// by now, in which case the row is that patient's, as for an import. An undo that gives
// the answer again passes the patient the answer first created, so that the same row
// comes back (its id and contact details).
Result<int64_t> patient_for_new_name(db::Database& db, const ParsedRow& row, const std::string& key, int64_t import_id,
                                     const StoredPatient* created_before) {
  if (auto known = PRX_TRY(find_patient_by_alias(db, key))) return *known;
  if (created_before && created_before->canonical_name == row.patient_raw) {
    PRX_CHECK(reinsert_patient(db, *created_before));
    PRX_CHECK(insert_patient_alias(db, created_before->id, row.patient_raw, key, import_id, 1));
    return created_before->id;
  }
  return create_patient_with_alias(db, row.patient_raw, key, import_id);
}

// Files a conflict's row as the user's "use the new value" asks, under the import:
// inserted when the acte is gone, overwritten (with change-log rows) when it differs,
// otherwise only seen again.
Status apply_resolved_row(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t import_id) {
  int64_t fee = PRX_TRY(parse_amount_cents(row.honoraires));
  int64_t retro = PRX_TRY(parse_amount_cents(row.retro));
  auto existing = PRX_TRY(find_acte(db, patient_id, row.date, row.cotation));
  if (!existing) return insert_acte(db, patient_id, row, fee, retro, import_id);
  bool differs = existing->invoice_number != row.invoice_number || existing->honoraires_cents != fee ||
                 existing->retro_cents != retro;
  if (differs) return apply_new_values(db, *existing, row.invoice_number, fee, retro, import_id);
  return touch_acte(db, existing->id, import_id);
}

// Whether the patient a decision files its row for is still there: the chosen one of
// useExistingPatient, the conflict's own of useNewValue (true for the decisions that
// name none). With the ambiguity itself (gone, or no longer pending), this is what
// tells an answer that cannot be given any more from an answer that fails: once both
// are there, any failure of the answer is a fault of its own (disk, I/O).
Result<bool> decision_patient_exists(db::Database& db, const AmbiguityPayload* payload,
                                     const AmbiguityResolution& resolution) {
  std::optional<int64_t> named;
  if (const auto* chosen = std::get_if<UseExistingPatient>(&resolution)) named = chosen->patient_id;
  if (std::holds_alternative<UseNewValue>(resolution) && payload) named = payload->patient_id;
  if (!named) return true;
  auto stmt = PRX_TRY(db.cached("SELECT 1 FROM patients WHERE id = ?1"));
  stmt->bind(1, *named);
  return PRX_TRY(stmt->step());
}

// What the decision files before the ambiguity is marked resolved; the patient the row
// was filed for, if any. A fuzzy match answered with a patient is filed as an import
// would file it: an answer given after newer imports never overwrites what they
// brought, a difference becomes a conflict of the answering import for the user.
Result<std::optional<int64_t>> apply_decision(db::Database& db, const StoredAmbiguity& stored,
                                              const AmbiguityPayload& payload, const AmbiguityResolution& resolution,
                                              const StoredPatient* created_before) {
  using FiledFor = std::optional<int64_t>;
  const ParsedRow& row = payload.row;
  if (stored.type == kFuzzyPatientMatch) {
    const std::string key = normalize_name(row.patient_raw);
    std::optional<int64_t> patient;
    if (const auto* chosen = std::get_if<UseExistingPatient>(&resolution)) {
      PRX_CHECK(insert_patient_alias(db, chosen->patient_id, row.patient_raw, key, stored.import_id, 1));
      patient = chosen->patient_id;
    } else if (std::holds_alternative<CreateNewPatient>(resolution)) {
      patient = PRX_TRY(patient_for_new_name(db, row, key, stored.import_id, created_before));
    }
    if (patient) {
      PRX_CHECK(file_row_for_patient(db, stored.import_id, *patient, row));
      return patient;
    }
  } else if (stored.type == kConflictingFieldUpdate) {
    if (std::holds_alternative<KeepOldValue>(resolution)) return FiledFor{};
    if (std::holds_alternative<UseNewValue>(resolution)) {
      if (!payload.patient_id) return fail("ambiguïté de conflit sans patient résolu");
      PRX_CHECK(apply_resolved_row(db, *payload.patient_id, row, stored.import_id));
      return payload.patient_id;
    }
  }
  return fail(incompatible(resolution, stored.type));
}

// Marks the ambiguity resolved and records the answer: its kind, the patient it filed
// the row for, and its place in the order of answers (the next one, or the one it had
// when an undo gives it again).
Status record_answer(db::Database& db, int64_t ambiguity_id, const AmbiguityResolution& resolution,
                     std::optional<int64_t> filed_for, std::optional<int64_t> seq, const std::string& resolved_at) {
  auto stmt =
      PRX_TRY(db.cached("UPDATE pending_ambiguities SET status = 'resolved', resolved_at = ?1, answer_kind = ?2, "
                        "answer_patient_id = ?3, answer_seq = ifnull(?4, (SELECT ifnull(max(answer_seq), 0) + 1 FROM "
                        "pending_ambiguities)) WHERE id = ?5"));
  return stmt->bind_all(resolved_at, kind_of(resolution), filed_for, seq, ambiguity_id).run();
}

// Files the decision and records it, inside the caller's transaction; the patient the
// row was filed for, if any. Skipping files nothing, so it needs no payload (none is
// given): a row stored damaged can always be dropped.
Result<std::optional<int64_t>> answer(db::Database& db, int64_t ambiguity_id, const StoredAmbiguity& stored,
                                      const AmbiguityPayload* payload, const AmbiguityResolution& resolution,
                                      std::optional<int64_t> seq, const std::string& resolved_at,
                                      const StoredPatient* created_before) {
  std::optional<int64_t> filed_for;
  if (!std::holds_alternative<SkipRow>(resolution)) {
    filed_for = PRX_TRY(apply_decision(db, stored, *payload, resolution, created_before));
  }
  PRX_CHECK(record_answer(db, ambiguity_id, resolution, filed_for, seq, resolved_at));
  return filed_for;
}

// The stored payload a decision needs (none for a skip), or the message for a damaged one.
Result<std::optional<AmbiguityPayload>> payload_for(const StoredAmbiguity& stored,
                                                    const AmbiguityResolution& resolution) {
  if (std::holds_alternative<SkipRow>(resolution)) return std::optional<AmbiguityPayload>{};
  auto payload = read_ambiguity_payload(stored.raw_row_json);
  if (!payload) return fail("ambiguïté corrompue: " + payload.error());
  return std::optional<AmbiguityPayload>{std::move(*payload)};
}

Result<std::optional<StoredAmbiguity>> read_ambiguity(db::Database& db, int64_t ambiguity_id) {
  auto stmt = PRX_TRY(db.cached(
      "SELECT raw_row_json, ambiguity_type, import_id, status = 'pending' FROM pending_ambiguities WHERE id = ?1"));
  stmt->bind(1, ambiguity_id);
  if (!PRX_TRY(stmt->step())) return std::optional<StoredAmbiguity>{};
  return std::optional<StoredAmbiguity>{
      StoredAmbiguity{stmt->text(0), stmt->text(1), stmt->int64(2), stmt->int64(3) != 0}};
}

// An ambiguity a decision can be given to, with the payload the decision files (none
// for a skip).
struct Answerable {
  StoredAmbiguity stored;
  std::optional<AmbiguityPayload> payload;
};

// Whether the decision is to be filed: an ambiguity that does not exist, or whose stored
// row is damaged, fails the answer; one no longer pending (a button clicked twice, or
// the other program's answer) gives none, since there is nothing left to do and its row
// must not be filed a second time.
Result<std::optional<Answerable>> answerable(db::Database& db, int64_t ambiguity_id,
                                             const AmbiguityResolution& resolution) {
  auto stored = PRX_TRY(read_ambiguity(db, ambiguity_id));
  if (!stored) return fail(db::kNoRows);
  if (!stored->pending) return std::optional<Answerable>{};
  auto payload = PRX_TRY(payload_for(*stored, resolution));
  return std::optional<Answerable>{Answerable{std::move(*stored), std::move(payload)}};
}

}  // namespace

Status resolve_ambiguity(db::Database& db, int64_t ambiguity_id, AmbiguityResolution resolution) {
  // An answer that has nothing to write is answered before any transaction, without
  // waiting for another program's write lock.
  if (!PRX_TRY(answerable(db, ambiguity_id, resolution))) return {};
  return db::in_transaction(db, [&]() -> Status {
    // Read again under the write lock: another program may have answered the
    // ambiguity, or undone or reset its import, while this one waited for the lock.
    const auto item = PRX_TRY(answerable(db, ambiguity_id, resolution));
    if (!item) return {};
    PRX_CHECK(take_in_unrecorded_writes(db));
    PRX_CHECK(answer(db, ambiguity_id, item->stored, item->payload ? &*item->payload : nullptr, resolution,
                     std::nullopt, now_rfc3339(), nullptr));
    return {};
  });
}

Result<std::vector<RecordedAnswer>> answers_after(db::Database& db, int64_t seq, int64_t undone_import) {
  auto stmt = PRX_TRY(
      db.prepare("SELECT id, import_id, ambiguity_type, raw_row_json, answer_kind, answer_patient_id, answer_seq, "
                 "resolved_at FROM pending_ambiguities WHERE answer_seq > ?1 AND import_id != ?2 ORDER BY "
                 "answer_seq"));
  stmt.bind_all(seq, undone_import);
  return collect_rows(stmt, [](const db::Statement& row) {
    return RecordedAnswer{row.int64(0), row.int64(1),     row.text(2),  row.text(3),
                          row.text(4),  row.opt_int64(5), row.int64(6), row.opt_text(7).value_or("")};
  });
}

Result<std::optional<int64_t>> give_answer_again(db::Database& db, int64_t ambiguity_id, const RecordedAnswer& recorded,
                                                 const std::vector<StoredPatient>& taken_out) {
  using NotGiven = std::optional<int64_t>;
  json::Value decision{{"kind", recorded.kind}};
  if (recorded.patient_id) decision["patientId"] = *recorded.patient_id;
  auto resolution = read_ambiguity_resolution(decision);
  auto stored = PRX_TRY(read_ambiguity(db, ambiguity_id));
  if (!resolution || !stored || !stored->pending) return NotGiven{};
  auto payload = payload_for(*stored, *resolution);
  if (!payload) return NotGiven{};
  // The patient the answer files for, when it names one, must still exist.
  if (!PRX_TRY(decision_patient_exists(db, *payload ? &**payload : nullptr, *resolution))) return NotGiven{};
  const StoredPatient* created_before = nullptr;
  if (std::holds_alternative<CreateNewPatient>(*resolution) && recorded.patient_id) {
    auto it = std::find_if(taken_out.begin(), taken_out.end(),
                           [&](const StoredPatient& p) { return p.id == *recorded.patient_id; });
    if (it != taken_out.end()) created_before = &*it;
  }
  // Given once already, the same answer to the same row can fail now only for a fault
  // of the database or the disk, which fails the caller.
  return answer(db, ambiguity_id, *stored, *payload ? &**payload : nullptr, *resolution, recorded.seq,
                recorded.resolved_at, created_before);
}

}  // namespace praxalo::import
