/*
 * Performs the import's database work: creating and restoring patients and their aliases, finding,
 * inserting and updating actes, holding rows for the user as pending ambiguities, and closing a
 * batch with its counts. Each statement comes from db.cached and is bound by position, and the
 * first failing step is returned at once through PRX_TRY or PRX_CHECK. Updates that change an
 * acte's invoice number or amounts also write acte_changelog rows that share the update's
 * timestamp. A batch's marks, the highest ids and answer_seq at one moment, are written once per
 * batch by record_import_marks or take_in_unrecorded_writes.
 */
#include "import/store.h"

#include "json/writer.h"
#include "util/clock.h"

namespace praxalo::import {

// Inserts a patient named by the raw text, with the key as its normalized name, and then that name
// as its first alias.
Result<int64_t> create_patient_with_alias(db::Database& db, std::string_view raw, std::string_view key,
                                          int64_t import_id) {
  {
    auto stmt =
        PRX_TRY(db.cached("INSERT INTO patients (canonical_name, normalized_name, created_at) VALUES (?1, ?2, ?3)"));
    PRX_CHECK(stmt->bind_all(raw, key, now_rfc3339()).run());
  }
  // This id must be read before insert_patient_alias runs, because that insert would change the
  // last inserted row id. The alias is stored as confirmed (1) and credited to this import.
  const int64_t patient_id = db.last_insert_rowid();
  PRX_CHECK(insert_patient_alias(db, patient_id, raw, key, import_id, 1));
  return patient_id;
}

// INSERT OR IGNORE means a row that breaks a table constraint is dropped, and the call still
// reports success.
Status insert_patient_alias(db::Database& db, int64_t patient_id, std::string_view raw, std::string_view key,
                            int64_t import_id, int64_t confirmed) {
  auto stmt = PRX_TRY(
      db.cached("INSERT OR IGNORE INTO patient_aliases (patient_id, alias_raw, alias_normalized, first_seen_at, "
                "source_import_id, confirmed_by_user) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  return stmt->bind_all(patient_id, raw, key, now_rfc3339(), import_id, confirmed).run();
}

// Writes the explicit id along with every stored column, so the patient comes back under the id it
// had.
Status reinsert_patient(db::Database& db, const StoredPatient& p) {
  auto stmt = PRX_TRY(
      db.cached("INSERT INTO patients (id, canonical_name, normalized_name, created_at, email, phone) VALUES (?1, ?2, "
                "?3, ?4, ?5, ?6)"));
  return stmt->bind_all(p.id, p.canonical_name, p.normalized_name, p.created_at, p.email, p.phone).run();
}

namespace {

// Where the tables stand now: the highest id of each imported table and the place of the
// last answer given, as the marks of an import batch.
constexpr const char* kMarksNow =
    "UPDATE import_batches SET prior_patient_id = (SELECT ifnull(max(id), 0) FROM patients), prior_alias_id = "
    "(SELECT ifnull(max(id), 0) FROM patient_aliases), prior_acte_id = (SELECT ifnull(max(id), 0) FROM actes), "
    "prior_change_id = (SELECT ifnull(max(id), 0) FROM acte_changelog), prior_ambiguity_id = (SELECT ifnull(max(id), "
    "0) FROM pending_ambiguities), prior_answer_seq = (SELECT ifnull(max(answer_seq), 0) FROM pending_ambiguities)";

// One change-log row, unless old and new are the same (both absent or equal).
Status insert_changelog_entry(db::Database& db, int64_t acte_id, int64_t import_id, std::string_view time_text,
                              std::string_view field, const std::optional<std::string>& old_value,
                              const std::optional<std::string>& new_value) {
  // Equal optionals include two empty ones, so no row is written when an absent value stays
  // absent, or when the amount text "1500" is met again.
  if (old_value == new_value) return {};
  auto stmt = PRX_TRY(
      db.cached("INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6)"));
  return stmt->bind_all(acte_id, import_id, field, old_value, new_value, time_text).run();
}

// The stored form of each candidate, in list order: a compact JSON object text.
std::vector<std::string> candidates_to_json(const std::vector<MatchCandidate>& candidates) {
  // Keys are written in ascending order (canonical_name, patient_id, score) and in snake_case,
  // unlike the page's writer.
  std::vector<std::string> objects;
  objects.reserve(candidates.size());
  for (const auto& c : candidates) {
    json::Writer w;
    w.begin_object()
        .field("canonical_name", c.canonical_name)
        .field("patient_id", c.patient_id)
        .field("score", c.score)
        .end_object();
    objects.push_back(w.take());
  }
  return objects;
}

}  // namespace

// The marks are written only once: `prior_patient_id IS NULL` serves as the flag for all six
// columns, so a second call on a marked batch changes nothing.
Status record_import_marks(db::Database& db, int64_t import_id) {
  auto stmt = PRX_TRY(db.cached(std::string(kMarksNow) + " WHERE id = ?1 AND prior_patient_id IS NULL"));
  return stmt->bind_all(import_id).run();
}

// If any resolved ambiguity lacks an answer_seq, every batch is first re-marked at the current
// table ends, and only then are those answers given answer_seq 0. The marks are therefore taken
// with those answers already in place.
Status take_in_unrecorded_writes(db::Database& db) {
  bool unrecorded_answers = false;
  {
    auto stmt = PRX_TRY(
        db.cached("SELECT 1 FROM pending_ambiguities WHERE answer_seq IS NULL AND status = 'resolved' LIMIT 1"));
    unrecorded_answers = PRX_TRY(stmt->step());
  }
  if (unrecorded_answers) {
    PRX_CHECK(db.exec(kMarksNow));
    PRX_CHECK(
        db.exec("UPDATE pending_ambiguities SET answer_seq = 0 WHERE answer_seq IS NULL AND status = 'resolved'"));
  }
  // After the branch above runs, this statement finds no batch: kMarksNow has no WHERE there, and
  // ifnull leaves every prior_patient_id at 0 or more. This step therefore only marks batches when
  // no unrecorded answer was found.
  auto stmt = PRX_TRY(db.cached(std::string(kMarksNow) + " WHERE prior_patient_id IS NULL"));
  return stmt->run();
}

Result<std::optional<int64_t>> find_patient_by_alias(db::Database& db, std::string_view key) {
  // Several patients may share a key; the oldest alias decides, so the answer is stable.
  auto stmt =
      PRX_TRY(db.cached("SELECT patient_id FROM patient_aliases WHERE alias_normalized = ?1 ORDER BY id LIMIT 1"));
  stmt->bind(1, key);
  // No alias with this key gives an empty result, not an error.
  if (!PRX_TRY(stmt->step())) return std::optional<int64_t>{};
  return std::optional<int64_t>{stmt->int64(0)};
}

Result<std::optional<ExistingActe>> find_acte(db::Database& db, int64_t patient_id, std::string_view acte_date,
                                              std::string_view cotation) {
  // Only the first row the query yields is read, and no match gives an empty result. The columns
  // are selected in ExistingActe's field order, which the positional construction below depends
  // on.
  auto stmt =
      PRX_TRY(db.cached("SELECT id, invoice_number, honoraires_cents, retro_cents FROM actes WHERE patient_id = ?1 AND "
                        "acte_date = ?2 AND cotation = ?3"));
  stmt->bind_all(patient_id, acte_date, cotation);
  if (!PRX_TRY(stmt->step())) return std::optional<ExistingActe>{};
  return std::optional<ExistingActe>{ExistingActe{stmt->int64(0), stmt->opt_text(1), stmt->int64(2), stmt->int64(3)}};
}

Status insert_acte(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t fee_cents, int64_t retro_cents,
                   int64_t import_id) {
  // ?9 fills both import columns and ?10 both timestamps, so a new acte starts with first_seen
  // equal to last_updated and created_at equal to updated_at. The amounts come in cents from the
  // caller, and the row's honoraires and retro text is not stored.
  auto stmt =
      PRX_TRY(db.cached("INSERT INTO actes (patient_id, acte_date, cotation, ordonnance_owner, invoice_number, "
                        "honoraires_cents, retro_cents, trt_number, first_seen_import_id, last_updated_import_id, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?10)"));
  return stmt
      ->bind_all(patient_id, row.date, row.cotation, row.ordonnance_owner, row.invoice_number, fee_cents, retro_cents,
                 row.trt_number, import_id, now_rfc3339())
      .run();
}

// Marks an acte as met again by this import without changing its values or writing a change-log
// row.
Status touch_acte(db::Database& db, int64_t acte_id, int64_t import_id) {
  auto stmt = PRX_TRY(db.cached("UPDATE actes SET last_updated_import_id = ?1, updated_at = ?2 WHERE id = ?3"));
  return stmt->bind_all(import_id, now_rfc3339(), acte_id).run();
}

// The change-log row records the old value as NULL without reading the stored one; the pipeline's
// contract uses this only for an acte that has no invoice number. Both writes share one timestamp.
Status fill_invoice_number(db::Database& db, int64_t acte_id, std::string_view invoice_number, int64_t import_id) {
  const std::string now = now_rfc3339();
  {
    auto stmt = PRX_TRY(
        db.cached("UPDATE actes SET invoice_number = ?1, last_updated_import_id = ?2, updated_at = ?3 WHERE id = ?4"));
    PRX_CHECK(stmt->bind_all(invoice_number, import_id, now, acte_id).run());
  }
  auto stmt = PRX_TRY(
      db.cached("INSERT INTO acte_changelog (acte_id, import_id, field, old_value, new_value, changed_at) VALUES "
                "(?1, ?2, 'invoice_number', ?3, ?4, ?5)"));
  return stmt->bind_all(acte_id, import_id, nullptr, invoice_number, now).run();
}

// Overwrites the invoice number and both amounts in one update, then logs each of the three fields
// only if it changed. Amounts are compared as decimal text, so 1500 against 1500 logs nothing,
// while 1500 against 1800 logs old "1500" and new "1800".
Status apply_new_values(db::Database& db, const ExistingActe& existing,
                        const std::optional<std::string>& new_invoice_number, int64_t fee_cents, int64_t retro_cents,
                        int64_t import_id) {
  const std::string now = now_rfc3339();
  {
    auto stmt =
        PRX_TRY(db.cached("UPDATE actes SET invoice_number = ?1, honoraires_cents = ?2, retro_cents = ?3, "
                          "last_updated_import_id = ?4, updated_at = ?5 WHERE id = ?6"));
    PRX_CHECK(stmt->bind_all(new_invoice_number, fee_cents, retro_cents, import_id, now, existing.id).run());
  }
  PRX_CHECK(insert_changelog_entry(db, existing.id, import_id, now, "invoice_number", existing.invoice_number,
                                   new_invoice_number));
  PRX_CHECK(insert_changelog_entry(db, existing.id, import_id, now, "honoraires_cents",
                                   std::to_string(existing.honoraires_cents), std::to_string(fee_cents)));
  return insert_changelog_entry(db, existing.id, import_id, now, "retro_cents", std::to_string(existing.retro_cents),
                                std::to_string(retro_cents));
}

// Returns a JSON array of candidates_to_json's objects in list order; an empty list gives an empty
// array.
std::string candidates_json_text(const std::vector<MatchCandidate>& candidates) {
  json::Writer w;
  w.begin_array();
  for (const auto& object : candidates_to_json(candidates)) w.raw(object);
  w.end_array();
  return w.take();
}

// The row and the optional patient go in as write_ambiguity_payload's text, and the
// candidate_patient_ids column gets the full candidate objects. Every held row starts with status
// 'pending'.
Status insert_pending_ambiguity(db::Database& db, int64_t import_id, const ParsedRow& row,
                                std::optional<int64_t> patient_id, std::string_view ambiguity_type,
                                const std::vector<MatchCandidate>& candidates, std::string_view detail_message) {
  const std::string payload = write_ambiguity_payload(AmbiguityPayload{row, patient_id});
  const std::string candidate_list = candidates_json_text(candidates);
  auto stmt = PRX_TRY(
      db.cached("INSERT INTO pending_ambiguities (import_id, raw_row_json, ambiguity_type, candidate_patient_ids, "
                "detail_message, status) VALUES (?1, ?2, ?3, ?4, ?5, 'pending')"));
  return stmt->bind_all(import_id, payload, ambiguity_type, candidate_list, detail_message).run();
}

// Writes the final counts and status of the batch as given; nothing checks that the counts add up
// to rows_parsed.
Status finalize_import_batch(db::Database& db, int64_t import_id, int64_t rows_parsed, int64_t rows_inserted,
                             int64_t rows_updated, int64_t rows_unchanged, int64_t rows_ambiguous,
                             std::string_view status) {
  auto stmt = PRX_TRY(
      db.cached("UPDATE import_batches SET rows_parsed = ?1, rows_inserted = ?2, rows_updated = ?3, rows_unchanged "
                "= ?4, rows_ambiguous = ?5, status = ?6 WHERE id = ?7"));
  return stmt->bind_all(rows_parsed, rows_inserted, rows_updated, rows_unchanged, rows_ambiguous, status, import_id)
      .run();
}

}  // namespace praxalo::import
