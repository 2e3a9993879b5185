#pragma once
// The background sync loop: runs a cycle 3 s after the last of a burst of
// local changes, and every 60 s without any, for the life of the process.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace brantle::local {

struct AppState;
class TimeSource;

inline constexpr std::chrono::seconds kSyncPeriod{60};
inline constexpr std::chrono::seconds kSyncQuietPeriod{3};

// The clock the loop, the server-list refresh and the inbox mark read: the
// sync clock the server was started with (the system clocks, or a test's
// virtual clock).
TimeSource& sync_time(AppState& state);

// Runs for the life of the server (ends only once AppState is gone). Waits for AppState.changed or the 60 s deadline; a change
// starts a quiet period that lasts until 3 s pass without another (the
// deadline is not watched meanwhile). Then the next deadline is set, and
// when the network policy allows an unforced sync, one cycle runs through
// notify_sync_problems. A change during a cycle stays pending.
boost::asio::awaitable<void> run_sync_loop(std::shared_ptr<AppState> state);

}  // namespace brantle::local
