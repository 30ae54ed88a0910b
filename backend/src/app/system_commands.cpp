// The commands that hand something to the system's default handler: a URL, a stored
// receipt.
#include "app/system_commands.h"

#include "analytics/analytics.h"
#include "app/setup.h"

namespace praxalo::app {

namespace {

inline constexpr const char* kNoReceipt = "Aucun justificatif enregistré pour cette charge.";

}  // namespace

Status open_external_url(AppHandle& handle, std::string url) { return handle.open(url); }

Status open_expense_attachment(AppHandle& handle, AppState& state, int64_t expense_id) {
  // The lock is held only while the stored path is read, never while the handler runs.
  auto stored =
      PRX_TRY(state.with_db([&](db::Database& db) { return analytics::get_expense_attachment_path(db, expense_id); }));
  if (!stored) return fail(kNoReceipt);
  return handle.open(*stored);
}

}  // namespace praxalo::app
