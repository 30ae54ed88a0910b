// Temporary: the ambiguity, history, undo and reset bodies are not built yet.
// Delete this file when they are.
#include "import/import.h"

namespace praxalo::import {

Result<std::vector<PendingAmbiguity>> get_pending_ambiguities(db::Database&) {
  return fail("get_pending_ambiguities: not available in this build");
}
Status resolve_ambiguity(db::Database&, int64_t, AmbiguityResolution) {
  return fail("resolve_ambiguity: not available in this build");
}
Result<std::vector<ImportHistoryEntry>> get_import_history(db::Database&) {
  return fail("get_import_history: not available in this build");
}
Result<UndoResult> undo_last_import(db::Database&) { return fail("undo_last_import: not available in this build"); }
Status reset_database(db::Database&) { return fail("reset_database: not available in this build"); }

}  // namespace praxalo::import
