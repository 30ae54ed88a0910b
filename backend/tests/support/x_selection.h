// What is selected on an X display, read as any application pastes it: how a test
// reads back the text of a field it cannot otherwise look into (a GTK file chooser's
// location field, say), once it has selected that text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace praxalo::testing {

// The text of the display's PRIMARY selection, or nothing when nobody holds one or
// its holder has not answered within the timeout.
std::optional<std::string> primary_selection(const std::string& display, std::chrono::milliseconds timeout);

}  // namespace praxalo::testing
