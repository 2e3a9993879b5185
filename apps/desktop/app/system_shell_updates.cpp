#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::desktop {

std::shared_ptr<PendingUpdateSlot> make_pending_update_slot() { return std::make_shared<PendingUpdateSlot>(); }

// No update endpoint is connected yet: every check fails plainly.
UpdateCheckTask SystemShell::check_update() {
  return []() -> std::expected<std::optional<UpdateInfo>, std::string> {
    return std::unexpected(std::string("Unable to check for updates: no update service is configured"));
  };
}

UpdateInstallTask SystemShell::install_update() {
  return []() -> std::expected<void, std::string> { return std::unexpected(std::string("Check for updates first")); };
}

}  // namespace brantle::desktop
