// What the practice has earned on a chosen basis, against one profile's expenses.
#include <chrono>

#include "analytics/analytics.h"
#include "analytics/dates.h"
#include "analytics/statements.h"

namespace praxalo::analytics {
namespace {

// Returned by compute_ca when an expense's counted amount, a charge sum or the net leaves the
// 64-bit range.
constexpr const char* kOverflowText = "dépassement de capacité dans le calcul des charges";

// Counts months from year 0, so the difference of two indexes is the number of calendar months
// between them, whatever the day: for example 2024-03 gives 2024*12+3 = 24291.
int64_t month_index(const std::chrono::year_month_day& d) {
  return static_cast<int64_t>(static_cast<int>(d.year())) * 12 + static_cast<unsigned>(d.month());
}

// A monthly expense counts once for every calendar month from its date up to this
// month; anything else counts once. False when the amount leaves the 64-bit range.
bool counted_amount(const Expense& e, int64_t this_month, int64_t& out) {
  // out starts as the plain amount, so every early return below counts the expense once.
  out = e.amount_cents;
  if (!e.recurrence || *e.recurrence != "mensuelle") return true;
  auto date = read_iso_date(e.incurred_on);
  // A date that cannot be read falls back to counting the expense once.
  if (!date) return true;
  // Example: incurred in 2024-01 and read in 2024-04 gives months = 3, so the amount counts 4
  // times, January to April inclusive.
  int64_t months = this_month - month_index(*date);
  // An expense dated this month or in a later month counts once.
  if (months <= 0) return true;
  // The builtin returns true on overflow, and the caller then fails the whole summary.
  return !__builtin_mul_overflow(e.amount_cents, months + 1, &out);
}

}  // namespace

namespace sql {

// Maps the basis word to a WHERE condition: "vu" takes every acte, "facture" only invoiced ones,
// "paye" only paid ones; any other word gets no statement.
std::optional<std::string> revenue_statement(const std::string& basis, bool with_period) {
  const char* condition = basis == "vu"        ? "1=1"
                          : basis == "facture" ? "invoice_number IS NOT NULL"
                          : basis == "paye"    ? "payment_status = 'paye'"
                                               : nullptr;
  if (!condition) return std::nullopt;
  // COALESCE turns the NULL sum of an empty selection into 0, so the single result row always
  // holds two integers.
  std::string text = "SELECT COUNT(*), COALESCE(SUM(retro_cents), 0) FROM actes WHERE ";
  text += condition;
  // The trailing space lets the period clause follow the condition directly.
  text += ' ';
  if (with_period) text += "AND acte_date BETWEEN ?1 AND ?2";
  return text;
}

}  // namespace sql

Result<RevenueSummary> compute_ca(db::Database& db, std::string owner_name, std::string basis,
                                  std::optional<std::string> period_start, std::optional<std::string> period_end) {
  const bool with_period = period_start && period_end;  // a single bound filters nothing
  auto statement = sql::revenue_statement(basis, with_period);
  // An unknown basis is rejected before the database is touched.
  if (!statement) return fail("base de calcul inconnue: '" + basis + "'");

  RevenueSummary out;
  {
    // The block ends the use of this statement before list_expenses queries the same database.
    auto stmt = PRX_TRY(db.cached(*statement));
    if (with_period) stmt->bind_all(*period_start, *period_end);
    // COUNT(*) with no GROUP BY always yields a row, so the no-row case is reported only as
    // db::kNoRows.
    if (!PRX_TRY(stmt->step())) return fail(db::kNoRows);
    out.acte_count = stmt->int64(0);
    out.revenue_cents = stmt->int64(1);
  }

  // Computed once, so every monthly expense is counted up to the same month.
  const int64_t this_month = month_index(today_date());
  auto expenses = PRX_TRY(list_expenses(db, std::move(owner_name)));
  for (const Expense& e : expenses) {
    int64_t amount;
    // sum refers to whichever total the expense's kind selects, so the checked add below writes
    // into that field.
    int64_t& sum = e.is_fixed ? out.fixed_charges_cents : out.variable_charges_cents;
    // The first expense that overflows fails the whole result, and no partial sums are returned.
    if (!counted_amount(e, this_month, amount) || __builtin_add_overflow(sum, amount, &sum)) return fail(kOverflowText);
  }
  // Net in two checked steps: revenue 100000, variable 20000 and fixed 30000 give 80000, then
  // 50000 cents.
  if (__builtin_sub_overflow(out.revenue_cents, out.variable_charges_cents, &out.net_cents) ||
      __builtin_sub_overflow(out.net_cents, out.fixed_charges_cents, &out.net_cents))
    return fail(kOverflowText);
  // basis is moved only here, after the last path that could still use it in a failure text.
  out.basis = std::move(basis);
  return out;
}

}  // namespace praxalo::analytics
