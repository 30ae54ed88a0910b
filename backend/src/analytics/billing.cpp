// How much of the recorded work has been invoiced, and which patients have
// sessions that were performed but never invoiced.
#include <chrono>

#include "analytics/analytics.h"
#include "analytics/dates.h"
#include "analytics/statements.h"

namespace praxalo::analytics {
namespace {

// A patient whose latest acte lies this long before today is dormant (16 days).
constexpr int64_t kDormantSeconds = 1'382'400;
constexpr int64_t kSecondsPerDay = 86'400;
// More unbilled actes than this make a patient a priority whatever its dates.
constexpr int64_t kPriorityUnbilledCount = 5;

}  // namespace

Result<BillingProgress> get_billing_progress(db::Database& db) {
  auto stmt = PRX_TRY(db.cached(sql::kBillingProgress));
  bool row = PRX_TRY(stmt->step());
  if (!row) return fail(db::kNoRows);
  BillingProgress out;
  out.total_actes = stmt->int64(0);
  out.billed_actes = stmt->int64(1);
  out.unbilled_actes = out.total_actes - out.billed_actes;
  // Division first, then the percentage: 1 of 3 gives 33.33333333333333.
  out.percent_billed = out.total_actes == 0
                           ? 100.0
                           : static_cast<double>(out.billed_actes) / static_cast<double>(out.total_actes) * 100.0;
  return out;
}

Result<std::vector<ProblematicPatient>> get_problematic_patients(db::Database& db) {
  auto stmt = PRX_TRY(db.cached(sql::kProblematicPatients));
  const std::chrono::sys_days today{today_date()};
  std::vector<ProblematicPatient> out;
  while (PRX_TRY(stmt->step())) {
    ProblematicPatient p;
    p.patient_id = stmt->int64(0);
    p.canonical_name = stmt->text(1);
    p.unbilled_count = stmt->int64(2);
    p.unbilled_amount_cents = stmt->int64(3);
    p.oldest_unbilled_date = stmt->opt_text(4);
    p.most_recent_acte_date = stmt->opt_text(5);
    p.email = stmt->opt_text(6);
    p.phone = stmt->opt_text(7);

    std::optional<std::chrono::year_month_day> latest;
    if (p.most_recent_acte_date) latest = read_iso_date(*p.most_recent_acte_date);
    if (latest) {
      int64_t days_before_today = (today - std::chrono::sys_days{*latest}).count();
      p.is_dormant = days_before_today * kSecondsPerDay >= kDormantSeconds;
    }
    if (p.unbilled_count > kPriorityUnbilledCount) {
      p.priority = "prioritaire";
    } else if (p.is_dormant) {
      p.priority = "dormant";
    } else {
      p.priority = "intermediaire";
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace praxalo::analytics
