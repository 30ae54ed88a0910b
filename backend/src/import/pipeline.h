// The import of one report file: the duplicate-file check, the rows in one
// transaction, and the warning for a billed report full of unseen actes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

// The result of the batch already stored under this file hash, or none.
Result<std::optional<ImportResult>> existing_import_result(db::Database& db, std::string_view file_hash);

// The warning for a billed report whose rows are largely new although a report of
// seen actes over an overlapping period was imported; none otherwise, and none when
// the check itself fails.
std::optional<std::string> billed_report_notice(db::Database& db, const FileMeta& meta, int64_t rows_parsed,
                                                int64_t rows_inserted);

}  // namespace praxalo::import
