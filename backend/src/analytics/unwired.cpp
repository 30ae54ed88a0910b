// Temporary: the analytics and expense bodies are not built yet. Delete this file
// when they are.
#include "analytics/analytics.h"

namespace praxalo {
void write_value(json::Writer& w, const BillingProgress&) { w.null(); }
void write_value(json::Writer& w, const ProblematicPatient&) { w.null(); }
void write_value(json::Writer& w, const PatientSearchResult&) { w.null(); }
void write_value(json::Writer& w, const ActeRecord&) { w.null(); }
void write_value(json::Writer& w, const PatientHistory&) { w.null(); }
void write_value(json::Writer& w, const RevenueSummary&) { w.null(); }
void write_value(json::Writer& w, const Expense&) { w.null(); }
}  // namespace praxalo

namespace praxalo::analytics {
namespace {
std::string unavailable(const char* name) { return std::string(name) + ": not available in this build"; }
}  // namespace

Result<BillingProgress> get_billing_progress(db::Database&) { return fail(unavailable("get_billing_progress")); }
Result<std::vector<ProblematicPatient>> get_problematic_patients(db::Database&) {
  return fail(unavailable("get_problematic_patients"));
}
Result<std::vector<PatientSearchResult>> search_patients(db::Database&, std::string) {
  return fail(unavailable("search_patients"));
}
Result<PatientHistory> get_patient_history(db::Database&, int64_t) { return fail(unavailable("get_patient_history")); }
Result<std::vector<ActeRecord>> get_patient_unbilled_actes(db::Database&, int64_t) {
  return fail(unavailable("get_patient_unbilled_actes"));
}
Status update_patient_contact(db::Database&, int64_t, std::optional<std::string>, std::optional<std::string>) {
  return fail(unavailable("update_patient_contact"));
}
Result<RevenueSummary> compute_ca(db::Database&, std::string, std::string, std::optional<std::string>,
                                  std::optional<std::string>) {
  return fail(unavailable("compute_ca"));
}
Result<int64_t> insert_expense(db::Database&, std::string, std::string, int64_t, bool, std::string, std::string,
                               std::optional<std::string>) {
  return fail(unavailable("insert_expense"));
}
Result<std::vector<Expense>> list_expenses(db::Database&, std::string) { return fail(unavailable("list_expenses")); }
Status delete_expense(db::Database&, int64_t) { return fail(unavailable("delete_expense")); }
Result<std::optional<std::string>> get_expense_attachment_path(db::Database&, int64_t) {
  return fail(unavailable("get_expense_attachment_path"));
}
Status set_expense_attachment_path(db::Database&, int64_t, std::optional<std::string>) {
  return fail(unavailable("set_expense_attachment_path"));
}

}  // namespace praxalo::analytics
