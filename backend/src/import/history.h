// The import history, the undo of the newest import and the reset of every imported
// table. The undo finds what an import wrote through the batch id that every row it
// (or a resolution of one of its ambiguities) wrote carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

// The single-statement reads and the deletion the undo is built from.
Result<int64_t> first_seen_import_of_acte(db::Database& db, int64_t acte_id);
// The import of the acte's newest change-log row (in the order they were written)
// that is not `import_id`, if any.
Result<std::optional<int64_t>> previous_import_of_acte(db::Database& db, int64_t acte_id, int64_t import_id);
Result<int64_t> count_patient_aliases(db::Database& db, int64_t patient_id);
Result<int64_t> count_patient_actes(db::Database& db, int64_t patient_id);
Status delete_patient(db::Database& db, int64_t patient_id);

// Row readers.
ImportHistoryEntry read_import_history_row(const db::Statement& row);
int64_t read_id_row(const db::Statement& row);
struct ChangelogRow {
  int64_t id = 0;
  int64_t import_id = 0;
  std::string field;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};
ChangelogRow read_changelog_row(const db::Statement& row);

// A stored amount read back: an optional sign, then ASCII digits only, within the
// signed 64-bit range; anything else is no value.
std::optional<int64_t> parse_stored_cents(std::string_view text);

}  // namespace praxalo::import
