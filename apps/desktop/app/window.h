#pragma once
// Windows of the desktop shell: every window is a native window holding one
// web view, made by open_window. The built-in content (the start-failure
// page) is served to the web views through the brantle-shell:// scheme.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/app/config.h"
#include "apps/desktop/platform/system_opener.h"

struct _GtkWidget;

namespace brantle::desktop {

class Shell;

using NativeWindow = _GtkWidget*;

// What a window shows: an absolute URL of the local server, or a path of
// the built-in content ("index.html?error=...").
struct WindowAddress {
  enum class Kind { url, built_in };
  Kind kind = Kind::url;
  std::string text;

  static WindowAddress url(std::string u) { return {Kind::url, std::move(u)}; }
  static WindowAddress built_in(std::string path) { return {Kind::built_in, std::move(path)}; }
  // The address the web view loads.
  std::string uri() const;
};

inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 720;
inline constexpr int kWindowMinHeight = 480;

struct WindowPosition {
  double x = 2720;
  double y = 120;
  bool operator==(const WindowPosition&) const = default;
};
// The quiet-mode position from a BRANTLE_DESKTOP_POSITION value: "x,y" split
// at the first ",", each half trimmed and read as a decimal number; the
// default (2720, 120) when unset or unreadable.
WindowPosition quiet_window_position(const std::optional<std::string>& value);

// The languages the web views report, most wanted first: LANGUAGE's
// entries, then the locale's ("pl_PL", "pl"); empty under the C locale alone.
std::vector<std::string> web_view_languages();

// Prepares the default web context of the process: the built-in content of
// `context` under brantle-shell:// and the user's languages; later calls do
// nothing. Call after GTK is up; the context must outlive every web view.
void register_shell_content(const AppContext& context);

// Whether `dri` (the system's /dev/dri) holds a GPU render node
// ("renderD128", ...). Without one, GL is a software rasteriser and the web
// views paint without accelerated compositing.
bool gpu_render_node_present(const std::filesystem::path& dri);

// Makes the main window's web view ahead of its window and starts its web
// and network processes, so they start up while the local server starts.
// Call after register_shell_content; open_window("main", ...) then uses
// that view.
void prewarm_web_view();

// Builds and shows (or only realises, when !visible) a window labelled
// `label` on `address`; the shell's error text when it cannot be built.
std::expected<NativeWindow, std::string> open_window(std::string_view label, const WindowAddress& address,
                                                     bool visible);

// What every window's handlers reach: the shell (app origin, AppState) and
// the system opener. Set once at start, before the first window; either may
// stay unset (no origin: only built-in and "about:" pages load; no opener:
// nothing is handed out). Neither is owned.
void set_window_shell(const Shell* shell);
void set_window_opener(platform::SystemOpener* opener);
// The opener set above, or nullptr.
platform::SystemOpener* window_opener();

// Brings the main window to the front: re-created on
// "http://127.0.0.1:{port}/" when it was closed and the local server runs;
// unminimised, shown and, outside quiet mode, focused. Every failure is
// ignored.
void show_main_window();

// Runs `script` in the page of the window labelled `label`; nothing when
// there is no such window. The outcome is not awaited and errors are ignored.
void eval_in_window(std::string_view label, const std::string& script);

// Like eval_in_window, for scripts that move the web interface: they run
// only in an interface page. While the window is still loading (the start
// address, its redirect, a page not yet finished) the script waits and runs
// when the load finishes on an interface page; a later one replaces a
// waiting one, so the last route asked for wins.
void eval_in_app_page(std::string_view label, const std::string& script);

// The window labelled `label`, or nullptr.
NativeWindow find_window(std::string_view label);

// Open windows (a hidden one counts). When the count drops to zero the
// event loop is told to quit.
int open_window_count();

// Sets the application icon (the built-in PNGs) as the default of every window.
void set_default_window_icon(const AppContext& context);

}  // namespace brantle::desktop
