// The import of one report file: the duplicate-file check, the rows in one
// transaction, and the warning for a billed report full of unseen actes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "import/records.h"
#include "import/store.h"
#include "util/result.h"

namespace praxalo::import {

// How a row of a known patient was filed.
enum class Filed { inserted, updated, unchanged, conflict };

struct FiledRow {
  Filed as = Filed::inserted;
  std::optional<ExistingActe> existing_acte;  // the stored acte the row met, as it was found
  int64_t fee_cents = 0, retro_cents = 0;     // the row's amounts
};

// Files a report row for a known patient under the import, as the import's table says:
// a new acte is inserted; a stored one is seen again, or given the row's invoice number
// when it has none and the amounts agree; any other difference is held as a conflict
// for the user. An invoice number is never cleared or replaced here.
Result<FiledRow> file_row_for_patient(db::Database& db, int64_t import_id, int64_t patient_id, const ParsedRow& row);

// The result of the batch already stored under this file hash, or none.
Result<std::optional<ImportResult>> existing_import_result(db::Database& db, std::string_view file_hash);

// The warning for a billed report whose rows are largely new although a report of
// seen actes over an overlapping period was imported; none otherwise, and none when
// the check itself fails.
std::optional<std::string> billed_report_notice(db::Database& db, const FileMeta& meta, int64_t rows_parsed,
                                                int64_t rows_inserted);

}  // namespace praxalo::import
