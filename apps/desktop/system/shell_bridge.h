#pragma once
// The only way from the local server to the desktop shell. The shell hands
// its implementation to AppState once the server runs; without a shell (the
// headless tool, tests) the slot stays empty and callers do nothing. Every
// operation is called from the runtime's worker threads, so an
// implementation is safe to call from any thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace brantle {

// What an update check found: the offered version, the release notes and
// the manifest's publication date when it is a JSON string.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool operator==(const UpdateInfo&) const = default;
};

// One update check: none when nothing newer is offered, else what was found;
// the failure text otherwise. It blocks (network), so callers run it on the
// blocking pool.
using UpdateCheckTask = std::function<std::expected<std::optional<UpdateInfo>, std::string>()>;
// Installs the update the last successful check found and restarts the
// program; it returns only when it failed (or installed without a restart).
using UpdateInstallTask = std::function<std::expected<void, std::string>()>;

class ShellBridge {
 public:
  virtual ~ShellBridge() = default;

  // Shows one desktop notification; one that cannot be shown is dropped.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Whether the shell offers its system services (start at login, the
  // shortcut); false reads like no shell at all.
  virtual bool is_available() = 0;
  // Whether the system's start-at-login entry of the app exists; the failure
  // text when the shell cannot tell.
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  // Creates (true) or removes (false) the start-at-login entry; a failure
  // comes back as text.
  virtual std::expected<void, std::string> set_autostart(bool enabled) = 0;
  // Registers the global quick-note shortcut in place of the previous one,
  // or removes it when given none ("Win" is the system's "Super" key); a
  // failure comes back as text, which the shell also keeps for shortcut().
  virtual std::expected<void, std::string> set_shortcut(const std::optional<std::string>& keys) = 0;
  // The message of the last set_shortcut when it failed; none after a
  // success or a call without keys.
  virtual std::optional<std::string> shortcut() = 0;
  // The running program's version text ("0.2.0").
  virtual std::string version() = 0;
  // Tasks that check for and install updates; nothing happens until the
  // caller runs them.
  virtual UpdateCheckTask check_update() = 0;
  virtual UpdateInstallTask install_update() = 0;
  // Tells the shell whether a meeting is being recorded (the tray's record
  // item and tooltip follow it); never fails.
  virtual void set_recording(bool recording) = 0;
  // Shows the file's folder in the system's file manager with the file
  // selected (a relative path is taken from the current folder); the
  // opener's message when it fails.
  virtual std::expected<void, std::string> reveal_in_folder(const std::string& path) = 0;
};

}  // namespace brantle
