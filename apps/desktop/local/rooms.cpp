#include "apps/desktop/local/rooms.h"

#include <optional>

#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store.h"
#include "ycrdt/update.h"

namespace brantle::local {

namespace {

// The state vector of a stored state; empty when it cannot be computed,
// which makes the next comparison treat the whole document as news.
std::vector<std::uint8_t> state_vector_or_empty(DocBytesView state) {
  auto sv = doc_state_vector(state);
  return sv ? std::move(*sv) : std::vector<std::uint8_t>{};
}

// Whether `stored` holds, for some client, more than `held` (a client that
// `held` lacks counts as 0). None when either cannot be decoded.
std::optional<bool> has_news(DocBytesView stored, DocBytesView held) {
  auto s = ycrdt::decode_state_vector(stored);
  auto h = ycrdt::decode_state_vector(held);
  if (!s || !h) return std::nullopt;
  for (const auto& [client, clock] : *s) {
    auto it = h->find(client);
    if (clock > (it == h->end() ? 0 : it->second)) return true;
  }
  return false;
}

// Length and hash of a stored state: equal bytes, equal fingerprint.
std::uint64_t fingerprint(DocBytesView state) {
  std::string_view bytes(reinterpret_cast<const char*>(state.data()), state.size());
  return std::hash<std::string_view>{}(bytes) ^ (static_cast<std::uint64_t>(state.size()) * 0x9E3779B97F4A7C15ULL);
}

// Relays to the room what `stored` holds beyond its state vector. Caller
// holds the registry lock. Returns whether it had news.
bool relay_news(Room& room, DocBytesView stored, DocBytesView stored_sv) {
  auto news = has_news(stored_sv, room.state_vector);
  if (!news || !*news) return false;
  if (auto update = doc_update_since(stored, room.state_vector)) {
    room.events.send(DocEvent::make_update(std::move(*update), Uuid::nil()));
  }
  return true;
}

}  // namespace

RoomMembership Rooms::join(const Uuid& page_id, const std::string& epoch, DocBytesView stored_state) {
  auto rooms = map_.lock();
  std::erase_if(*rooms, [](const auto& entry) { return entry.second.events.receiver_count() == 0; });
  auto it = rooms->find(page_id);
  if (it == rooms->end()) {
    Room room{epoch, state_vector_or_empty(stored_state), DocSender::make_channel(kRoomChannelCapacity),
              std::nullopt};
    if (!room.state_vector.empty()) room.held_stored = fingerprint(stored_state);
    it = rooms->emplace(page_id, std::move(room)).first;
  }
  DocSender sender = it->second.events;
  DocReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

void Rooms::refresh(const Uuid& page_id, DocBytesView before_state, DocBytesView before_state_vector,
                    DocBytesView after_state_vector) {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) return;
  // Moving the vector past content the sessions never received would hide
  // it from publish() for good; relay it first.
  relay_news(it->second, before_state, before_state_vector);
  it->second.state_vector.assign(after_state_vector.begin(), after_state_vector.end());
  it->second.held_stored.reset();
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
    // Store reads happen before the registry lock: the two are never held together.
    std::optional<PageRow> page;
    if (auto p = store.get_page(id); p) page = std::move(*p);
    std::optional<std::vector<std::uint8_t>> stored;
    if (auto d = store.page_doc_state(id); d) stored = std::move(*d);

    auto rooms = map_.lock();
    auto it = rooms->find(id);
    if (it == rooms->end()) continue;
    Room& room = it->second;
    if (page && !page->trashed && stored && page_epoch(*page) == room.epoch) {
      // Most rooms hold the stored document already: decoding a large one
      // only to find that out is the expensive part, so it is skipped when
      // the stored bytes are those the room was last found to hold.
      const std::uint64_t seen = fingerprint(*stored);
      if (room.held_stored == seen) continue;
      auto doc = load_doc(*stored);
      if (!doc) continue;
      std::vector<std::uint8_t> stored_sv = doc->encode_state_vector();
      auto news = has_news(stored_sv, room.state_vector);
      if (!news) continue;
      if (*news) {
        auto held = ycrdt::decode_state_vector(room.state_vector);
        if (!held) continue;
        room.events.send(DocEvent::make_update(doc->encode_state_as_update(*held), Uuid::nil()));
        room.state_vector = std::move(stored_sv);
      }
      room.held_stored = seen;
    } else {
      room.events.send(DocEvent::reset());
      rooms->erase(it);
    }
  }
}

std::optional<Room> Rooms::find(const Uuid& page_id) const {
  auto rooms = map_.lock();
  auto it = rooms->find(page_id);
  if (it == rooms->end()) return std::nullopt;
  return it->second;
}

}  // namespace brantle::local
