#pragma once
// The page-document rooms held in AppState; the WebSocket sessions that join
// them (and their broadcast channel) come with the document socket.

#include <cstdint>
#include <string>
#include <vector>

#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;

struct Room {
  std::string epoch;                       // the page's document epoch when the room was made
  std::vector<std::uint8_t> state_vector;  // of the document its sessions hold
};

// Ends the page's room: its sessions are told to reset, and the room is
// removed so the next session starts from the stored document.
void reset_room(AppState& state, const Uuid& page_id);

}  // namespace brantle::local
