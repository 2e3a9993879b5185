/*
 * Implements a bounded broadcast with many receivers for a room. One shared DocChannel keeps a
 * ring of numbered events under a mutex; DocSender appends to it and each DocReceiver reads from
 * it by number. The ends share the channel through shared_ptr, so it lives as long as any end
 * does. Each send calls the wakers that receivers set, after the lock is released. Receivers then
 * pull with try_recv until it returns Empty. Events a receiver has not taken stay held until it
 * takes them or is released.
 */
#include "apps/desktop/local/documents/doc_channel.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace brantle::local {

namespace detail {

// The shared ring of a room's channel. Events are numbered in sending order;
// each receiver keeps the number of the next event it wants. An event is
// dropped once every receiver has taken it, or when the ring is full.
struct DocChannel {
  // next is the number of the event this receiver reads next; waker is the callback that send
  // runs.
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
  // Receiver ids begin at 1, so no live receiver carries the default id 0 of an empty DocReceiver.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Slot> receivers;

  // Drops the events every receiver has taken. Caller holds mu.
  void trim() {
    // Starting from next_seq means the whole ring is dropped when there are no receivers. Example:
    // first_seq 5 with receivers at 7 and 9 drops events 5 and 6, and first_seq becomes 7.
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
  // The bytes sit in one shared buffer, so copying the event for each receiver copies only the
  // pointer.
  e.update = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  e.origin = origin;
  return e;
}

// Moving from o leaves its channel_ null, so o's destructor releases nothing.
DocReceiver::DocReceiver(DocReceiver&& o) noexcept : channel_(std::move(o.channel_)), id_(o.id_) {}

DocReceiver& DocReceiver::operator=(DocReceiver&& o) noexcept {
  if (this != &o) {
    // The old slot is given up first; left in place, it would hold every event from its position
    // on.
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
    // Trimmed again because the removed receiver may have been the one furthest behind.
    channel_->trim();
  }
  channel_.reset();
}

DocReceiver::Result DocReceiver::try_recv() {
  if (!channel_) return Empty{};
  std::lock_guard lock(channel_->mu);
  auto& slot = channel_->receivers.at(id_);
  // The capacity limit pushed out events this receiver still wanted. Example: first_seq 10 and
  // next 4 give Lagged{6}, and the following call returns event 10.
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
    // With no receivers the event is not stored, since nobody could read it.
    if (channel_->receivers.empty()) return false;
    channel_->ring.push_back(std::move(event));
    ++channel_->next_seq;
    // Overflow drops the oldest events even when a receiver still wants them; that receiver gets
    // Lagged on its next try_recv.
    while (channel_->ring.size() > channel_->capacity) {
      channel_->ring.pop_front();
      ++channel_->first_seq;
    }
    for (const auto& [id, slot] : channel_->receivers) {
      if (slot.waker) wakers.push_back(slot.waker);
    }
  }
  // The wakers run outside the lock, so one may call back into this channel without deadlocking on
  // the mutex.
  for (auto& w : wakers) w();
  return true;
}

DocReceiver DocSender::subscribe() const {
  std::lock_guard lock(channel_->mu);
  std::uint64_t id = channel_->next_id++;
  // Starting at next_seq, the new receiver skips every event already in the ring.
  channel_->receivers.emplace(id, detail::DocChannel::Slot{channel_->next_seq, {}});
  return DocReceiver(channel_, id);
}

std::size_t DocSender::receiver_count() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mu);
  return channel_->receivers.size();
}

}  // namespace brantle::local
