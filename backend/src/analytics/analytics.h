// Bodies of the billing, patient-record, revenue and expense commands. Each takes
// the connection that the command bridge holds under AppState's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/records.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace praxalo::analytics {

// Billing progress and problematic patients.
Result<BillingProgress> get_billing_progress(db::Database& db);
Result<std::vector<ProblematicPatient>> get_problematic_patients(db::Database& db);

// Patient search, history and contact details.
Result<std::vector<PatientSearchResult>> search_patients(db::Database& db, std::string query);
Result<PatientHistory> get_patient_history(db::Database& db, int64_t patient_id);
Result<std::vector<ActeRecord>> get_patient_unbilled_actes(db::Database& db, int64_t patient_id);
Status update_patient_contact(db::Database& db, int64_t patient_id, std::optional<std::string> email,
                              std::optional<std::string> phone);

// Revenue against the profile's expenses.
Result<RevenueSummary> compute_ca(db::Database& db, std::string owner_name, std::string basis,
                                  std::optional<std::string> period_start, std::optional<std::string> period_end);

// Expense records and receipt paths.
Result<int64_t> insert_expense(db::Database& db, std::string owner_name, std::string label, int64_t amount_cents,
                               bool is_fixed, std::string incurred_on, std::string category,
                               std::optional<std::string> recurrence);
Result<std::vector<Expense>> list_expenses(db::Database& db, std::string owner_name);
Status delete_expense(db::Database& db, int64_t expense_id);
Result<std::optional<std::string>> get_expense_attachment_path(db::Database& db, int64_t expense_id);
Status set_expense_attachment_path(db::Database& db, int64_t expense_id, std::optional<std::string> path);

}  // namespace praxalo::analytics
