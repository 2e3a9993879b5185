/*
 * Serves the desktop update status, check and install routes, and runs the periodic background
 * check, all through the shell bridge. Checks and installs take update_lock one at a time. Each
 * sets its flag in update_state, runs the shell's task through run_long, and writes the result
 * back. The status object is read before the lock is released. A check reports an update for
 * notification only when its version differs from the last one notified, so each version is
 * announced once. When no shell is available, routes answer 404 and the status reports only
 * `available: false`.
 */
#include "apps/desktop/local/updates.h"

#include <fmt/format.h>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/local/http/timer.h"

namespace brantle::local {
namespace {

using CheckResult = std::expected<std::optional<UpdateInfo>, std::string>;

// The shell when it offers its services; none reads like no shell at all.
std::shared_ptr<ShellBridge> available_shell(AppState& state) {
  auto shell = state.shell.get();
  // A shell that reports itself unavailable is dropped, so callers need to test for only one case.
  if (shell && !shell->is_available()) shell.reset();
  return shell;
}

ApiError no_feature() { return ApiError::make(404, "This feature is not available in the desktop app"); }

nlohmann::json info_json(const UpdateInfo& info) {
  nlohmann::json j;
  j["version"] = info.version;
  // Missing notes or date are sent as null, not omitted.
  j["notes"] = info.notes ? nlohmann::json(*info.notes) : nlohmann::json(nullptr);
  j["date"] = info.date ? nlohmann::json(*info.date) : nlohmann::json(nullptr);
  return j;
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json status_of(ShellBridge& shell, const UpdateState& s) {
  nlohmann::json j;
  j["available"] = true;
  j["version"] = shell.version();
  // `update` is whatever the last successful check found, or null.
  j["update"] = s.update ? info_json(*s.update) : nlohmann::json(nullptr);
  j["checked_at"] = optional_text(s.checked_at);
  j["error"] = optional_text(s.error);
  j["checking"] = s.checking;
  j["installing"] = s.installing;
  return j;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct CheckReport {
  CheckResult result;
  nlohmann::json status;  // the status object as this check left it
};

// The check, with the status object read before update_lock is released, so
// that a caller answers the state of its own check even when another one
// waits behind it.
boost::asio::awaitable<CheckReport> check_and_report(std::shared_ptr<AppState> state,
                                                     std::shared_ptr<ShellBridge> shell) {
  // The checking flag is set only once the lock is held, so a check that waits behind another does
  // not show as checking yet.
  auto held = co_await state->update_lock.lock();
  state->update_state.with([](UpdateState& s) { s.checking = true; });
  // GCC 12 may destroy a temporary of a co_await expression twice: the
  // task (which owns state of the shell's) is a named local.
  auto task = shell->check_update();
  auto ran = co_await run_long(state->runtime, std::move(task));
  // A failure of run_long itself becomes error text and is recorded like a failed check.
  CheckResult result = ran ? std::move(*ran) : CheckResult(std::unexpected(ran.error().text()));
  std::string checked_at = format_timestamp(now_ms());
  CheckResult outcome = state->update_state.with([&](UpdateState& s) -> CheckResult {
    s.checking = false;
    s.checked_at = checked_at;
    // A failed check keeps the previously found update and sets only the error.
    if (!result) {
      s.error = result.error();
      return std::unexpected(result.error());
    }
    s.error.reset();
    // A successful check that finds nothing stores an empty value, clearing an older update.
    s.update = *result;
    // Example: with notified_version "2.1", a check that finds "2.1" returns empty and one that
    // finds "2.2" returns it and records "2.2".
    if (*result && s.notified_version != (*result)->version) {
      s.notified_version = (*result)->version;
      return *result;
    }
    return std::optional<UpdateInfo>{};
  });
  nlohmann::json status = status_of(*shell, state->update_state.snapshot());
  held.release();
  co_return CheckReport{std::move(outcome), std::move(status)};
}

boost::asio::awaitable<HttpResponse> get_status(HttpRequest&, std::shared_ptr<AppState> state) {
  co_return api_response(update_status_json(*state));
}

boost::asio::awaitable<HttpResponse> post_check(HttpRequest&, std::shared_ptr<AppState> state) {
  auto shell = available_shell(*state);
  if (!shell) co_return error_reply(no_feature());
  // The outcome is in UpdateState already; the answer is the status.
  auto report = co_await check_and_report(state, shell);
  co_return api_response(std::move(report.status));
}

boost::asio::awaitable<HttpResponse> post_install(HttpRequest&, std::shared_ptr<AppState> state) {
  auto shell = available_shell(*state);
  if (!shell) co_return error_reply(no_feature());
  // The update is looked up before taking the lock, from the state the last check left.
  if (!state->update_state.snapshot().update) co_return error_reply(ApiError::make(400, "There is no update to install"));

  auto held = co_await state->update_lock.lock();
  state->update_state.with([](UpdateState& s) { s.installing = true; });
  auto task = shell->install_update();
  // A successful install restarts the program and never comes back here.
  // The download may take minutes: on a thread of its own, not the pool.
  auto ran = co_await run_long(state->runtime, std::move(task));
  std::optional<std::string> failure;
  // There are two ways to fail: run_long itself fails, or the install task returns an error.
  if (!ran) failure = ran.error().text();
  else if (!*ran) failure = ran->error();
  state->update_state.with([&](UpdateState& s) {
    s.installing = false;
    // Without a failure, any earlier error is left in place.
    if (failure) s.error = *failure;
  });
  nlohmann::json status = status_of(*shell, state->update_state.snapshot());
  held.release();
  // The failure is also kept in update_state, so a later status read shows it.
  if (failure) co_return error_reply(ApiError::make(502, "Unable to install the update: " + *failure));
  co_return api_response(std::move(status));
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> run_update_check(
    std::shared_ptr<AppState> state) {
  auto shell = available_shell(*state);
  // This error does not reach update_state, so the status is unchanged.
  if (!shell) co_return std::unexpected(std::string("Updates are not available here"));
  auto report = co_await check_and_report(state, shell);
  co_return std::move(report.result);
}

nlohmann::json update_status_json(AppState& state) {
  auto shell = available_shell(state);
  if (!shell) return nlohmann::json{{"available", false}};
  return status_of(*shell, state.update_state.snapshot());
}

void register_update_routes(Router& router) {
  router.add("/api/desktop/update", "GET", get_status);
  router.add("/api/desktop/update/check", "POST", post_check);
  router.add("/api/desktop/update/install", "POST", post_install);
}

boost::asio::awaitable<void> watch_updates_on(std::shared_ptr<AppState> state, TimeSource& time) {
  // A false wait ends the watch, both before the first check and between later ones.
  if (!co_await time.wait_for(kFirstUpdateCheck)) co_return;
  for (;;) {
    // The shell is tested on each round, so checks begin whenever the shell becomes available.
    if (available_shell(*state)) {
      auto found = co_await run_update_check(state);
      // Only a newly seen version is returned here, so the same update is not announced twice.
      if (found && *found) {
        notify(*state, fmt::format("Brantle {} is available", (*found)->version),
               "Install it under More \u2192 Sync and server \u2192 Updates.");
      }
    }
    if (!co_await time.wait_for(kUpdateCheckInterval)) co_return;
  }
}

}  // namespace brantle::local
