#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::desktop {

std::shared_ptr<PendingUpdateSlot> make_pending_update_slot() { return std::make_shared<PendingUpdateSlot>(); }

// Each task keeps its own reference to the pending update, so it stays valid
// however long the task runs.
UpdateCheckTask SystemShell::check_update() {
  return [slot = pending_update_, running = version()]() -> std::expected<std::optional<UpdateInfo>, std::string> {
    auto found = platform::check_for_update(platform::updater_settings(), running);
    if (!found) return std::unexpected(found.error());
    slot->with([&](std::optional<platform::PendingUpdate>& pending) { pending = *found; });
    if (!*found) return std::optional<UpdateInfo>{};
    return (*found)->info;
  };
}

UpdateInstallTask SystemShell::install_update() {
  return [slot = pending_update_]() -> std::expected<void, std::string> {
    auto pending = slot->snapshot();
    if (!pending) return std::unexpected(std::string("Check for updates first"));
    auto target = platform::install_target();
    if (!target) return std::unexpected(target.error());
    if (auto ok = platform::install_package(*pending, platform::updater_settings().pubkey, *target); !ok) {
      return std::unexpected(ok.error());
    }
    // Like quitting: nothing to save first, every write is committed.
    return std::unexpected(platform::restart(*target));
  };
}

}  // namespace brantle::desktop
