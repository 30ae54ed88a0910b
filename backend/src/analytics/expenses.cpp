// Each practitioner profile's expenses, and the stored path of a receipt copy.
#include "analytics/analytics.h"
#include "analytics/statements.h"
#include "util/clock.h"

namespace praxalo::analytics {
namespace {

// The eight placeholders follow the argument order of insert_expense, except created_at, which is
// set from the clock here rather than passed in.
constexpr const char* kInsertSql =
    "INSERT INTO expenses (owner_name, label, amount_cents, is_fixed, incurred_on, created_at, category, "
    "recurrence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr const char* kDeleteSql = "DELETE FROM expenses WHERE id = ?1";
constexpr const char* kGetPathSql = "SELECT attachment_path FROM expenses WHERE id = ?1";
constexpr const char* kSetPathSql = "UPDATE expenses SET attachment_path = ?1 WHERE id = ?2";

}  // namespace

Result<int64_t> insert_expense(db::Database& db, std::string owner_name, std::string label, int64_t amount_cents,
                               bool is_fixed, std::string incurred_on, std::string category,
                               std::optional<std::string> recurrence) {
  // Stored as received: the page validates before it sends.
  std::string created_at = now_rfc3339();
  auto stmt = PRX_TRY(db.cached(kInsertSql));
  // Binds in placeholder order ?1 to ?8; is_fixed is stored as the integer 1 or 0.
  stmt->bind_all(owner_name, label, amount_cents, int64_t{is_fixed ? 1 : 0}, incurred_on, created_at, category,
                 recurrence);
  PRX_CHECK(stmt->run());
  // The id of the row just inserted, read on the same connection straight after the insert
  // succeeded.
  return db.last_insert_rowid();
}

Result<std::vector<Expense>> list_expenses(db::Database& db, std::string owner_name) {
  auto stmt = PRX_TRY(db.cached(sql::kListExpenses));
  stmt->bind(1, owner_name);
  std::vector<Expense> out;
  while (PRX_TRY(stmt->step())) {
    // Column 4 holds is_fixed as an integer; any nonzero value reads back as true.
    out.push_back(Expense{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3), stmt->int64(4) != 0,
                          stmt->text(5), stmt->text(6), stmt->opt_text(7), stmt->opt_text(8)});
  }
  return out;
}

Status delete_expense(db::Database& db, int64_t expense_id) {
  // The receipt copy, if any, stays on disk.
  auto stmt = PRX_TRY(db.cached(kDeleteSql));
  // Nothing here checks how many rows were removed, so an unknown id is not reported as an error
  // by this function.
  stmt->bind(1, expense_id);
  return stmt->run();
}

Result<std::optional<std::string>> get_expense_attachment_path(db::Database& db, int64_t expense_id) {
  auto stmt = PRX_TRY(db.cached(kGetPathSql));
  stmt->bind(1, expense_id);
  // An unknown id fails with kNoRows, while a known expense without a receipt gives an empty
  // optional from its NULL column.
  if (!PRX_TRY(stmt->step())) return fail(db::kNoRows);
  return stmt->opt_text(0);
}

Status set_expense_attachment_path(db::Database& db, int64_t expense_id, std::optional<std::string> path) {
  auto stmt = PRX_TRY(db.cached(kSetPathSql));
  // The path is ?1 and the id ?2 in kSetPathSql, so they are bound in that order.
  stmt->bind_all(path, expense_id);
  return stmt->run();
}

}  // namespace praxalo::analytics
