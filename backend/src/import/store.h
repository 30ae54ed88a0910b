// The shared writes and reads of patients, aliases, actes, change-log rows, pending
// ambiguities and import batches. Every operation runs inside the caller's
// transaction (none begins, commits or rolls back) and returns the first database
// error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

inline constexpr const char* kFuzzyPatientMatch = "fuzzy_patient_match";
inline constexpr const char* kConflictingFieldUpdate = "conflicting_field_update";

// What the import decisions need of a stored acte.
struct ExistingActe {
  int64_t id = 0;
  std::optional<std::string> invoice_number;
  int64_t honoraires_cents = 0;
  int64_t retro_cents = 0;
  bool operator==(const ExistingActe&) const = default;
};

// A new patient named by the raw name as received, with its first alias (confirmed).
Result<int64_t> create_patient_with_alias(db::Database& db, std::string_view raw, std::string_view key,
                                          int64_t import_id);

// Adds an alias; a patient that already has this key keeps its alias unchanged.
Status insert_patient_alias(db::Database& db, int64_t patient_id, std::string_view raw, std::string_view key,
                            int64_t import_id, int64_t confirmed);

// A patient row as stored, contact details included.
struct StoredPatient {
  int64_t id = 0;
  std::string canonical_name, normalized_name, created_at;
  std::optional<std::string> email, phone;
};

// Writes a patient row back as it was stored, under its own id.
Status reinsert_patient(db::Database& db, const StoredPatient& patient);

// Records on the batch, unless it holds them already, where the tables stand now: the
// highest id of each imported table and the place of the last answer given. The
// batch's undo rewinds to them.
Status record_import_marks(db::Database& db, int64_t import_id);

// Counts what an earlier version of the program wrote into the file, recording neither
// marks nor the places of its answers, as written before every import's marks, as the
// upgrade to import marks counted the imports and answers of the versions before it: a
// batch without marks gets the marks of now; an answer without a place gets place 0, and
// every batch's marks are raised to now. What this means for the undo is written at the
// top of history.cpp. Runs first in every transaction that writes the imported tables,
// so that it sees an earlier version's writes as soon as they are committed.
Status take_in_unrecorded_writes(db::Database& db);

// The patient of the oldest alias with this key, or none.
Result<std::optional<int64_t>> find_patient_by_alias(db::Database& db, std::string_view key);

// The acte of this patient, date and cotation (compared as text), or none.
Result<std::optional<ExistingActe>> find_acte(db::Database& db, int64_t patient_id, std::string_view acte_date,
                                              std::string_view cotation);

Status insert_acte(db::Database& db, int64_t patient_id, const ParsedRow& row, int64_t fee_cents, int64_t retro_cents,
                   int64_t import_id);

// Marks an acte as seen again by this import.
Status touch_acte(db::Database& db, int64_t acte_id, int64_t import_id);

// Gives an acte without invoice number its number, with one change-log row.
Status fill_invoice_number(db::Database& db, int64_t acte_id, std::string_view invoice_number, int64_t import_id);

// Overwrites invoice number and amounts, with one change-log row per changed field.
Status apply_new_values(db::Database& db, const ExistingActe& existing,
                        const std::optional<std::string>& new_invoice_number, int64_t fee_cents, int64_t retro_cents,
                        int64_t import_id);

// Holds a row for the user's decision, with its payload and candidate list.
Status insert_pending_ambiguity(db::Database& db, int64_t import_id, const ParsedRow& row,
                                std::optional<int64_t> patient_id, std::string_view ambiguity_type,
                                const std::vector<MatchCandidate>& candidates, std::string_view detail_message);

// The stored candidate list: one JSON array of compact objects with the keys
// "canonical_name", "patient_id" and "score", in list order.
std::string candidates_json_text(const std::vector<MatchCandidate>& candidates);

// Writes the final counters and status of an import batch.
Status finalize_import_batch(db::Database& db, int64_t import_id, int64_t rows_parsed, int64_t rows_inserted,
                             int64_t rows_updated, int64_t rows_unchanged, int64_t rows_ambiguous,
                             std::string_view status);

}  // namespace praxalo::import
