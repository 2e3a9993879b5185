// Kept apart: Xlib's macros (None, Bool, Status) clash with GoogleTest.
#include <X11/Xlib.h>

#include <string>

namespace brantle::testing {

// Sends WM_DELETE_WINDOW to the window whose decimal id is `id`, as a window manager's close
// button does; returns false only when no display opens, and a non-numeric id throws from
// std::stoul.
bool send_close(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the message goes only to the client that created the window.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace brantle::testing
