#pragma once
// The compaction of the page documents' update logs written by open rooms:
// a room's log is folded into its page's stored state once the room has
// been idle for about a second, at once when it passes its bounds (off the
// room's commits, which go on meanwhile), and at once when the room ends,
// however it ended (its last session left, a reset by the trash or by a new
// epoch, a failed save). Start-up and shutdown fold whatever logs are left.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace brantle::local {

struct AppState;

inline constexpr std::chrono::milliseconds kRoomIdleCompaction{1000};

// Runs until the process ends; waits on the rooms' signal while no room
// has anything logged.
boost::asio::awaitable<void> compact_room_logs(std::shared_ptr<AppState> state);

}  // namespace brantle::local
