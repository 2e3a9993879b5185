#include "apps/desktop/local/rooms.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/page_docs.h"
#include "ycrdt/update.h"

namespace brantle::local {

namespace detail {

// The shared ring of a room's channel. Events are numbered in sending order;
// each receiver keeps the number of the next event it wants. An event is
// dropped once every receiver has taken it, or when the ring is full.
struct DocChannel {
  struct Slot {
    std::uint64_t next = 0;
    std::function<void()> waker;
  };

  explicit DocChannel(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mu;
  std::deque<DocEvent> ring;
  std::uint64_t first_seq = 0;  // number of ring.front()
  std::uint64_t next_seq = 0;   // number of the next event sent
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Slot> receivers;

  // Drops the events every receiver has taken. Caller holds mu.
  void trim() {
    std::uint64_t low = next_seq;
    for (const auto& [id, slot] : receivers) low = std::min(low, slot.next);
    while (!ring.empty() && first_seq < low) {
      ring.pop_front();
      ++first_seq;
    }
  }
};

}  // namespace detail

DocEvent DocEvent::make_update(std::vector<std::uint8_t> bytes, const Uuid& origin) {
  DocEvent e;
  e.kind = Kind::Update;
  e.update = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  e.origin = origin;
  return e;
}

DocReceiver::DocReceiver(DocReceiver&& o) noexcept : channel_(std::move(o.channel_)), id_(o.id_) {}

DocReceiver& DocReceiver::operator=(DocReceiver&& o) noexcept {
  if (this != &o) {
    release();
    channel_ = std::move(o.channel_);
    id_ = o.id_;
  }
  return *this;
}

DocReceiver::~DocReceiver() { release(); }

void DocReceiver::release() {
  if (!channel_) return;
  std::function<void()> waker;  // destroyed outside the lock
  {
    std::lock_guard lock(channel_->mu);
    auto it = channel_->receivers.find(id_);
    if (it != channel_->receivers.end()) {
      waker = std::move(it->second.waker);
      channel_->receivers.erase(it);
    }
    channel_->trim();
  }
  channel_.reset();
}

DocReceiver::Result DocReceiver::try_recv() {
  if (!channel_) return Empty{};
  std::lock_guard lock(channel_->mu);
  auto& slot = channel_->receivers.at(id_);
  if (slot.next < channel_->first_seq) {
    std::uint64_t missed = channel_->first_seq - slot.next;
    slot.next = channel_->first_seq;
    return Lagged{missed};
  }
  if (slot.next >= channel_->next_seq) return Empty{};
  DocEvent event = channel_->ring[slot.next - channel_->first_seq];
  ++slot.next;
  channel_->trim();
  return event;
}

void DocReceiver::set_waker(std::function<void()> waker) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  channel_->receivers.at(id_).waker = std::move(waker);
}

DocSender DocSender::make_channel(std::size_t capacity) {
  DocSender s;
  s.channel_ = std::make_shared<detail::DocChannel>(capacity);
  return s;
}

bool DocSender::send(DocEvent event) const {
  if (!channel_) return false;
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->receivers.empty()) return false;
    channel_->ring.push_back(std::move(event));
    ++channel_->next_seq;
    while (channel_->ring.size() > channel_->capacity) {
      channel_->ring.pop_front();
      ++channel_->first_seq;
    }
    for (const auto& [id, slot] : channel_->receivers) {
      if (slot.waker) wakers.push_back(slot.waker);
    }
  }
  for (auto& w : wakers) w();
  return true;
}

DocReceiver DocSender::subscribe() const {
  std::lock_guard lock(channel_->mu);
  std::uint64_t id = channel_->next_id++;
  channel_->receivers.emplace(id, detail::DocChannel::Slot{channel_->next_seq, {}});
  return DocReceiver(channel_, id);
}

std::size_t DocSender::receiver_count() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mu);
  return channel_->receivers.size();
}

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

RoomMembership join_room(AppState& state, const Uuid& page_id, const std::string& epoch, DocBytesView stored_state) {
  std::lock_guard lock(state.rooms_mu);
  std::erase_if(state.rooms, [](const auto& entry) { return entry.second.events.receiver_count() == 0; });
  auto it = state.rooms.find(page_id);
  if (it == state.rooms.end()) {
    Room room{epoch, state_vector_or_empty(stored_state), DocSender::make_channel(kRoomChannelCapacity)};
    it = state.rooms.emplace(page_id, std::move(room)).first;
  }
  DocSender sender = it->second.events;
  DocReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

void refresh_room_state(AppState& state, const Uuid& page_id, DocBytesView before_state,
                        DocBytesView before_state_vector, DocBytesView after_state_vector) {
  std::lock_guard lock(state.rooms_mu);
  auto it = state.rooms.find(page_id);
  if (it == state.rooms.end()) return;
  // Moving the vector past content the sessions never received would hide
  // it from publish_rooms for good; relay it first.
  relay_news(it->second, before_state, before_state_vector);
  it->second.state_vector.assign(after_state_vector.begin(), after_state_vector.end());
}

void reset_room(AppState& state, const Uuid& page_id) {
  std::lock_guard lock(state.rooms_mu);
  auto it = state.rooms.find(page_id);
  if (it == state.rooms.end()) return;
  it->second.events.send(DocEvent::reset());
  state.rooms.erase(it);
}

void publish_rooms(AppState& state) {
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(state.rooms_mu);
    ids.reserve(state.rooms.size());
    for (const auto& entry : state.rooms) ids.push_back(entry.first);
  }
  for (const Uuid& id : ids) {
    // Store reads happen before the registry lock: the two are never held together.
    std::optional<PageRow> page;
    if (auto p = state.store->get_page(id); p) page = std::move(*p);
    std::optional<std::vector<std::uint8_t>> stored;
    if (auto d = state.store->page_doc_state(id); d) stored = std::move(*d);

    std::lock_guard lock(state.rooms_mu);
    auto it = state.rooms.find(id);
    if (it == state.rooms.end()) continue;
    Room& room = it->second;
    if (page && !page->trashed && stored && page_epoch(*page) == room.epoch) {
      auto stored_sv = doc_state_vector(*stored);
      if (!stored_sv) continue;
      if (relay_news(room, *stored, *stored_sv)) room.state_vector = std::move(*stored_sv);
    } else {
      room.events.send(DocEvent::reset());
      state.rooms.erase(it);
    }
  }
}

}  // namespace brantle::local
