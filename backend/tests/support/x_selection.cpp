/*
 * Reads the X PRIMARY selection the way a pasting client does. It opens its own display connection
 * and creates a hidden 1x1 window to receive the answer. It asks the owner to convert the
 * selection to UTF8_STRING into a private property, then waits for SelectionNotify. A missing
 * owner, a refusal, a non-8-bit reply or an expired timeout all give nullopt.
 */
#include "support/x_selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <climits>

namespace praxalo::testing {

std::optional<std::string> primary_selection(const std::string& display, std::chrono::milliseconds timeout) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> text;
  // Selection conversion needs a requestor window to carry the property; this one is never mapped.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom into = XInternAtom(d, "PRAXALO_TEST_SELECTION", False);
  if (XGetSelectionOwner(d, XA_PRIMARY) != None) {
    XConvertSelection(d, XA_PRIMARY, utf8, into, w, CurrentTime);
    XFlush(d);
    // Waiting is done by polling the connection in 50 ms steps, so the loop rechecks the deadline
    // even when no event ever arrives.
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      if (!XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionNotify) continue;
      // A None property means the owner refused the conversion; the loop still ends, with no text.
      if (e.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Passing True deletes the property after reading, and the large length asks for the whole
        // value at once.
        if (XGetWindowProperty(d, w, into, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data) {
          if (format == 8) text = std::string(reinterpret_cast<const char*>(data), count);
          XFree(data);
        }
      }
      break;
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return text;
}

}  // namespace praxalo::testing
