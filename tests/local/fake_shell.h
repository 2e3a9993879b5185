#pragma once
// A desktop shell for tests: records every call and every notification, and
// can be told to answer unavailable or to fail the operations that can fail.
// Handlers call it from the runtime's worker threads, so it locks itself.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/system/shell_bridge.h"

namespace brantle::testing {

class FakeShellBridge : public ShellBridge {
 public:
  // One call: the operation's name and its argument as text, if it has one
  // ("true"/"false" for set_autostart; none for set_shortcut without keys).
  struct Call {
    std::string op;
    std::optional<std::string> arg;
    bool operator==(const Call&) const = default;
  };

  // ---- What the shell answers

  void set_available(bool available) {
    std::lock_guard hold(mu_);
    available_ = available;
  }
  // autostart_enabled() fails with `text` (none: answers the entry's state).
  void fail_autostart_enabled(std::optional<std::string> text) {
    std::lock_guard hold(mu_);
    autostart_enabled_error_ = std::move(text);
  }
  // set_autostart() fails with `text` and changes nothing (none: succeeds).
  void fail_set_autostart(std::optional<std::string> text) {
    std::lock_guard hold(mu_);
    set_autostart_error_ = std::move(text);
  }
  // set_shortcut() with keys fails with `text`, kept for shortcut() (none:
  // succeeds). A call without keys always succeeds.
  void fail_set_shortcut(std::optional<std::string> text) {
    std::lock_guard hold(mu_);
    set_shortcut_error_ = std::move(text);
  }

  // ---- What the shell was asked

  std::vector<Call> calls() const {
    std::lock_guard hold(mu_);
    return calls_;
  }
  // The arguments of every call of `op`, in order.
  std::vector<std::optional<std::string>> calls_of(const std::string& op) const {
    std::lock_guard hold(mu_);
    std::vector<std::optional<std::string>> out;
    for (const auto& c : calls_) {
      if (c.op == op) out.push_back(c.arg);
    }
    return out;
  }
  // Every notification shown, as (title, body).
  std::vector<std::pair<std::string, std::string>> notifications() const {
    std::lock_guard hold(mu_);
    return notifications_;
  }
  // The start-at-login entry as the fake keeps it.
  bool autostart() const {
    std::lock_guard hold(mu_);
    return autostart_;
  }
  // The keys registered now; none when nothing is.
  std::optional<std::string> registered() const {
    std::lock_guard hold(mu_);
    return registered_;
  }
  void clear_calls() {
    std::lock_guard hold(mu_);
    calls_.clear();
  }

  // ---- ShellBridge

  void show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard hold(mu_);
    calls_.push_back({"show_notification", title});
    notifications_.emplace_back(title, body);
  }
  bool is_available() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"is_available", std::nullopt});
    return available_;
  }
  std::expected<bool, std::string> autostart_enabled() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"autostart_enabled", std::nullopt});
    if (autostart_enabled_error_) return std::unexpected(*autostart_enabled_error_);
    return autostart_;
  }
  std::expected<void, std::string> set_autostart(bool enabled) override {
    std::lock_guard hold(mu_);
    calls_.push_back({"set_autostart", enabled ? "true" : "false"});
    if (set_autostart_error_) return std::unexpected(*set_autostart_error_);
    autostart_ = enabled;
    return {};
  }
  std::expected<void, std::string> set_shortcut(const std::optional<std::string>& keys) override {
    std::lock_guard hold(mu_);
    calls_.push_back({"set_shortcut", keys});
    registered_.reset();
    shortcut_message_.reset();
    if (!keys) return {};
    if (set_shortcut_error_) {
      shortcut_message_ = *set_shortcut_error_;
      return std::unexpected(*set_shortcut_error_);
    }
    registered_ = keys;
    return {};
  }
  void set_recording(bool recording) override {
    std::lock_guard hold(mu_);
    calls_.push_back({"set_recording", recording ? "true" : "false"});
  }
  // reveal_in_folder() fails with `text` (none: succeeds).
  void fail_reveal(std::optional<std::string> text) {
    std::lock_guard hold(mu_);
    reveal_error_ = std::move(text);
  }
  std::expected<void, std::string> reveal_in_folder(const std::string& path) override {
    std::lock_guard hold(mu_);
    calls_.push_back({"reveal_in_folder", path});
    if (reveal_error_) return std::unexpected(*reveal_error_);
    return {};
  }
  // What check_update's task yields and install_update's task fails with
  // (by default: nothing newer; "no update was installed").
  void set_check_result(std::expected<std::optional<UpdateInfo>, std::string> result) {
    std::lock_guard hold(mu_);
    check_result_ = std::move(result);
  }
  void set_install_result(std::expected<void, std::string> result) {
    std::lock_guard hold(mu_);
    install_result_ = std::move(result);
  }
  std::string version() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"version", std::nullopt});
    return "0.2.0";
  }
  UpdateCheckTask check_update() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"check_update", std::nullopt});
    return [this] {
      std::lock_guard inner(mu_);
      return check_result_;
    };
  }
  UpdateInstallTask install_update() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"install_update", std::nullopt});
    return [this] {
      std::lock_guard inner(mu_);
      return install_result_;
    };
  }
  std::optional<std::string> shortcut() override {
    std::lock_guard hold(mu_);
    calls_.push_back({"shortcut", std::nullopt});
    return shortcut_message_;
  }

 private:
  mutable std::mutex mu_;
  bool available_ = true;
  bool autostart_ = false;
  std::optional<std::string> registered_;
  std::optional<std::string> shortcut_message_;
  std::optional<std::string> autostart_enabled_error_;
  std::optional<std::string> set_autostart_error_;
  std::optional<std::string> set_shortcut_error_;
  std::optional<std::string> reveal_error_;
  std::expected<std::optional<UpdateInfo>, std::string> check_result_{std::nullopt};
  std::expected<void, std::string> install_result_{std::unexpected(std::string("no update was installed"))};
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> notifications_;
};

}  // namespace brantle::testing
