#pragma once
// The three background tasks the start-up launches after the HTTP server:
// the sync loop, the periodic update check and the call-application watch
// (declared by its module, meetings/meeting_watch.h). Each runs until the
// process ends (the watch ends at once without a microphone scanner).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "apps/desktop/local/meetings/meeting_watch.h"

namespace brantle::local {

struct AppState;

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState> state);
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState> state);

}  // namespace brantle::local
