// The commands that need a native file dialog: saving a text the page built, and
// attaching a receipt (a copy in the data directory's attachments, under a name of its
// own). Both run on a worker of the asynchronous runtime, never on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "util/result.h"

namespace praxalo::app {

Result<bool> save_text_file(AppHandle& handle, std::string suggested_name, std::string contents);
Result<std::optional<std::string>> attach_expense_file(AppHandle& handle, AppState& state, int64_t expense_id);

// "expense_{id}_{seconds}.{ext}": the picked file's extension with its case kept,
// "bin" when it has none (or only a leading dot) or it is not valid UTF-8.
std::string receipt_file_name(int64_t expense_id, int64_t unix_seconds, const std::filesystem::path& picked);

// A path as UTF-8 text, every invalid sequence replaced by U+FFFD: the stored receipt path.
std::string lossy_path_text(const std::filesystem::path& p);

}  // namespace praxalo::app
