// Bodies of the import commands: the import itself, the pending ambiguities and
// their resolution, the import history, the undo of the last import and the reset.
// Each takes the connection that the command bridge holds under AppState's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "db/sqlite.h"
#include "import/records.h"
#include "util/result.h"

namespace praxalo::import {

Result<ImportResult> import_pdf_report(db::Database& db, std::vector<ParsedRow> rows, FileMeta meta);

Result<std::vector<PendingAmbiguity>> get_pending_ambiguities(db::Database& db);
Status resolve_ambiguity(db::Database& db, int64_t ambiguity_id, AmbiguityResolution resolution);

Result<std::vector<ImportHistoryEntry>> get_import_history(db::Database& db);
// Takes the newest import back out, leaving the tables as they would be had it never
// been imported; how is written at the top of history.cpp.
Result<UndoResult> undo_last_import(db::Database& db);
Status reset_database(db::Database& db);

}  // namespace praxalo::import
