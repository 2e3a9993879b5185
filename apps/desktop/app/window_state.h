#pragma once
// Remembered window places: ".window-state.json" in the configuration
// folder holds, per window label, the size, position and flags a window had
// when it last changed or closed; a window of that label opens with them.
// Quiet mode has no such service: the file is neither read nor written.
//
// The file: {"<label>": {"width": 1000, "height": 700, "x": 40, "y": 30,
// "maximized": false, "visible": true, "decorated": true,
// "fullscreen": false}, ...}, written whole under a temporary name and
// renamed. A file that is damaged, truncated or holds a wrong type gives
// no remembered state at all and is replaced at the next save.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/app/window.h"
#include "brantle-core/common/core_error.h"

namespace brantle::desktop {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int width = kWindowWidth;
  int height = kWindowHeight;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The states in `bytes`; empty when the text is not exactly the format above.
WindowStates parse_window_states(std::string_view bytes);
std::string serialize_window_states(const WindowStates& states);

// A monitor's area in logical pixels.
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// Whether a monitor still contains the saved position.
bool on_some_monitor(const WindowGeometry& geometry, std::span<const MonitorArea> monitors);

// The file and what it held when read; every save writes all labels.
class WindowStateFile {
 public:
  // Reads `path` now; a missing or unreadable file holds nothing.
  explicit WindowStateFile(std::filesystem::path path);
  std::optional<WindowGeometry> find(std::string_view label) const;
  // Remembers `geometry` for `label` and writes the file when it changed.
  CoreResult<void> remember(std::string_view label, const WindowGeometry& geometry);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  WindowStates states_;
  bool damaged_ = false;  // rewrite at the next save even when nothing changed
};

// The window-state service of this process (none in quiet mode or when no
// configuration folder exists). Set once at start, before any window opens.
void install_window_state(std::unique_ptr<WindowStateFile> file);

// Called by open_window before the window is shown: applies the remembered
// state of `label` (the position only when a monitor still holds it) and
// keeps the state up to date from then on (debounced on changes, at once on
// close). Does nothing without the service.
void follow_window_state(NativeWindow window, std::string_view label);

}  // namespace brantle::desktop
