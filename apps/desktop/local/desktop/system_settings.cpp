/*
 * Serves the desktop system-settings routes. GET returns the object built by system_settings_json.
 * PATCH applies the body's recognised keys through the shell and Prefs, then replies with that
 * same object, so the client sees the state after the change. Keys with a wrong type are skipped
 * rather than refused; only a shortcut string outside the offered list gives a 400.
 */
#include "apps/desktop/local/desktop/system_settings.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "apps/desktop/system/shell_bridge.h"

namespace brantle::local {
namespace {

// The shell when it is set and offers its system services; none otherwise.
std::shared_ptr<ShellBridge> available_shell(AppState& state) {
  // A shell that is set but unavailable counts as none, so callers test only for null.
  auto shell = state.shell.get();
  if (!shell || !shell->is_available()) return nullptr;
  return shell;
}

// Gives a key's value only when the body is an object and the key holds a boolean. A missing key
// or any other type gives nullopt, so that field is left untouched.
std::optional<bool> bool_key(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

Json system_settings_json(AppState& state) {
  Prefs prefs = state.prefs.snapshot();
  auto shell = available_shell(state);
  if (!shell) return Json{{"available", false}};
  // Either query may come back empty; that value is then null in the reply instead of failing it.
  auto autostart = shell->autostart_enabled();
  auto shortcut_error = shell->shortcut();
  Json offered = Json::array();
  // The client gets exactly the list that update_system_settings accepts for "shortcut".
  for (auto keys : kOfferedShortcuts) offered.push_back(std::string(keys));
  return Json{{"available", true},
              {"close_to_tray", prefs.close_to_tray},
              {"notifications", prefs.notifications},
              {"quick_note_shortcut", prefs.quick_note_shortcut},
              {"shortcut", prefs.quick_note_keys},
              {"shortcut_error", shortcut_error ? Json(*shortcut_error) : Json(nullptr)},
              {"shortcuts", std::move(offered)},
              {"start_at_login", autostart ? Json(*autostart) : Json(nullptr)}};
}

HttpResponse get_system_settings(HttpRequest&, AppState& state) { return api_response(system_settings_json(state)); }

HttpResponse update_system_settings(HttpRequest& req, AppState& state) {
  auto body = json_body(req);
  if (!body) return error_reply(body.error());
  auto shell = available_shell(state);
  if (!shell) return error_reply(ApiError::make(404, "This feature is not available in the desktop app"));

  // Applied before anything else is checked: a later 400 or a failed save leaves this change in
  // place.
  if (auto start = bool_key(*body, "start_at_login")) {
    auto changed = shell->set_autostart(*start);
    if (!changed) {
      return error_reply(ApiError::make(500, "Internal error: Unable to change start at login: " + changed.error()));
    }
  }

  std::optional<std::string> keys;
  // The shortcut is registered again when it is switched on or off or its keys change. A
  // quick_note_shortcut that is not a boolean triggers neither.
  bool register_again = bool_key(*body, "quick_note_shortcut").has_value();
  if (body->is_object()) {
    if (auto it = body->find("shortcut"); it != body->end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      // Example: "Ctrl+Alt+Space" passes, while "F1" returns 400 before any Prefs field is
      // written. A shortcut that is not a string is ignored.
      if (std::find(kOfferedShortcuts.begin(), kOfferedShortcuts.end(), text) == kOfferedShortcuts.end()) {
        return error_reply(ApiError::make(400, "Choose one of the offered shortcuts"));
      }
      keys = text;
      register_again = true;
    }
  }

  auto close_to_tray = bool_key(*body, "close_to_tray");
  auto notifications = bool_key(*body, "notifications");
  auto quick_note = bool_key(*body, "quick_note_shortcut");
  // Saved even when nothing changed; a failed save keeps the values in
  // memory for the next successful one.
  auto saved = state.prefs.update([&](Prefs& p) {
    if (close_to_tray) p.close_to_tray = *close_to_tray;
    if (notifications) p.notifications = *notifications;
    if (quick_note) p.quick_note_shortcut = *quick_note;
    if (keys) p.quick_note_keys = *keys;
  });
  // After a failed save, the shortcut is not registered again.
  if (!saved) return error_reply(ApiError::make(500, "Internal error: " + saved.error()));

  // A registration that fails is no error here: the shell keeps its message
  // and the reply shows it.
  if (register_again) apply_quick_note_shortcut(state);
  return api_response(system_settings_json(state));
}

void register_system_settings_routes(Router& r) {
  r.add("/api/desktop/system", "GET", plain_handler<get_system_settings>());
  r.add("/api/desktop/system", "PATCH", plain_handler<update_system_settings>());
}

}  // namespace brantle::local
