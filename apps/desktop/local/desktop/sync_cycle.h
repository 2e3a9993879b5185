#pragma once
// One sync cycle of a connected workspace, and the route that runs one at
// the user's request. Cycles never overlap: each holds AppState.sync_lock
// from before its first request to its end.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;
class Router;

using SyncResult = std::expected<void, ApiError>;

// Runs one cycle: nothing for a standalone workspace, needs_sign_in for one
// without a device token; otherwise, under the sync lock, the server lists
// (at most every 900 s), bootstrap, push, pull, page documents and a second
// push, then the outcome recorded in SyncStatus and, after a completed
// cycle, the server's new notifications. `forced` skips the network
// policy. A refusal by the policy counts as success. Whatever ends the
// cycle (even the task being dropped), the lock is released and `syncing`
// cleared.
boost::asio::awaitable<SyncResult> run_sync_cycle(std::shared_ptr<AppState> state, bool forced);

// POST /api/desktop/sync: one forced cycle, then the desktop status.
boost::asio::awaitable<HttpResponse> sync_now(HttpRequest& req, std::shared_ptr<AppState> state);

// GET /api/desktop/status: the desktop status object.
boost::asio::awaitable<HttpResponse> desktop_status(HttpRequest& req, std::shared_ptr<AppState> state);

// The status, sync-now and sync-settings routes.
void register_desktop_sync_routes(Router& routes);

}  // namespace brantle::local
