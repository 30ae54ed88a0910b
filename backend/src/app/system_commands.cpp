// The commands that reach the platform: the system's default handler (a URL, a
// stored receipt) and the native file dialogs (a text save, a receipt copy).
#include "app/system_commands.h"

#include "analytics/analytics.h"
#include "app/setup.h"
#include "util/clock.h"

namespace praxalo::app {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* kNotAPath = "URL is not a valid path";
inline constexpr const char* kNoReceipt = "Aucun justificatif enregistré pour cette charge.";

const std::vector<FileFilter>& save_filters() {
  static const std::vector<FileFilter> f = {{"CSV", {"csv"}}};
  return f;
}

const std::vector<FileFilter>& receipt_filters() {
  static const std::vector<FileFilter> f = {{"Justificatif", {"pdf", "png", "jpg", "jpeg", "heic"}}};
  return f;
}

}  // namespace

Status open_external_url(AppHandle& handle, std::string url) { return handle.open(url); }

Status open_expense_attachment(AppHandle& handle, AppState& state, int64_t expense_id) {
  // The lock is held only while the stored path is read, never while the handler runs.
  auto stored =
      PRX_TRY(state.with_db([&](db::Database& db) { return analytics::get_expense_attachment_path(db, expense_id); }));
  if (!stored) return fail(kNoReceipt);
  return handle.open(*stored);
}

Result<bool> save_text_file(AppHandle& handle, std::string suggested_name, std::string contents) {
  auto chosen = PRX_TRY(handle.choose_save_path(suggested_name, save_filters()));
  if (!chosen) return false;
  if (!chosen->path) return fail(kNotAPath);
  PRX_CHECK(write_file(*chosen->path, contents));
  return true;
}

Result<std::optional<std::string>> attach_expense_file(AppHandle& handle, AppState& state, int64_t expense_id) {
  auto chosen = PRX_TRY(handle.choose_open_path(receipt_filters()));
  if (!chosen) return std::optional<std::string>{};
  if (!chosen->path) return fail(kNotAPath);
  auto data_dir = handle.data_dir();
  if (!data_dir) return fail(kUnknownPath);
  fs::path dir = *data_dir / kAttachmentsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  fs::path target = dir / receipt_file_name(expense_id, unix_seconds_now(), *chosen->path);
  PRX_CHECK(copy_regular_file(*chosen->path, target));
  std::string text = lossy_path_text(fs::absolute(target));
  // Only now, after the copy, is the lock taken.
  PRX_CHECK(
      state.with_db([&](db::Database& db) { return analytics::set_expense_attachment_path(db, expense_id, text); }));
  return std::optional<std::string>{std::move(text)};
}

}  // namespace praxalo::app
