/*
 * Remembers the main-loop thread and queues closures onto GLib's default context as one-shot idle
 * sources.
 */
#include "main_loop.h"

#include <glib.h>

#include <thread>

namespace praxalo::shell {

namespace {
std::thread::id g_main_thread;
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main(std::function<void()> fn) {
  // Boxed on the heap for GLib; the destroy notify frees it after the single run.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace praxalo::shell
