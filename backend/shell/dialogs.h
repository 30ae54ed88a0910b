// The native dialogs: message boxes that do not block the page (alert, confirm) and the
// GTK file choosers behind the file-dialog commands.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "util/result.h"

namespace praxalo::shell {

// Shows a message box and returns at once; `done` (when set) is called on the main
// loop with whether OK was pressed, once the user has closed the box. Main thread only.
void show_message_box(GtkWindow* parent, const std::string& text, bool ok_cancel, std::function<void(bool)> done);

// Shows a file chooser on the main loop and waits for its answer: the chosen location,
// or none for a cancel. Called from a worker thread, never the main thread, which
// keeps serving the page while the chooser is open.
Result<std::optional<DialogLocation>> choose_file(GtkWindow* parent, GtkFileChooserAction action,
                                                  std::string suggested_name, std::vector<FileFilter> filters);

// "*.csv" that also matches "X.CSV": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension);

}  // namespace praxalo::shell
