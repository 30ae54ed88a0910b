// One patient at a time: the patient card, the unbilled actes, and the contact
// details typed in for reminders.
#include <algorithm>

#include "analytics/analytics.h"
#include "import/codepoints.h"

namespace praxalo::analytics {
namespace {

constexpr const char* kPatientSql = "SELECT canonical_name, email, phone FROM patients WHERE id = ?1";

// Newest acte first, as the patient card lists them.
constexpr const char* kHistorySql =
    "SELECT id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents FROM actes "
    "WHERE patient_id = ?1 ORDER BY acte_date DESC";

// Only actes with no invoice number count as unbilled; they come oldest first.
constexpr const char* kUnbilledSql =
    "SELECT id, acte_date, cotation, invoice_number, honoraires_cents, retro_cents FROM actes "
    "WHERE patient_id = ?1 AND invoice_number IS NULL ORDER BY acte_date ASC";

constexpr const char* kContactSql = "UPDATE patients SET email = ?1, phone = ?2 WHERE id = ?3";

// The column positions are shared by kHistorySql and kUnbilledSql, which select the same six
// columns in the same order; changing one query means changing both.
ActeRecord read_acte(const db::Statement& s) {
  return ActeRecord{s.int64(0), s.text(1), s.text(2), s.opt_text(3), s.int64(4), s.int64(5)};
}

Result<std::vector<ActeRecord>> read_actes(db::Statement& s) {
  std::vector<ActeRecord> out;
  while (PRX_TRY(s.step())) out.push_back(read_acte(s));
  return out;
}

// True when the text holds nothing but White_Space characters.
bool is_blank(std::string_view text) {
  // all_of over no code points is true, so an empty text counts as blank, and so does one made
  // only of spaces and tabs.
  return std::ranges::all_of(import::to_code_points(text), import::is_white_space);
}

// An absent or blank contact value is stored as NULL; any other is stored as received.
std::optional<std::string> contact_value(std::optional<std::string> value) {
  // For example "  " becomes NULL, while " 0601 " is kept with its spaces.
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

Result<PatientHistory> get_patient_history(db::Database& db, int64_t patient_id) {
  PatientHistory out;
  out.patient_id = patient_id;
  {
    // The patient row is read first so that an unknown id fails with kNoRows instead of giving an
    // empty history.
    auto patient = PRX_TRY(db.cached(kPatientSql));
    patient->bind(1, patient_id);
    if (!PRX_TRY(patient->step())) return fail(db::kNoRows);
    out.canonical_name = patient->text(0);
    out.email = patient->opt_text(1);
    out.phone = patient->opt_text(2);
  }
  auto actes = PRX_TRY(db.cached(kHistorySql));
  actes->bind(1, patient_id);
  out.actes = PRX_TRY(read_actes(*actes));
  return out;
}

Result<std::vector<ActeRecord>> get_patient_unbilled_actes(db::Database& db, int64_t patient_id) {
  auto stmt = PRX_TRY(db.cached(kUnbilledSql));
  stmt->bind(1, patient_id);
  // No patient lookup here: an unknown id gives an empty list, not kNoRows.
  return read_actes(*stmt);
}

Status update_patient_contact(db::Database& db, int64_t patient_id, std::optional<std::string> email,
                              std::optional<std::string> phone) {
  auto stmt = PRX_TRY(db.cached(kContactSql));
  // Binds email, phone and id to ?1, ?2 and ?3; a blank value stores NULL and so clears that
  // contact.
  stmt->bind_all(contact_value(std::move(email)), contact_value(std::move(phone)), patient_id);
  return stmt->run();
}

}  // namespace praxalo::analytics
