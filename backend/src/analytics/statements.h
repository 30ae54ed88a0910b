// The SQL of the dashboard queries, shared by their bodies and the benchmark that
// measures the bodies against the bare statements.
#pragma once

#include <optional>
#include <string>

namespace praxalo::analytics::sql {

inline constexpr const char* kBillingProgress =
    "SELECT COUNT(*), COUNT(CASE WHEN invoice_number IS NOT NULL THEN 1 END) FROM actes";

inline constexpr const char* kProblematicPatients =
    "SELECT p.id, p.canonical_name, ub.unbilled_count, ub.unbilled_amount_cents, ub.oldest_unbilled_date, "
    "(SELECT MAX(acte_date) FROM actes a2 WHERE a2.patient_id = p.id) as most_recent_acte_date, "
    "p.email, p.phone "
    "FROM patients p "
    "JOIN ( SELECT patient_id, COUNT(*) as unbilled_count, SUM(honoraires_cents) as unbilled_amount_cents, "
    "MIN(acte_date) as oldest_unbilled_date FROM actes WHERE invoice_number IS NULL GROUP BY patient_id ) ub "
    "ON ub.patient_id = p.id "
    "ORDER BY ub.unbilled_amount_cents DESC";

// ?1 is the pattern, used twice. A patient without actes counts 0 unbilled actes.
inline constexpr const char* kSearchPatients =
    "SELECT p.id, p.canonical_name, "
    "COUNT(CASE WHEN a.id IS NOT NULL AND a.invoice_number IS NULL THEN 1 END), MAX(a.acte_date) "
    "FROM patients p LEFT JOIN actes a ON a.patient_id = p.id "
    "WHERE p.normalized_name LIKE ?1 OR EXISTS ( SELECT 1 FROM patient_aliases pa "
    "WHERE pa.patient_id = p.id AND pa.alias_normalized LIKE ?1 ) "
    "GROUP BY p.id, p.canonical_name ORDER BY p.canonical_name ASC LIMIT 50";

inline constexpr const char* kListExpenses =
    "SELECT id, owner_name, label, amount_cents, is_fixed, incurred_on, category, recurrence, attachment_path "
    "FROM expenses WHERE owner_name = ?1 ORDER BY incurred_on DESC, id DESC";

// The revenue aggregate for a basis word, with ?1 and ?2 as the period bounds when
// there is a period; absent for a word that is not a basis.
std::optional<std::string> revenue_statement(const std::string& basis, bool with_period);

}  // namespace praxalo::analytics::sql
