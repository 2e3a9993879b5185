#pragma once
// The three background tasks the start-up launches after the HTTP server.
// Their areas (sync, updates, meetings) are not built yet: each task ends at
// once for now, and its area replaces it with the real loop.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace brantle::local {

struct AppState;

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState> state);

}  // namespace brantle::local
