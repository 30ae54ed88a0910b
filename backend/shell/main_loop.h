// The GTK main loop as the shell's one thread for everything GTK and WebKit: work from
// other threads is handed to it.
#pragma once

#include <functional>

namespace praxalo::shell {

// Records the calling thread as the one that runs the main loop.
void mark_main_thread();
bool on_main_thread();

// Runs fn on the main loop, from any thread (GTK is single-threaded).
void run_on_main(std::function<void()> fn);

}  // namespace praxalo::shell
