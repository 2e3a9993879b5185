#pragma once
// Updates as the local API shows them: one check with its bookkeeping in
// UpdateState, the status object, the three /api/desktop/update routes and
// the periodic check. The checking and installing themselves are the
// shell's (ShellBridge::check_update / install_update).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/desktop/local/updates_state.h"

namespace brantle::local {

struct AppState;
class Router;
class TimeSource;

// One complete check: waits for update_lock, runs the shell's check task on
// the blocking pool and records the outcome. Yields the found UpdateInfo
// only when that version was not reported before; fails with "Updates are
// not available here" (UpdateState untouched) without an available shell.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> run_update_check(
    std::shared_ptr<AppState> state);

// The status object of the update routes (keys in byte order);
// {"available":false} without an available shell.
nlohmann::json update_status_json(AppState& state);

// GET /api/desktop/update, POST /api/desktop/update/check and /install.
void register_update_routes(Router& router);

// The first pause of the periodic check and the pause after each pass.
inline constexpr std::chrono::seconds kFirstUpdateCheck{20};
inline constexpr std::chrono::seconds kUpdateCheckInterval{43200};

// The periodic check on `time`: a pass at kFirstUpdateCheck, then
// kUpdateCheckInterval after the end of each pass; a newly reported version
// becomes a notification. Runs until cancelled.
boost::asio::awaitable<void> watch_updates_on(std::shared_ptr<AppState> state, TimeSource& time);

}  // namespace brantle::local
