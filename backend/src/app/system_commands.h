// Commands that reach the platform: the system's default handler and the native
// file dialogs (the receipt copy and the text save).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "util/result.h"

namespace praxalo::app {

Status open_external_url(AppHandle& handle, std::string url);
Status open_expense_attachment(AppHandle& handle, AppState& state, int64_t expense_id);

// Run on a worker of the asynchronous runtime, never on the main thread.
Result<bool> save_text_file(AppHandle& handle, std::string suggested_name, std::string contents);
Result<std::optional<std::string>> attach_expense_file(AppHandle& handle, AppState& state, int64_t expense_id);

}  // namespace praxalo::app
