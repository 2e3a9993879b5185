#pragma once
// The desktop shell's side of ShellBridge: notifications, start at login,
// the quick-note keys, updates, the tray's recording indicator and the file
// manager. One instance lives for the whole process, made by the setup step
// once the local server runs.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/desktop/local/guarded.h"
#include "apps/desktop/system/shell_bridge.h"

namespace brantle::platform {
struct PendingUpdate;
}

namespace brantle::desktop {

class Shell;

// The update the last successful check found, shared with the check and
// install tasks (each holds its own reference).
using PendingUpdateSlot = local::Guarded<std::optional<platform::PendingUpdate>>;
std::shared_ptr<PendingUpdateSlot> make_pending_update_slot();

class SystemShell final : public ShellBridge {
 public:
  // `handle` reaches the shell's services; it outlives the process's last call.
  explicit SystemShell(Shell& handle);

  void show_notification(const std::string& title, const std::string& body) override;
  bool is_available() override;
  std::expected<bool, std::string> autostart_enabled() override;
  std::expected<void, std::string> set_autostart(bool enabled) override;
  std::expected<void, std::string> set_shortcut(const std::optional<std::string>& keys) override;
  std::optional<std::string> shortcut() override;
  std::string version() override;
  UpdateCheckTask check_update() override;
  UpdateInstallTask install_update() override;
  void set_recording(bool recording) override;
  std::expected<void, std::string> reveal_in_folder(const std::string& path) override;

 private:
  Shell& handle_;
  std::shared_ptr<PendingUpdateSlot> pending_update_;
  // Held for the whole of set_shortcut, so two calls never interleave.
  std::mutex registered_mu_;
  std::optional<std::string> registered_shortcut_;
  local::Guarded<std::optional<std::string>> shortcut_error_;
};

}  // namespace brantle::desktop
