#include "import/pipeline.h"

#include "import/amounts.h"
#include "import/candidate_index.h"
#include "import/import.h"
#include "import/names.h"
#include "import/store.h"
#include "util/clock.h"

namespace praxalo::import {
namespace {

struct Counters {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t ambiguous = 0;
};

std::string fuzzy_message(const ParsedRow& row) {
  return "Le patient \"" + row.patient_raw +
         "\" ressemble à un ou plusieurs patients déjà connus, sans correspondance exacte. Confirmez de qui il "
         "s'agit.";
}

std::string conflict_message(const ParsedRow& row) {
  return "Conflit sur l'acte du " + row.date + " pour \"" + row.patient_raw + "\" (" + row.cotation +
         ") : les données déjà enregistrées diffèrent de ce nouvel import (facture ou montant). Choisissez quelle "
         "version garder.";
}

// One row: the patient first, then the amounts, then the acte.
Status import_row(db::Database& db, int64_t import_id, const ParsedRow& row, CandidateIndex& index, Counters& c) {
  const std::string key = normalize_name(row.patient_raw);
  int64_t patient_id;
  if (auto found = PRX_TRY(find_patient_by_alias(db, key))) {
    patient_id = *found;
  } else {
    auto held = PRX_TRY(index.held_candidates(row.patient_raw));
    if (held) {
      // Held for the user: the amounts are read only when the row is resolved.
      PRX_CHECK(
          insert_pending_ambiguity(db, import_id, row, std::nullopt, kFuzzyPatientMatch, *held, fuzzy_message(row)));
      ++c.ambiguous;
      return {};
    }
    patient_id = PRX_TRY(create_patient_with_alias(db, row.patient_raw, key, import_id));
    index.add_patient(patient_id, row.patient_raw, row.patient_raw);
  }

  switch (PRX_TRY(file_row_for_patient(db, import_id, patient_id, row)).as) {
    case Filed::inserted:
      ++c.inserted;
      break;
    case Filed::updated:
      ++c.updated;
      break;
    case Filed::unchanged:
      ++c.unchanged;
      break;
    case Filed::conflict:
      ++c.ambiguous;
      break;
  }
  return {};
}

// The result of the batch already stored under this file hash, or none.
Result<std::optional<ImportResult>> existing_import_result(db::Database& db, std::string_view file_hash) {
  auto stmt = PRX_TRY(
      db.prepare("SELECT id, rows_parsed, rows_inserted, rows_updated, rows_unchanged, rows_ambiguous, status FROM "
                 "import_batches WHERE file_hash = ?1"));
  stmt.bind(1, file_hash);
  if (!PRX_TRY(stmt.step())) return std::optional<ImportResult>{};
  ImportResult r;
  r.import_id = stmt.int64(0);
  r.already_imported = true;
  r.rows_parsed = stmt.int64(1);
  r.rows_inserted = stmt.int64(2);
  r.rows_updated = stmt.int64(3);
  r.rows_unchanged = stmt.int64(4);
  r.rows_ambiguous = stmt.int64(5);
  r.status = stmt.text(6);
  return std::optional<ImportResult>{std::move(r)};
}

// The warning for a billed report whose rows are largely new although a report of
// seen actes over an overlapping period was imported; none otherwise, and none when
// the check itself fails.
std::optional<std::string> billed_report_notice(db::Database& db, const FileMeta& meta, int64_t rows_parsed,
                                                int64_t rows_inserted) {
  if (meta.report_variant != "effectuees_et_facturees" || rows_parsed <= 0) return std::nullopt;
  if (static_cast<double>(rows_inserted) / static_cast<double>(rows_parsed) < 0.3) return std::nullopt;
  if (!meta.date_range_start || !meta.date_range_end) return std::nullopt;
  auto stmt = db.prepare(
      "SELECT COUNT(*) FROM import_batches WHERE report_variant = 'effectuees' AND date_range_start <= ?2 AND "
      "date_range_end >= ?1");
  if (!stmt) return std::nullopt;
  stmt->bind_all(*meta.date_range_start, *meta.date_range_end);
  auto row = stmt->step();
  if (!row || !*row || stmt->int64(0) <= 0) return std::nullopt;
  return "Ce fichier semble être un état \"facturé\", mais " + std::to_string(rows_inserted) + " de ses " +
         std::to_string(rows_parsed) +
         " lignes correspondent à des séances jamais vues auparavant, alors qu'un état \"patients vus\" couvrant une "
         "période proche a déjà été importé. Vérifiez que le bon fichier a été chargé.";
}

}  // namespace

Result<FiledRow> file_row_for_patient(db::Database& db, int64_t import_id, int64_t patient_id, const ParsedRow& row) {
  const int64_t fee = PRX_TRY(parse_amount_cents(row.honoraires));
  const int64_t retro = PRX_TRY(parse_amount_cents(row.retro));

  auto existing = PRX_TRY(find_acte(db, patient_id, row.date, row.cotation));
  if (!existing) {
    PRX_CHECK(insert_acte(db, patient_id, row, fee, retro, import_id));
    return FiledRow{Filed::inserted, std::nullopt, fee, retro};
  }
  const FiledRow seen_again{Filed::unchanged, existing, fee, retro};
  // An invoice number is only ever added, and only when the amounts agree; any
  // other difference waits for the user.
  const bool amounts_equal = fee == existing->honoraires_cents && retro == existing->retro_cents;
  if (amounts_equal) {
    if (!existing->invoice_number && !row.invoice_number) {
      PRX_CHECK(touch_acte(db, existing->id, import_id));
      return seen_again;
    }
    if (!existing->invoice_number) {
      PRX_CHECK(fill_invoice_number(db, existing->id, *row.invoice_number, import_id));
      return FiledRow{Filed::updated, existing, fee, retro};
    }
    if (row.invoice_number && *row.invoice_number == *existing->invoice_number) {
      PRX_CHECK(touch_acte(db, existing->id, import_id));
      return seen_again;
    }
  }
  PRX_CHECK(
      insert_pending_ambiguity(db, import_id, row, patient_id, kConflictingFieldUpdate, {}, conflict_message(row)));
  return FiledRow{Filed::conflict, existing, fee, retro};
}

Result<ImportResult> import_pdf_report(db::Database& db, std::vector<ParsedRow> rows, FileMeta meta) {
  // A file imported already is answered before any transaction, without waiting for
  // another program's write lock.
  if (auto existing = PRX_TRY(existing_import_result(db, meta.file_hash))) return std::move(*existing);
  return db::in_transaction(db, [&]() -> Result<ImportResult> {
    // Looked up again under the write lock: another program may have imported the same
    // file while this one waited for it.
    if (auto existing = PRX_TRY(existing_import_result(db, meta.file_hash))) return std::move(*existing);
    PRX_CHECK(take_in_unrecorded_writes(db));
    {
      auto stmt = PRX_TRY(
          db.cached("INSERT INTO import_batches (imported_at, file_name, file_hash, report_variant, practitioner, "
                    "date_range_start, date_range_end, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'in_progress')"));
      PRX_CHECK(stmt->bind_all(now_rfc3339(), meta.file_name, meta.file_hash, meta.report_variant, meta.practitioner,
                               meta.date_range_start, meta.date_range_end)
                    .run());
    }
    ImportResult result;
    result.import_id = db.last_insert_rowid();
    // Where the tables stood just before this import, for its undo to rewind to.
    PRX_CHECK(record_import_marks(db, result.import_id));
    result.rows_parsed = static_cast<int64_t>(rows.size());

    Counters c;
    CandidateIndex index(db);
    for (const ParsedRow& row : rows) PRX_CHECK(import_row(db, result.import_id, row, index, c));

    result.rows_inserted = c.inserted;
    result.rows_updated = c.updated;
    result.rows_unchanged = c.unchanged;
    result.rows_ambiguous = c.ambiguous;
    result.unexpected_new_rows_notice = billed_report_notice(db, meta, result.rows_parsed, result.rows_inserted);
    result.status = c.ambiguous > 0 ? "completed_with_resolutions" : "completed";
    PRX_CHECK(finalize_import_batch(db, result.import_id, result.rows_parsed, c.inserted, c.updated, c.unchanged,
                                    c.ambiguous, result.status));
    return result;
  });
}

}  // namespace praxalo::import
