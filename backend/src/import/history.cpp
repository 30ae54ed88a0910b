// Import history, undo of the newest import and reset.
//
// The undo works as a stack: each call takes the newest remaining batch N back out, and
// leaves the tables as they would be had N never been imported, with the answers given
// since to the rows of older imports given again in their order. Every undo runs the
// same five passes in one transaction, then deletes N's batch row. Deletions go
// children first, so that the enforced foreign keys hold after every statement.
//
// The marks of a batch are where the tables stood just before it: the highest id of
// each imported table and the place of the last answer given. This program records them
// when it imports a file; an earlier version of the program recorded neither marks nor
// the places of its answers.
//
// 1. Take-in of unrecorded writes (take_in_unrecorded_writes, run first by every import
//    and answer as well). Before: the file may hold an earlier version's batches
//    without marks and answers without a place. After: every batch has marks and every
//    answer a place. A batch without marks got the marks of now; an answer without a
//    place got place 0 (never taken back, never given again) and raised every batch's
//    marks to now, so that no rewind goes over what it filed. Serves what an earlier
//    version wrote; with nothing of it, the pass changes nothing.
// 2. Rewind to N's marks (rewind). Before: since only answers can come after the newest
//    import, every row above the marks was written by N or by an answer given after
//    them. After: every table stands where it stood at the marks: the change-log rows
//    above them undone newest first and deleted, the rows above them deleted (the
//    patients deleted are kept for pass 5), the answers placed after them pending
//    again. Serves every batch. For a batch whose marks this program recorded and
//    never raised, it takes out everything N wrote but the last writer of older actes.
// 3. Attribution pass (take_back_attributed): what still carries N's id below the marks
//    is taken out by that id. For a batch of exact marks, this is only the last writer:
//    seeing an acte again changes its last_updated_import_id without a change-log row,
//    and the rewind restores only what the change log holds, so this pass sets the
//    last writer of each acte still last written by N back to the import of the acte's
//    newest remaining change, or else to the import that first saw it. For a batch whose
//    marks the take-in gave or raised (imported by an earlier version, or followed by an
//    earlier version's answer), every row N wrote lies below the marks, and this pass
//    takes out N's ambiguities, the actes it created, its changes (spliced out of each
//    field's change log), its aliases and the patients left with neither alias nor
//    acte. After: no row but N's batch row carries N's id.
// 4. Answers given again after the attribution (give_again_what_went), run only when
//    pass 3 took out an acte or a patient, so only for a batch of the second kind.
//    Before: an answer placed before the marks may have filed its row onto an acte or
//    for a patient that went with N. After: each such answer was made pending and given
//    again, in the order of answers; one that cannot be given any more stays pending.
// 5. Replay (replay_answers) of the answers placed after N's marks to older imports'
//    items, read before pass 2. Before: they are pending again. After: each was given
//    again in its order, with its first place and time, to the same item, or to the
//    item that arose again as the same one; one that cannot be given any more stays
//    pending. A patient taken out that an answer first created comes back under its
//    id, and is not counted as removed. Serves every batch.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/ambiguities.h"
#include "import/import.h"
#include "import/query_rows.h"
#include "import/store.h"

namespace praxalo::import {
namespace {

// Runs a statement with the parameters given, ignoring any rows.
template <class... Params>
Status run_with(db::Database& db, std::string_view sql, const Params&... params) {
  auto stmt = PRX_TRY(db.cached(sql));
  stmt->bind_all(params...);
  return stmt->run();
}

// The id in column 0 of a row.
int64_t read_id_row(const db::Statement& row) { return row.int64(0); }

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

// The single-statement reads and the deletion the undo is built from.
Result<int64_t> first_seen_import_of_acte(db::Database& db, int64_t acte_id) {
  return single_int(db, "SELECT first_seen_import_id FROM actes WHERE id = ?1", acte_id);
}

// The import of the acte's newest change-log row (in the order they were written)
// that is not `import_id`, if any.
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

// A change-log row as stored.
struct ChangelogRow {
  int64_t id = 0;
  int64_t import_id = 0;
  std::string field;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

ChangelogRow read_changelog_row(const db::Statement& row) {
  return ChangelogRow{row.int64(0), row.int64(1), row.text(2), row.opt_text(3), row.opt_text(4)};
}

// A stored amount read back: an optional sign, then ASCII digits only, within the
// signed 64-bit range; anything else is no value.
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

// Takes the changes of `import_id` out of the acte's history and sets the acte's last
// writer back (pass 3). The change log of each field is a chain
// in the order written (by id, never by time text): a change of the import that a later
// change of another import (an answer given afterwards) follows is spliced out, the
// later change now starting from the value the import found; where the import's change
// is the latest, the field gets back the value the import found. A change that the
// splice turns into no change is dropped.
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

// Where the tables stood just before an import began: the highest id of each, and the
// place of the last answer given by then.
struct Marks {
  int64_t patient = 0, alias = 0, acte = 0, change = 0, ambiguity = 0, answer = 0;
};

// Pass 2: brings the imported tables back to the marks. The patients deleted are
// returned, for the answers of pass 5 to bring back as they were.
Result<std::vector<StoredPatient>> rewind(db::Database& db, const Marks& m) {
  {
    auto read = PRX_TRY(db.cached(
        "SELECT acte_id, field, old_value FROM acte_changelog WHERE id > ?1 AND acte_id <= ?2 ORDER BY id DESC"));
    read->bind_all(m.change, m.acte);
    struct Change {
      int64_t acte_id;
      std::string field;
      std::optional<std::string> old_value;
    };
    auto changes = PRX_TRY(collect_rows(*read, [](const db::Statement& row) {
      return Change{row.int64(0), row.text(1), row.opt_text(2)};
    }));
    for (const auto& c : changes) PRX_CHECK(restore_field(db, c.acte_id, c.field, c.old_value));
  }
  PRX_CHECK(run_with(db, "DELETE FROM acte_changelog WHERE id > ?1", m.change));
  PRX_CHECK(run_with(db, "DELETE FROM pending_ambiguities WHERE id > ?1", m.ambiguity));
  PRX_CHECK(run_with(db,
                     "UPDATE pending_ambiguities SET status = 'pending', resolved_at = NULL, answer_kind = NULL, "
                     "answer_patient_id = NULL, answer_seq = NULL WHERE answer_seq > ?1",
                     m.answer));
  PRX_CHECK(run_with(db, "DELETE FROM actes WHERE id > ?1", m.acte));
  PRX_CHECK(run_with(db, "DELETE FROM patient_aliases WHERE id > ?1", m.alias));
  auto read = PRX_TRY(db.cached(
      "SELECT id, canonical_name, normalized_name, created_at, email, phone FROM patients WHERE id > ?1 ORDER BY id"));
  read->bind(1, m.patient);
  auto patients = PRX_TRY(collect_rows(*read, [](const db::Statement& row) {
    return StoredPatient{row.int64(0), row.text(1), row.text(2), row.text(3), row.opt_text(4), row.opt_text(5)};
  }));
  PRX_CHECK(run_with(db, "DELETE FROM patients WHERE id > ?1", m.patient));
  return patients;
}

// What the undo took out by the import id the rows carry.
struct Attributed {
  int64_t actes = 0;              // actes deleted
  std::vector<int64_t> patients;  // patients deleted
};

// Pass 3: takes out what still carries the import's id below the marks.
Result<Attributed> take_back_attributed(db::Database& db, int64_t batch) {
  Attributed taken;
  PRX_CHECK(run_with(db, "DELETE FROM pending_ambiguities WHERE import_id = ?1", batch));
  auto created = PRX_TRY(read_ids(db, "SELECT id FROM actes WHERE first_seen_import_id = ?1", batch));
  for (int64_t acte : created) {
    PRX_CHECK(run_with(db, "DELETE FROM acte_changelog WHERE acte_id = ?1", acte));
    PRX_CHECK(run_with(db, "DELETE FROM actes WHERE id = ?1", acte));
  }
  taken.actes = static_cast<int64_t>(created.size());
  auto written = PRX_TRY(read_ids(db,
                                  "SELECT id FROM actes WHERE last_updated_import_id = ?1 UNION SELECT acte_id FROM "
                                  "acte_changelog WHERE import_id = ?1 ORDER BY 1",
                                  batch));
  for (int64_t acte : written) PRX_CHECK(restore_acte(db, acte, batch));

  auto patients =
      PRX_TRY(read_ids(db, "SELECT DISTINCT patient_id FROM patient_aliases WHERE source_import_id = ?1", batch));
  PRX_CHECK(run_with(db, "DELETE FROM patient_aliases WHERE source_import_id = ?1", batch));
  for (int64_t patient : patients) {
    if (PRX_TRY(count_patient_aliases(db, patient)) == 0 && PRX_TRY(count_patient_actes(db, patient)) == 0) {
      PRX_CHECK(delete_patient(db, patient));
      taken.patients.push_back(patient);
    }
  }
  return taken;
}

// The patient a recorded answer filed its row for, and the row, when it filed one.
std::optional<std::pair<int64_t, ParsedRow>> filing_of(const RecordedAnswer& recorded) {
  auto payload = read_ambiguity_payload(recorded.raw_row_json);
  if (!payload) return std::nullopt;
  std::optional<int64_t> patient;
  if (recorded.kind == "useExistingPatient" || recorded.kind == "createNewPatient") patient = recorded.patient_id;
  if (recorded.kind == "useNewValue") patient = payload->patient_id;
  if (!patient) return std::nullopt;
  return std::pair<int64_t, ParsedRow>{*patient, std::move(payload->row)};
}

// Pass 4: an answer placed before the marks whose session went with pass 3 (it was
// filed onto an acte of the import, or for one of its patients) is given again, in the
// order of answers, as if the import had never come. The patients pass 3 deleted that
// such an answer makes again are returned.
Result<std::set<int64_t>> give_again_what_went(db::Database& db, int64_t batch, const Attributed& taken) {
  std::set<int64_t> made_again;
  for (const auto& recorded : PRX_TRY(answers_after(db, 0, batch))) {
    auto filing = filing_of(recorded);
    if (!filing) continue;
    const auto& [patient, row] = *filing;
    bool patient_exists = false;
    {
      auto stmt = PRX_TRY(db.cached("SELECT 1 FROM patients WHERE id = ?1"));
      stmt->bind(1, patient);
      patient_exists = PRX_TRY(stmt->step());
    }
    if (patient_exists && PRX_TRY(find_acte(db, patient, row.date, row.cotation))) continue;
    PRX_CHECK(run_with(db,
                       "UPDATE pending_ambiguities SET status = 'pending', resolved_at = NULL, answer_kind = NULL, "
                       "answer_patient_id = NULL, answer_seq = NULL WHERE id = ?1",
                       recorded.ambiguity_id));
    auto filed_for = PRX_TRY(give_answer_again(db, recorded.ambiguity_id, recorded, {}));
    const bool deleted = std::find(taken.patients.begin(), taken.patients.end(), patient) != taken.patients.end();
    if (filed_for && deleted) made_again.insert(patient);
  }
  return made_again;
}

// The patients taken out that answers given again filed under another id than the first
// time: the first id, and the one it has now.
using RemadePatients = std::map<int64_t, int64_t>;

// The pending ambiguity an answer is given to again: the same one when it was there
// before the undone import, else one that arose again since the rewind as the same
// item: same import and type, and the same row, held for the same patient as far as the
// answers given again tell (a patient made again under another id is that patient).
Result<std::optional<int64_t>> ambiguity_to_answer_again(db::Database& db, const RecordedAnswer& recorded,
                                                         const Marks& m, const RemadePatients& remade) {
  if (recorded.ambiguity_id <= m.ambiguity) return std::optional<int64_t>{recorded.ambiguity_id};
  auto wanted = read_ambiguity_payload(recorded.raw_row_json);
  if (wanted && wanted->patient_id) {
    if (auto it = remade.find(*wanted->patient_id); it != remade.end()) wanted->patient_id = it->second;
  }
  auto stmt =
      PRX_TRY(db.cached("SELECT id, raw_row_json FROM pending_ambiguities WHERE id > ?1 AND status = 'pending' AND "
                        "import_id = ?2 AND ambiguity_type = ?3 ORDER BY id"));
  stmt->bind_all(m.ambiguity, recorded.import_id, recorded.type);
  while (PRX_TRY(stmt->step())) {
    const std::string_view text = stmt->text_view(1);
    bool same = text == recorded.raw_row_json;
    if (wanted) {
      auto found = read_ambiguity_payload(text);
      same = found && *found == *wanted;
    }
    if (same) return std::optional<int64_t>{stmt->int64(0)};
  }
  return std::optional<int64_t>{};
}

// Pass 5: gives again, in their order, the answers placed after the marks, which the
// rewind took back; the patients the rewind took out (by their first id) that they
// make again, under that id or another, and which are therefore not removed.
Result<std::set<int64_t>> replay_answers(db::Database& db, const std::vector<RecordedAnswer>& answers, const Marks& m,
                                         const std::vector<StoredPatient>& taken_out) {
  RemadePatients remade;
  std::set<int64_t> made_again;
  for (const auto& recorded : answers) {
    auto target = PRX_TRY(ambiguity_to_answer_again(db, recorded, m, remade));
    if (!target) continue;
    auto filed_for = PRX_TRY(give_answer_again(db, *target, recorded, taken_out));
    if (!filed_for || !recorded.patient_id) continue;
    if (*recorded.patient_id <= m.patient) continue;  // a patient from before the import stays itself
    if (*filed_for != *recorded.patient_id) remade[*recorded.patient_id] = *filed_for;
    if (*filed_for > m.patient) made_again.insert(*recorded.patient_id);
  }
  return made_again;
}

// The undo of the newest import: the five passes written at the top of this file.
Result<UndoResult> undo_newest(db::Database& db) {
  UndoResult result;
  int64_t batch = 0;
  Marks m;
  PRX_CHECK(take_in_unrecorded_writes(db));  // pass 1
  {
    auto stmt = PRX_TRY(db.prepare("SELECT id, file_name FROM import_batches ORDER BY id DESC LIMIT 1"));
    if (!PRX_TRY(stmt.step())) return fail("Aucun import à annuler.");
    batch = stmt.int64(0);
    result.file_name = stmt.text(1);
  }
  {
    auto stmt = PRX_TRY(
        db.prepare("SELECT prior_patient_id, prior_alias_id, prior_acte_id, prior_change_id, prior_ambiguity_id, "
                   "prior_answer_seq FROM import_batches WHERE id = ?1"));
    stmt.bind(1, batch);
    if (!PRX_TRY(stmt.step())) return fail(db::kNoRows);
    m = Marks{stmt.int64(0), stmt.int64(1), stmt.int64(2), stmt.int64(3), stmt.int64(4), stmt.int64(5)};
  }
  result.rows_deleted = PRX_TRY(single_int(db, "SELECT COUNT(*) FROM actes WHERE first_seen_import_id = ?1", batch));
  result.rows_reverted = PRX_TRY(single_int(db,
                                            "SELECT COUNT(*) FROM actes WHERE first_seen_import_id != ?1 AND "
                                            "(last_updated_import_id = ?1 OR id IN (SELECT acte_id FROM "
                                            "acte_changelog WHERE import_id = ?1))",
                                            batch));

  const auto answers = PRX_TRY(answers_after(db, m.answer, batch));  // for pass 5
  const auto taken_out = PRX_TRY(rewind(db, m));
  const Attributed attributed = PRX_TRY(take_back_attributed(db, batch));
  std::set<int64_t> attributed_made_again;
  if (attributed.actes > 0 || !attributed.patients.empty()) {
    attributed_made_again = PRX_TRY(give_again_what_went(db, batch, attributed));
  }

  const auto made_again = PRX_TRY(replay_answers(db, answers, m, taken_out));
  const auto kept = std::count_if(taken_out.begin(), taken_out.end(),
                                  [&](const StoredPatient& p) { return made_again.count(p.id) != 0; });
  result.patients_removed = static_cast<int64_t>(taken_out.size()) - kept +
                            static_cast<int64_t>(attributed.patients.size() - attributed_made_again.size());

  PRX_CHECK(run_with(db, "DELETE FROM import_batches WHERE id = ?1", batch));
  return result;
}

}  // namespace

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
