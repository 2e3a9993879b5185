#pragma once
// The only way from the local server to the desktop shell. The shell hands
// its implementation to AppState once the server runs; without a shell (the
// headless tool, tests) the slot stays empty and callers do nothing.

#include <expected>
#include <optional>
#include <string>

namespace brantle {

class ShellBridge {
 public:
  virtual ~ShellBridge() = default;

  // Shows one desktop notification; one that cannot be shown is dropped.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Registers the global quick-note shortcut in place of the previous one,
  // or removes it when given none; a failure comes back as text.
  virtual std::expected<void, std::string> set_shortcut(const std::optional<std::string>& keys) = 0;
};

}  // namespace brantle
