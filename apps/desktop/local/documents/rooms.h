#pragma once
// The registry of page-document rooms: one Room per page that has (or
// recently had) WebSocket sessions, each with the broadcast channel its
// sessions share. The registry's lock is held only inside Rooms, and never
// together with the store's.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/desktop/local/documents/doc_channel.h"
#include "apps/desktop/local/guarded.h"
#include "apps/desktop/local/documents/room_doc.h"
#include "brantle-core/common/uuid.h"

namespace brantle {
class Store;
}

namespace brantle::local {

// Events a room keeps for a receiver that is behind.
inline constexpr std::size_t kRoomChannelCapacity = 256;

struct Room {
  std::string epoch;              // the page's document epoch when the room was made; never changed
  DocSender events;               // the registry's own sending end
  std::shared_ptr<RoomDoc> doc;   // the document its sessions share, and their saves
};

struct RoomMembership {
  DocSender sender;
  DocReceiver receiver;
  std::shared_ptr<RoomDoc> doc;
};

class Rooms {
 public:
  using Map = std::unordered_map<Uuid, Room>;

  Rooms() = default;
  // Ends the compaction task's wait on logged().
  ~Rooms();
  Rooms(const Rooms&) = delete;
  Rooms& operator=(const Rooms&) = delete;

  // Finds or creates the page's room (a new one takes `epoch` and decodes
  // `stored_state`, read when `held_version` (Store::doc_version) was current
  // or later; an existing one is left as it is) and subscribes. Rooms
  // without receivers left are dropped first, whatever their page.
  RoomMembership join(const Uuid& page_id, const std::string& epoch, DocBytesView stored_state,
                      std::uint64_t held_version = 0);

  // Drops the page's room when no session is left in it; its saves still
  // in the page's update log are handed to the compaction (take_retired).
  void leave(const Uuid& page_id);

  // Ends the page's room: its sessions are told to reset, and the room is
  // removed so the next session starts from the stored document.
  void reset(const Uuid& page_id);

  // Brings every room in line with the stored documents of `store`: merges
  // into a room's document (and relays) what the stored one holds beyond
  // it, or resets and removes the room when its page is gone, trashed,
  // without a document or of another epoch.
  void publish(Store& store);

  // Notified after each room's commit and when a room with logged saves is
  // dropped (reset, left, or by publish): the compaction task waits for it.
  const std::shared_ptr<Notifier>& logged() const { return logged_; }
  // The documents of the rooms there are.
  std::vector<std::shared_ptr<RoomDoc>> docs() const;
  // The dropped rooms whose saves are still in the log, taken.
  std::vector<std::shared_ptr<RoomDoc>> take_retired();

  // A copy of the page's room, if it has one.
  std::optional<Room> find(const Uuid& page_id) const;
  // Calls f(map) with the registry locked, for tests and diagnostics; f must
  // not call back into Rooms.
  template <typename F>
  decltype(auto) with(F&& f) {
    return map_.with(std::forward<F>(f));
  }

 private:
  // Drops the room at `it` (the registry's lock held); its document goes to
  // the compaction whenever it has logged saves, now or after a commit that
  // was still running, however the room ended.
  void drop(Map& rooms, Map::iterator it);

  Guarded<Map> map_;
  std::shared_ptr<Notifier> logged_ = std::make_shared<Notifier>();
  // Shared with the ended rooms' documents, which may outlive the registry.
  using Retired = Guarded<std::vector<std::shared_ptr<RoomDoc>>>;
  std::shared_ptr<Retired> retired_ = std::make_shared<Retired>();
};

}  // namespace brantle::local
