// The system's default handler: hands a URL or a path to the desktop through GIO,
// never through a shell, and returns without waiting for the started application.
#pragma once

#include <string>

#include "util/result.h"

namespace praxalo::shell {

// A URL goes to the application registered for its scheme; a path (a text without a
// scheme) goes to the application for its type, a directory to the file manager. The
// error is the system's message followed by " (os error N)".
Status system_open(const std::string& target);

}  // namespace praxalo::shell
