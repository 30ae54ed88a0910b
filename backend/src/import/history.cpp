// Import history, undo of the newest import and reset. The undo works as a stack:
// each call takes the newest remaining batch back out, deleting what it created and
// restoring, from its change-log rows, what it changed. Deletions go children first
// so that the enforced foreign keys hold after every statement.
#include "import/history.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "import/import.h"
#include "import/query_rows.h"

namespace praxalo::import {
namespace {

// Runs a statement with the parameters given, ignoring any rows.
template <class... Params>
Status run_with(db::Database& db, std::string_view sql, const Params&... params) {
  auto stmt = PRX_TRY(db.cached(sql));
  stmt->bind_all(params...);
  return stmt->run();
}

// Every id (column 0) the statement returns, in order, read before anything changes.
Result<std::vector<int64_t>> read_ids(db::Database& db, std::string_view sql, int64_t param) {
  auto stmt = PRX_TRY(db.cached(sql));
  stmt->bind(1, param);
  return collect_rows(*stmt, read_id_row);
}

Result<int64_t> single_int(db::Database& db, std::string_view sql, int64_t id) {
  auto stmt = PRX_TRY(db.cached(sql));
  stmt->bind(1, id);
  if (!PRX_TRY(stmt->step())) return fail(db::kNoRows);
  return stmt->int64(0);
}

// Sets one field of an acte back to a value from its change log. An old amount that
// is absent or not an integer binds NULL, which the column refuses.
Status restore_field(db::Database& db, int64_t acte_id, const std::string& field,
                     const std::optional<std::string>& value) {
  if (field == "honoraires_cents" || field == "retro_cents") {
    std::optional<int64_t> cents = value ? parse_stored_cents(*value) : std::nullopt;
    return run_with(db,
                    field == "honoraires_cents" ? "UPDATE actes SET honoraires_cents = ?1 WHERE id = ?2"
                                                : "UPDATE actes SET retro_cents = ?1 WHERE id = ?2",
                    cents, acte_id);
  }
  if (field == "invoice_number") {
    return run_with(db, "UPDATE actes SET invoice_number = ?1 WHERE id = ?2", value, acte_id);
  }
  return {};
}

// Takes the changes of `import_id` out of the acte's history. The change log of each
// field is a chain in the order written (by id, never by time text): a change of the
// import that a later change of another import (an answer given afterwards) follows
// is spliced out, the later change now starting from the value the import found;
// where the import's change is the latest, the field gets back the value the import
// found. A change that the splice turns into no change is dropped.
Status restore_acte(db::Database& db, int64_t acte_id, int64_t import_id) {
  auto read = PRX_TRY(db.cached(
      "SELECT id, import_id, field, old_value, new_value FROM acte_changelog WHERE acte_id = ?1 ORDER BY id"));
  read->bind(1, acte_id);
  const auto changes = PRX_TRY(collect_rows(*read, read_changelog_row));
  // Per field, the value found by the first of a run of the import's changes.
  std::vector<std::pair<std::string, std::optional<std::string>>> found;
  auto run_of = [&](const std::string& field) {
    return std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.first == field; });
  };
  for (const auto& change : changes) {
    auto run = run_of(change.field);
    if (change.import_id == import_id) {
      if (run == found.end()) found.emplace_back(change.field, change.old_value);
      continue;
    }
    if (run == found.end()) continue;
    if (run->second == change.new_value) {
      PRX_CHECK(run_with(db, "DELETE FROM acte_changelog WHERE id = ?1", change.id));
    } else {
      PRX_CHECK(run_with(db, "UPDATE acte_changelog SET old_value = ?1 WHERE id = ?2", run->second, change.id));
    }
    found.erase(run);
  }
  for (const auto& [field, value] : found) PRX_CHECK(restore_field(db, acte_id, field, value));

  auto previous = PRX_TRY(previous_import_of_acte(db, acte_id, import_id));
  int64_t last_writer = previous ? *previous : PRX_TRY(first_seen_import_of_acte(db, acte_id));
  PRX_CHECK(run_with(db, "UPDATE actes SET last_updated_import_id = ?1 WHERE id = ?2 AND last_updated_import_id = ?3",
                     last_writer, acte_id, import_id));
  return run_with(db, "DELETE FROM acte_changelog WHERE acte_id = ?1 AND import_id = ?2", acte_id, import_id);
}

Result<UndoResult> undo_newest(db::Database& db) {
  UndoResult result;
  int64_t batch = 0;
  {
    auto stmt = PRX_TRY(db.prepare("SELECT id, file_name FROM import_batches ORDER BY id DESC LIMIT 1"));
    if (!PRX_TRY(stmt.step())) return fail("Aucun import à annuler.");
    batch = stmt.int64(0);
    result.file_name = stmt.text(1);
  }

  PRX_CHECK(run_with(db, "DELETE FROM pending_ambiguities WHERE import_id = ?1", batch));

  auto created = PRX_TRY(read_ids(db, "SELECT id FROM actes WHERE first_seen_import_id = ?1", batch));
  for (int64_t acte : created) {
    PRX_CHECK(run_with(db, "DELETE FROM acte_changelog WHERE acte_id = ?1", acte));
    PRX_CHECK(run_with(db, "DELETE FROM actes WHERE id = ?1", acte));
  }
  result.rows_deleted = static_cast<int64_t>(created.size());

  // Every acte the import wrote and did not create: those it wrote last, and those it
  // changed before an answer of an older import wrote them again.
  auto written =
      PRX_TRY(read_ids(db,
                       "SELECT id FROM actes WHERE first_seen_import_id != ?1 AND (last_updated_import_id "
                       "= ?1 OR id IN (SELECT acte_id FROM acte_changelog WHERE import_id = ?1)) ORDER BY id",
                       batch));
  for (int64_t acte : written) PRX_CHECK(restore_acte(db, acte, batch));
  result.rows_reverted = static_cast<int64_t>(written.size());

  auto patients =
      PRX_TRY(read_ids(db, "SELECT DISTINCT patient_id FROM patient_aliases WHERE source_import_id = ?1", batch));
  PRX_CHECK(run_with(db, "DELETE FROM patient_aliases WHERE source_import_id = ?1", batch));
  for (int64_t patient : patients) {
    if (PRX_TRY(count_patient_aliases(db, patient)) == 0 && PRX_TRY(count_patient_actes(db, patient)) == 0) {
      PRX_CHECK(delete_patient(db, patient));
      ++result.patients_removed;
    }
  }

  PRX_CHECK(run_with(db, "DELETE FROM import_batches WHERE id = ?1", batch));
  return result;
}

}  // namespace

Result<int64_t> first_seen_import_of_acte(db::Database& db, int64_t acte_id) {
  return single_int(db, "SELECT first_seen_import_id FROM actes WHERE id = ?1", acte_id);
}

Result<std::optional<int64_t>> previous_import_of_acte(db::Database& db, int64_t acte_id, int64_t import_id) {
  auto stmt = PRX_TRY(db.cached(
      "SELECT import_id FROM acte_changelog WHERE acte_id = ?1 AND import_id != ?2 ORDER BY id DESC LIMIT 1"));
  stmt->bind_all(acte_id, import_id);
  if (!PRX_TRY(stmt->step())) return std::optional<int64_t>{};
  return std::optional<int64_t>{read_id_row(*stmt)};
}

Result<int64_t> count_patient_aliases(db::Database& db, int64_t patient_id) {
  return single_int(db, "SELECT COUNT(*) FROM patient_aliases WHERE patient_id = ?1", patient_id);
}

Result<int64_t> count_patient_actes(db::Database& db, int64_t patient_id) {
  return single_int(db, "SELECT COUNT(*) FROM actes WHERE patient_id = ?1", patient_id);
}

Status delete_patient(db::Database& db, int64_t patient_id) {
  return run_with(db, "DELETE FROM patients WHERE id = ?1", patient_id);
}

ImportHistoryEntry read_import_history_row(const db::Statement& row) {
  return ImportHistoryEntry{
      .id = row.int64(0),
      .imported_at = row.text(1),
      .file_name = row.text(2),
      .report_variant = row.text(3),
      .rows_parsed = row.int64(4),
      .rows_inserted = row.int64(5),
      .rows_updated = row.int64(6),
      .rows_unchanged = row.int64(7),
      .rows_ambiguous = row.int64(8),
      .status = row.text(9),
  };
}

int64_t read_id_row(const db::Statement& row) { return row.int64(0); }

ChangelogRow read_changelog_row(const db::Statement& row) {
  return ChangelogRow{row.int64(0), row.int64(1), row.text(2), row.opt_text(3), row.opt_text(4)};
}

std::optional<int64_t> parse_stored_cents(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value stays in range.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Result<std::vector<ImportHistoryEntry>> get_import_history(db::Database& db) {
  auto stmt =
      PRX_TRY(db.prepare("SELECT id, imported_at, file_name, report_variant, rows_parsed, rows_inserted, rows_updated, "
                         "rows_unchanged, rows_ambiguous, status FROM import_batches ORDER BY id DESC"));
  return collect_rows(stmt, read_import_history_row);
}

Result<UndoResult> undo_last_import(db::Database& db) {
  return db::in_transaction(db, [&] { return undo_newest(db); });
}

Status reset_database(db::Database& db) {
  return db::in_transaction(db, [&]() -> Status {
    return db.exec(
        "DELETE FROM pending_ambiguities; DELETE FROM acte_changelog; DELETE FROM actes; "
        "DELETE FROM patient_aliases; DELETE FROM patients; DELETE FROM import_batches;");
  });
}

}  // namespace praxalo::import
