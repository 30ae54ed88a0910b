// Command functions of the application core that are not a body of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/app_state.h"
#include "util/result.h"

namespace praxalo::app {

// Takes the lock, inserts the expense and returns its id.
Result<int64_t> add_expense(AppState& state, std::string owner_name, std::string label, int64_t amount_cents,
                            bool is_fixed, std::string incurred_on, std::string category,
                            std::optional<std::string> recurrence);

}  // namespace praxalo::app
