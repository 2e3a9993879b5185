#include "apps/desktop/local/documents/rooms.h"

#include <optional>

#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

Rooms::~Rooms() { logged_->drop_waiters(); }

RoomMembership Rooms::join(const Uuid& page_id, const std::string& epoch, DocBytesView stored_state,
                           std::uint64_t held_version) {
  auto subscribe = [](Room& room) {
    DocSender sender = room.events;
    DocReceiver receiver = sender.subscribe();
    return RoomMembership{std::move(sender), std::move(receiver), room.doc};
  };
  {
    auto rooms = map_.lock();
    for (auto it = rooms->begin(); it != rooms->end();) {
      auto next = std::next(it);
      if (it->second.events.receiver_count() == 0) drop(*rooms, it);
      it = next;
    }
    if (auto it = rooms->find(page_id); it != rooms->end()) return subscribe(it->second);
  }
  // Decoding a large document takes a while: not under the registry's lock.
  DocSender events = DocSender::make_channel(kRoomChannelCapacity);
  auto doc = std::make_shared<RoomDoc>(page_id, epoch, stored_state, held_version, events, logged_);
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) it = rooms->emplace(page_id, Room{epoch, std::move(events), std::move(doc)}).first;
  return subscribe(it->second);
}

void Rooms::leave(const Uuid& page_id) {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it != rooms->end() && it->second.events.receiver_count() == 0) drop(*rooms, it);
}

void Rooms::drop(Map& rooms, Map::iterator it) {
  std::shared_ptr<RoomDoc> doc = std::move(it->second.doc);
  rooms.erase(it);
  if (!doc) return;
  // Only the document's end lock is taken under the registry's lock, never
  // its document lock.
  std::weak_ptr<Retired> retired = retired_;
  std::weak_ptr<Notifier> signal = logged_;
  doc->end([retired, signal](std::shared_ptr<RoomDoc> d) {
    auto list = retired.lock();
    auto notifier = signal.lock();
    if (!list || !notifier) return;
    list->lock()->push_back(std::move(d));
    notifier->notify();
  });
}

std::vector<std::shared_ptr<RoomDoc>> Rooms::docs() const {
  return map_.with([](const Map& rooms) {
    std::vector<std::shared_ptr<RoomDoc>> out;
    out.reserve(rooms.size());
    for (const auto& entry : rooms) out.push_back(entry.second.doc);
    return out;
  });
}

std::vector<std::shared_ptr<RoomDoc>> Rooms::take_retired() {
  std::vector<std::shared_ptr<RoomDoc>> out;
  out.swap(*retired_->lock());
  return out;
}

void Rooms::reset(const Uuid& page_id) {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) return;
  it->second.events.send(DocEvent::reset());
  drop(*rooms, it);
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
    // A room that holds every write of its page's document has nothing to
    // take in: its stored state is not read (nor merged with its log).
    std::shared_ptr<RoomDoc> current;
    if (auto room = find(id)) current = room->doc;
    if (!current) continue;
    auto row_version = store.page_doc_version(id);
    const bool held = row_version && current->holds(*row_version);
    std::optional<std::vector<std::uint8_t>> stored;
    if (!held) {
      if (auto d = store.page_doc_state(id); d) stored = std::move(*d);
    }
    std::optional<PageRow> page;
    if (auto p = store.get_page(id); p && *p) page = std::move(**p);

    std::shared_ptr<RoomDoc> doc;
    {
      auto rooms = map_.lock();
      auto it = rooms->find(id);
      if (it == rooms->end()) continue;
      Room& room = it->second;
      if (page && !page->trashed && (held || stored) && page_epoch(*page) == room.epoch) {
        if (!held) doc = room.doc;
      } else {
        room.events.send(DocEvent::reset());
        drop(*rooms, it);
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
