/*
 * Closes a window by its title the way a window manager would. A depth-first walk of the X window
 * tree, starting at the root, finds the first window whose name equals the title. A WM_PROTOCOLS
 * client message carrying WM_DELETE_WINDOW is then sent to that window and flushed before the
 * display connection closes.
 */
#include "e2e/x11_close.h"

#include <X11/Xlib.h>

namespace testing_support {

namespace {
// Finds the top-level window with this title.
Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  // A window whose tree cannot be queried counts as not found; the loop stops at the first match,
  // and the child list is freed either way.
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

bool close_window(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window w = find_window(d, DefaultRootWindow(d), title);
  if (w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace testing_support
