// The native dialogs: the message box, modal to the window but not holding up the
// page (alert), the question box (confirm) and the GTK file choosers behind the
// file-dialog commands and the page's file inputs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "util/result.h"

namespace praxalo::shell {

// Shows a message and returns at once; `done` (when set) is called on the main loop
// with whether OK was pressed, once the user has closed the box. Main thread only.
// A plain message (no Cancel) goes to the one message box of the window: shown over
// `parent` and modal to it, it takes the keyboard, a message that comes while it is
// open is added to it, and Return or Escape closes it and gives the keyboard back to
// the window that had it. A question with OK and Cancel has a box of its own.
void show_message_box(GtkWindow* parent, const std::string& text, bool ok_cancel, std::function<void(bool)> done);

// Shows a file chooser on the main loop and waits for its answer: the chosen location,
// or none for a cancel. Called from a worker thread, never the main thread, which
// keeps serving the page while the chooser is open. An open chooser offers the given
// filters, the first chosen, then every file. Every chooser fits the screen of its
// parent, takes the keyboard when shown and gives it back when closed.
Result<std::optional<DialogLocation>> choose_file(GtkWindow* parent, GtkFileChooserAction action,
                                                  std::string suggested_name, std::vector<FileFilter> filters);

// The chooser filter of a page file input's accept list (".pdf", "image/*", ...,
// comma separated), named after what it lets through ("PDF"); none when the list
// names nothing. A new, floating filter, as GTK makes them.
GtkFileFilter* accept_filter(const std::string& accept);

// Shows the chooser of a page file input, with the filter of its accept list chosen
// and every file as the second filter, modal to the window, and calls `done` on the
// main loop with the chosen paths, or none for a cancel. Main thread only.
void choose_page_files(GtkWindow* parent, const std::string& accept, bool multiple,
                       std::function<void(std::optional<std::vector<std::string>>)> done);

// "*.csv" that also matches "X.CSV": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension);

}  // namespace praxalo::shell
