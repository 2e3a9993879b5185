#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::desktop {

std::shared_ptr<PendingUpdateSlot> make_pending_update_slot() { return std::make_shared<PendingUpdateSlot>(); }

// Each task keeps its own reference to the pending update, so it stays valid
// however long the task runs.
UpdateCheckTask SystemShell::check_update() {
  return [slot = pending_update_, running = version()]() -> std::expected<std::optional<UpdateInfo>, std::string> {
    auto found = platform::check_for_update(platform::updater_settings(), running, platform::update_platform());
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
    // An AppImage is one file; an installed copy is the program and its
    // library, replaced together from the archive package.
    const auto pubkey = platform::updater_settings().pubkey;
    auto installed = platform::update_platform() == platform::kUpdatePlatform
                         ? platform::install_package(*pending, pubkey, *target)
                         : platform::install_archive(*pending, pubkey, *target);
    if (!installed) return std::unexpected(installed.error());
    // Like quitting: nothing to save first, every write is committed.
    return std::unexpected(platform::restart(*target));
  };
}

}  // namespace brantle::desktop
