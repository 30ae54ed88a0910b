/*
 * Runs the two dialog-driven commands. save_text_file writes the page's text to a chosen path.
 * attach_expense_file copies a chosen receipt into the data directory's attachments folder under
 * receipt_file_name, then stores its absolute path as lossy_path_text. A cancelled dialog ends
 * either command without side effects. A dialog answer without a local path is rejected with
 * kNotAPath.
 */
#include "app/file_dialog_commands.h"

#include "analytics/analytics.h"
#include "app/setup.h"
#include "json/utf8.h"
#include "util/clock.h"

namespace praxalo::app {

namespace fs = std::filesystem;

namespace {

inline constexpr const char* kNotAPath = "URL is not a valid path";

// A receipt copy is a data file of the user's alone, whatever the picked file's mode:
// never executable, never set-id, so the system handler only ever opens a document.
inline constexpr auto kReceiptMode = static_cast<fs::perms>(db::kPrivateFileMode);

const std::vector<FileFilter>& save_filters() {
  static const std::vector<FileFilter> f = {{"CSV", {"csv"}}};
  return f;
}

const std::vector<FileFilter>& receipt_filters() {
  static const std::vector<FileFilter> f = {{"Justificatif", {"pdf", "png", "jpg", "jpeg", "heic"}}};
  return f;
}

}  // namespace

Result<bool> save_text_file(AppHandle& handle, std::string suggested_name, std::string contents) {
  auto chosen = PRX_TRY(handle.choose_save_path(suggested_name, save_filters()));
  // A cancel answers false and writes nothing.
  if (!chosen) return false;
  if (!chosen->path) return fail(kNotAPath);
  PRX_CHECK(write_file(*chosen->path, contents));
  return true;
}

Result<std::optional<std::string>> attach_expense_file(AppHandle& handle, AppState& state, int64_t expense_id) {
  auto chosen = PRX_TRY(handle.choose_open_path(receipt_filters()));
  // A cancel copies nothing and leaves the expense's stored path as it was.
  if (!chosen) return std::optional<std::string>{};
  if (!chosen->path) return fail(kNotAPath);
  auto data_dir = handle.data_dir();
  // The data directory's own error is replaced by kUnknownPath.
  if (!data_dir) return fail(kUnknownPath);
  fs::path dir = *data_dir / kAttachmentsDir;
  if (auto ec = db::create_private_directory(dir)) return fail(os_error_text(ec.value()));
  // The seconds in the name keep attachments for the same expense apart when they are taken at
  // different seconds.
  fs::path target = dir / receipt_file_name(expense_id, unix_seconds_now(), *chosen->path);
  PRX_CHECK(copy_regular_file(*chosen->path, target, kReceiptMode));
  // The stored path is absolute, so opening it does not depend on the working directory.
  std::string text = lossy_path_text(fs::absolute(target));
  // Only now, after the copy, is the lock taken.
  PRX_CHECK(
      state.with_db([&](db::Database& db) { return analytics::set_expense_attachment_path(db, expense_id, text); }));
  return std::optional<std::string>{std::move(text)};
}

// Example: the bytes "a", 0xFF, "b" become "a", U+FFFD, "b".
std::string lossy_path_text(const fs::path& p) {
  const std::string& s = p.native();
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const json::Utf8Sequence seq = json::utf8_sequence(s, i);
    if (!seq.valid) {
      out += "\xEF\xBF\xBD";
      // Skip the continuation bytes of the broken sequence along with its lead byte.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && !json::utf8_sequence(s, i).valid) ++i;
      continue;
    }
    out.append(s, i, seq.length);
    i += seq.length;
  }
  return out;
}

std::string receipt_file_name(int64_t expense_id, int64_t unix_seconds, const fs::path& picked) {
  std::string name = picked.filename().native();
  std::string ext = "bin";
  size_t dot = name.rfind('.');
  // dot > 0 turns ".bashrc" into "bin"; the last dot wins, so "scan.tar.gz" keeps "gz".
  if (dot != std::string::npos && dot > 0 && name != "..") {
    std::string candidate = name.substr(dot + 1);
    if (json::valid_utf8(candidate)) ext = candidate;
  }
  // Example: expense 7, seconds 1000 and "Reçu.PDF" give "expense_7_1000.PDF".
  return "expense_" + std::to_string(expense_id) + "_" + std::to_string(unix_seconds) + "." + ext;
}

}  // namespace praxalo::app
