// Patient search over every written form under which a patient was imported.
#include "analytics/analytics.h"
#include "import/names.h"

namespace praxalo::analytics {
namespace {

constexpr const char* kSearchSql =
    "SELECT p.id, p.canonical_name, "
    "COUNT(CASE WHEN a.id IS NOT NULL AND a.invoice_number IS NULL THEN 1 END), MAX(a.acte_date) "
    "FROM patients p LEFT JOIN actes a ON a.patient_id = p.id "
    "WHERE p.normalized_name LIKE ?1 OR EXISTS ( SELECT 1 FROM patient_aliases pa "
    "WHERE pa.patient_id = p.id AND pa.alias_normalized LIKE ?1 ) "
    "GROUP BY p.id, p.canonical_name ORDER BY p.canonical_name ASC LIMIT 50";

}  // namespace

Result<std::vector<PatientSearchResult>> search_patients(db::Database& db, std::string query) {
  // The typed text is folded like the stored name keys; % and _ stay wildcards.
  std::string pattern = "%" + import::normalize_name(query) + "%";
  auto stmt = PRX_TRY(db.cached(kSearchSql));
  stmt->bind(1, pattern);
  std::vector<PatientSearchResult> out;
  while (PRX_TRY(stmt->step())) {
    out.push_back(PatientSearchResult{stmt->int64(0), stmt->text(1), stmt->int64(2), stmt->opt_text(3)});
  }
  return out;
}

}  // namespace praxalo::analytics
