// The filing of a report row for a known patient, which the import of a file and the
// answer to a held row share. The import itself is import_pdf_report (import.h).
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace praxalo::import
