// Temporary: patient search waits for the name key of the import code. Delete this
// file when it is built.
#include "analytics/analytics.h"

namespace praxalo::analytics {

Result<std::vector<PatientSearchResult>> search_patients(db::Database&, std::string) {
  return fail("search_patients: not available in this build");
}

}  // namespace praxalo::analytics
