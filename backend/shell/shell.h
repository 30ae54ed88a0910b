// The desktop shell: a GTK 3 window with a WebKitGTK view showing the embedded page
// through the "praxalo" scheme, the bridge between the page-facing global and the
// command table, and the framework parts the page reaches through that global
// (system opener, native dialogs, process control, updater).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "json/values.h"

namespace praxalo::shell {

// A part of the framework that the page reaches through the bridge global: its page
// script (injected at document start, after the global) and its operations, addressed
// "plugin:{module}|{operation}".
struct Plugin {
  std::string module;
  std::string page_script;
  std::function<void(const std::string& operation, const json::Value& args, bridge::ReplyFn reply)> call;
};

// Assembles the application, runs the event loop and returns the exit status.
int run(int argc, char** argv);

}  // namespace praxalo::shell
