// Temporary: the ambiguity bodies are not built yet. Delete this file when they are.
#include "import/import.h"

namespace praxalo::import {

Result<std::vector<PendingAmbiguity>> get_pending_ambiguities(db::Database&) {
  return fail("get_pending_ambiguities: not available in this build");
}
Status resolve_ambiguity(db::Database&, int64_t, AmbiguityResolution) {
  return fail("resolve_ambiguity: not available in this build");
}

}  // namespace praxalo::import
