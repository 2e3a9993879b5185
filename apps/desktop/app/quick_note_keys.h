#pragma once
// The global quick-note keys, registered with the X server's key grabs.

#include <functional>
#include <optional>
#include <string>

namespace brantle::desktop {

// "Win" parts, exactly so written, become "Super"; nothing else changes.
std::string shortcut_with_super(const std::string& keys);

// The grab service's accelerator for a shortcut text ("Super+Alt+N" ->
// "<Super><Alt>N", "Ctrl+Shift+Alt+Space" -> "<Control><Shift><Alt>space");
// none when a part is no modifier or key name we know.
std::optional<std::string> shortcut_accelerator(const std::string& shortcut);

// Grabs `accelerator` for the whole display; `pressed` runs on the main
// loop once per press of the keys: a held key's repeats are ignored until
// the keys were released. False when the keys cannot be read or another
// client holds them. Main thread only.
bool grab_quick_note_keys(const std::string& accelerator, std::function<void()> pressed);

// Releases the grab of `accelerator`. Main thread only.
void release_quick_note_keys(const std::string& accelerator);

}  // namespace brantle::desktop
