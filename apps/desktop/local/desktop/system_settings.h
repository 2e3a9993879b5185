#pragma once
// How the app fits into the system: start at login (kept by the system and
// reached through the shell), hiding to the tray, desktop notifications and
// the quick-note shortcut (kept in desktop.json).

#include <array>
#include <string_view>

#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct AppState;
class Router;

// The only shortcuts the user can choose; the first is the default.
inline constexpr std::array<std::string_view, 3> kOfferedShortcuts = {"Win+Alt+N", "Ctrl+Shift+Alt+Space",
                                                                      "Ctrl+Alt+Space"};

// The eight keys of the settings when a shell is there and available, else
// {"available": false}. Never fails: what the shell cannot tell is null.
Json system_settings_json(AppState& state);
// GET /api/desktop/system.
HttpResponse get_system_settings(HttpRequest& req, AppState& state);
// PATCH /api/desktop/system: start at login first, then the shortcut's
// check, then the Prefs fields and their save, then the shortcut's
// registration; each step that succeeded stays when a later one fails.
HttpResponse update_system_settings(HttpRequest& req, AppState& state);

void register_system_settings_routes(Router& routes);

}  // namespace brantle::local
