// Patient search over every written form under which a patient was imported.
#include "analytics/analytics.h"
#include "analytics/statements.h"
#include "import/names.h"

namespace praxalo::analytics {

Result<std::vector<PatientSearchResult>> search_patients(db::Database& db, std::string query) {
  // The typed text is folded like the stored name keys; % and _ stay wildcards.
  std::string pattern = "%" + import::normalize_name(query) + "%";
  auto stmt = PRX_TRY(db.cached(sql::kSearchPatients));
  stmt->bind(1, pattern);
  std::vector<PatientSearchResult> out;
  while (PRX_TRY(stmt->step())) {
    out.push_back(PatientSearchResult{stmt->int64(0), stmt->text(1), stmt->int64(2), stmt->opt_text(3)});
  }
  return out;
}

}  // namespace praxalo::analytics
