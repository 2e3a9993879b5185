#include "apps/desktop/local/rooms.h"

#include <optional>

#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

RoomMembership Rooms::join(const Uuid& page_id, const std::string& epoch, DocBytesView stored_state,
                           std::uint64_t held_version) {
  auto subscribe = [](Room& room) {
    DocSender sender = room.events;
    DocReceiver receiver = sender.subscribe();
    return RoomMembership{std::move(sender), std::move(receiver), room.doc};
  };
  {
    auto rooms = map_.lock();
    std::erase_if(*rooms, [](const auto& entry) { return entry.second.events.receiver_count() == 0; });
    if (auto it = rooms->find(page_id); it != rooms->end()) return subscribe(it->second);
  }
  // Decoding a large document takes a while: not under the registry's lock.
  DocSender events = DocSender::make_channel(kRoomChannelCapacity);
  auto doc = std::make_shared<RoomDoc>(page_id, epoch, stored_state, held_version, events);
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) it = rooms->emplace(page_id, Room{epoch, std::move(events), std::move(doc)}).first;
  return subscribe(it->second);
}

void Rooms::leave(const Uuid& page_id) {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it != rooms->end() && it->second.events.receiver_count() == 0) rooms->erase(it);
}

void Rooms::reset(const Uuid& page_id) {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) return;
  it->second.events.send(DocEvent::reset());
  rooms->erase(it);
}

void Rooms::publish(Store& store) {
  std::vector<Uuid> ids = map_.with([](const Map& rooms) {
    std::vector<Uuid> out;
    out.reserve(rooms.size());
    for (const auto& entry : rooms) out.push_back(entry.first);
    return out;
  });
  for (const Uuid& id : ids) {
    // Store reads happen before the registry lock: the two are never held
    // together. The state is read before the page: a new epoch is written
    // with both in one transaction, so a page still of the room's epoch
    // means the state read before it was of that epoch too.
    const std::uint64_t version = store.doc_version();
    std::optional<std::vector<std::uint8_t>> stored;
    if (auto d = store.page_doc_state(id); d) stored = std::move(*d);
    std::optional<PageRow> page;
    if (auto p = store.get_page(id); p && *p) page = std::move(**p);

    std::shared_ptr<RoomDoc> doc;
    {
      auto rooms = map_.lock();
      auto it = rooms->find(id);
      if (it == rooms->end()) continue;
      Room& room = it->second;
      if (page && !page->trashed && stored && page_epoch(*page) == room.epoch) {
        doc = room.doc;
      } else {
        room.events.send(DocEvent::reset());
        rooms->erase(it);
      }
    }
    // The room's document is changed under its own lock only.
    if (doc) doc->absorb(*stored, version);
  }
}

std::optional<Room> Rooms::find(const Uuid& page_id) const {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) return std::nullopt;
  return it->second;
}

}  // namespace brantle::local
