/*
 * Turns a shortcut text into a GTK accelerator and grabs it for the whole X11 display through
 * keybinder, which reports only key presses. A root window filter marks each key release in one
 * global Grab, and on_keys runs the callback only on the first press after a release. A "Win" part
 * must pass through shortcut_with_super before shortcut_accelerator, which knows only "Super".
 */
#include "apps/desktop/app/quick_note_keys.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <X11/Xlib.h>

#include <array>
#include <utility>

namespace brantle::desktop {
namespace {

struct Grab {
  std::function<void()> pressed;
  // X repeats a held key as further presses: only the first press after a
  // release counts.
  bool released = true;
};
// There is only ever one quick-note shortcut.
Grab g_grab;
// The root filter is installed once per process and stays installed across later grabs and
// releases.
bool g_filter_added = false;

// The keys' release ends the grab's active phase, so it reaches our root
// window filter; keybinder itself only reports presses.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(xevent);
  if (event->type == KeyRelease) g_grab.released = true;
  return GDK_FILTER_CONTINUE;
}

void on_keys(const char*, void* data) {
  auto* grab = static_cast<Grab*>(data);
  if (!grab->released) return;
  grab->released = false;
  grab->pressed();
}

bool keybinder_ready() {
  // Runs once per process: keybinder_init is called only when the default display is X11, and
  // every later call reuses the answer.
  static bool ready = [] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    keybinder_init();
    return true;
  }();
  return ready;
}

}  // namespace

// Example: "Win+Alt+N" becomes "Super+Alt+N", while "Winx+N" or "win+N" stays as it was.
std::string shortcut_with_super(const std::string& keys) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    auto plus = keys.find('+', at);
    std::string part = keys.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    out += part == "Win" ? "Super" : part;
    if (plus == std::string::npos) break;
    out += '+';
    at = plus + 1;
  }
  return out;
}

std::optional<std::string> shortcut_accelerator(const std::string& shortcut) {
  // "Ctrl" and "Control" both map to <Control>; names are matched case-sensitively.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kModifiers{{
      {"Super", "<Super>"}, {"Ctrl", "<Control>"}, {"Control", "<Control>"}, {"Alt", "<Alt>"}, {"Shift", "<Shift>"}}};
  std::string accelerator;
  std::size_t at = 0;
  for (;;) {
    auto plus = shortcut.find('+', at);
    if (plus == std::string::npos) break;
    std::string_view part(shortcut.data() + at, plus - at);
    bool known = false;
    for (const auto& [name, tag] : kModifiers) {
      if (part == name) {
        accelerator += tag;
        known = true;
      }
    }
    // Each part before the last '+' must be one of these modifiers: "Super+Alt+N" gives
    // "<Super><Alt>N", while "Meta+N" gives none.
    if (!known) return std::nullopt;
    at = plus + 1;
  }
  std::string key = shortcut.substr(at);
  if (key == "Space") key = "space";
  // A trailing '+', as in "Ctrl+", leaves an empty key and gives none.
  if (key.empty()) return std::nullopt;
  accelerator += key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator.c_str(), &keyval, &mods);
  // gtk_accelerator_parse leaves keyval at 0 for a key name it does not know, such as "Foo".
  if (keyval == 0) return std::nullopt;
  return accelerator;
}

bool grab_quick_note_keys(const std::string& accelerator, std::function<void()> pressed) {
  if (!keybinder_ready()) return false;  // X11 only: Wayland has no global grabs
  if (!g_filter_added) {
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    g_filter_added = true;
  }
  // A new grab replaces the callback and treats the keys as released, so its first press always
  // counts.
  g_grab.pressed = std::move(pressed);
  g_grab.released = true;
  // keybinder gets the address of the global g_grab, so on_keys and on_root_event work on the same
  // state.
  return keybinder_bind(accelerator.c_str(), on_keys, &g_grab);
}

void release_quick_note_keys(const std::string& accelerator) {
  if (!keybinder_ready()) return;
  keybinder_unbind_all(accelerator.c_str());
}

}  // namespace brantle::desktop
