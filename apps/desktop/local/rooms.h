#pragma once
// The registry of page-document rooms: one Room per page that has (or
// recently had) WebSocket sessions, each with the broadcast channel its
// sessions share. The registry's lock is held only inside Rooms, and never
// together with the store's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/desktop/local/doc_channel.h"
#include "apps/desktop/local/guarded.h"
#include "brantle-core/common/uuid.h"

namespace brantle {
class Store;
}

namespace brantle::local {

// Events a room keeps for a receiver that is behind.
inline constexpr std::size_t kRoomChannelCapacity = 256;

struct Room {
  std::string epoch;                       // the page's document epoch when the room was made; never changed
  std::vector<std::uint8_t> state_vector;  // of the document its sessions hold; empty when unknown
  DocSender events;                        // the registry's own sending end
  // A fingerprint of the stored state the room was last found to hold all
  // of: publish() need not decode that state again. None after a save.
  std::optional<std::uint64_t> held_stored;
};

struct RoomMembership {
  DocSender sender;
  DocReceiver receiver;
};

using DocBytesView = std::span<const std::uint8_t>;

class Rooms {
 public:
  using Map = std::unordered_map<Uuid, Room>;

  // Finds or creates the page's room (a new one takes `epoch` and the state
  // vector of `stored_state`; an existing one is left as it is) and
  // subscribes. Rooms without receivers left are dropped first, whatever
  // their page.
  RoomMembership join(const Uuid& page_id, const std::string& epoch, DocBytesView stored_state);

  // After a session saved an update: whatever the stored document held
  // before the save beyond the room's state vector (content stored by
  // someone else and not yet relayed, e.g. by the sync cycle) is relayed
  // first with the nil origin, then the room's state vector becomes
  // `after_state_vector`. Without a room, nothing happens.
  void refresh(const Uuid& page_id, DocBytesView before_state, DocBytesView before_state_vector,
               DocBytesView after_state_vector);

  // Ends the page's room: its sessions are told to reset, and the room is
  // removed so the next session starts from the stored document.
  void reset(const Uuid& page_id);

  // Brings every room in line with the stored documents of `store`: relays
  // what a stored document holds beyond its room's state vector, or resets
  // and removes the room when its page is gone, trashed, without a document
  // or of another epoch.
  void publish(Store& store);

  // A copy of the page's room, if it has one.
  std::optional<Room> find(const Uuid& page_id) const;
  // Calls f(map) with the registry locked, for tests and diagnostics; f must
  // not call back into Rooms.
  template <typename F>
  decltype(auto) with(F&& f) {
    return map_.with(std::forward<F>(f));
  }

 private:
  Guarded<Map> map_;
};

}  // namespace brantle::local
