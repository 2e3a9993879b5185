#pragma once
// The tray icon and its menu, the close-to-tray rule of the main window and
// the tray's sync task.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/app/config.h"
#include "apps/desktop/app/window.h"

namespace brantle::local {
struct AppState;
}

namespace brantle::desktop {

class Shell;

// Builds the tray icon (id "brantle", title "Brantle") with its ten-entry
// menu, once per process; the shell's error text when a part cannot be made.
// Main thread only.
std::expected<void, std::string> build_tray(const Shell& shell, const AppContext& context);

// A menu item was activated: "show", "note", "window", "sync", "record",
// "reload" or "quit" (other ids do nothing). Main thread only.
void on_menu_event(const Shell& shell, std::string_view id);

// The recording indicator: the record item's text and the icon's title.
// Nothing before the tray exists. Main thread only.
void set_tray_recording(bool recording);

// A close request of the window labelled `label`: true when it was turned
// into hiding the main window (the close is cancelled). Main thread only.
bool on_window_close_request(const Shell* shell, std::string_view label, NativeWindow window);

// One forced sync cycle and its notices, as a detached task on the runtime.
void spawn_sync_now(std::shared_ptr<local::AppState> state);

// The tray's texts, exposed for the tests.
inline constexpr const char* kRecordLabel = "Record meeting";
inline constexpr const char* kStopRecordingLabel = "Stop recording";
inline constexpr const char* kTrayTitle = "Brantle";
inline constexpr const char* kTrayRecordingTitle = "Brantle: recording a meeting";

// The record item and the icon's title as they stand (empty before the tray).
std::string tray_record_label();
std::string tray_title();

}  // namespace brantle::desktop
