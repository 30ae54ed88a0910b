// The commands that hand something to the system's default handler.
#pragma once

#include <cstdint>
#include <string>

#include "app/app_handle.h"
#include "bridge/app_state.h"
#include "util/result.h"

namespace praxalo::app {

Status open_external_url(AppHandle& handle, std::string url);
Status open_expense_attachment(AppHandle& handle, AppState& state, int64_t expense_id);

}  // namespace praxalo::app
