#pragma once
// The page-document rooms held in AppState; the WebSocket sessions that join
// them (and their broadcast channel) come with the document socket.

#include <cstdint>
#include <string>
#include <vector>

namespace brantle::local {

struct Room {
  std::string epoch;                       // the page's document epoch when the room was made
  std::vector<std::uint8_t> state_vector;  // of the document its sessions hold
};

}  // namespace brantle::local
