// X11 window requests of the client's own windows.
#include <X11/Xlib.h>

#include <memory>

#include "desktop/platform/instance.h"

namespace zemo::desktop {

namespace {

// One request to the window manager about `window`, as EWMH describes.
bool send_to_window_manager(std::uintptr_t window, const char* type, long a, long b, long c) {
  if (window == 0) return false;
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(window);
  e.xclient.message_type = XInternAtom(d.get(), type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = a;
  e.xclient.data.l[1] = b == -1 ? static_cast<long>(XInternAtom(d.get(), "_NET_WM_STATE_ABOVE", False)) : b;
  e.xclient.data.l[2] = c;
  e.xclient.data.l[3] = 2;  // source indication for _NET_WM_STATE: a pager
  Status ok = XSendEvent(d.get(), DefaultRootWindow(d.get()), False,
                         SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d.get());
  return ok != 0;
}

}  // namespace

// Source 2 (a pager): window managers obey it without focus-stealing rules.
bool force_foreground(std::uintptr_t window) {
  return send_to_window_manager(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
}

bool set_always_on_top(std::uintptr_t window, bool on) {
  return send_to_window_manager(window, "_NET_WM_STATE", on ? 1 : 0, -1, 0);
}

}  // namespace zemo::desktop
