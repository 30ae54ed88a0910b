// Temporary: the resolution body is not built yet. Delete this file when it is.
#include "import/import.h"

namespace praxalo::import {

Status resolve_ambiguity(db::Database&, int64_t, AmbiguityResolution) {
  return fail("resolve_ambiguity: not available in this build");
}

}  // namespace praxalo::import
