#include "apps/desktop/app/system_shell.h"

#include <fmt/format.h>

#include "apps/desktop/app/shell.h"

namespace brantle::desktop {

SystemShell::SystemShell(Shell& handle) : handle_(handle), pending_update_(make_pending_update_slot()) {}

// Notifications, start at login, the shortcut, the tray and the file
// manager are not connected yet: each answers as a system without them.
void SystemShell::show_notification(const std::string&, const std::string&) {}

bool SystemShell::is_available() { return true; }

std::expected<bool, std::string> SystemShell::autostart_enabled() {
  return std::unexpected(std::string("start at login is not supported yet"));
}

std::expected<void, std::string> SystemShell::set_autostart(bool) {
  return std::unexpected(std::string("start at login is not supported yet"));
}

std::expected<void, std::string> SystemShell::set_shortcut(const std::optional<std::string>& keys) {
  std::lock_guard hold(registered_mu_);
  registered_shortcut_.reset();
  if (!keys) {
    shortcut_error_.with([](std::optional<std::string>& e) { e.reset(); });
    return {};
  }
  std::string message = fmt::format("{} is used by another app. Choose other keys.", *keys);
  shortcut_error_.with([&](std::optional<std::string>& e) { e = message; });
  return std::unexpected(message);
}

std::optional<std::string> SystemShell::shortcut() { return shortcut_error_.snapshot(); }

std::string SystemShell::version() { return "0.2.0"; }

void SystemShell::set_recording(bool) {}

std::expected<void, std::string> SystemShell::reveal_in_folder(const std::string&) {
  return std::unexpected(std::string("no file manager is connected yet"));
}

}  // namespace brantle::desktop
