#pragma once
// The page-document rooms held in AppState: one Room per page that has (or
// recently had) WebSocket sessions, each with a broadcast channel of
// DocEvents that the sessions of the page share.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;

// One message on a room's channel: an update (with the id of the session
// that sent it; nil for updates relayed from the stored document) or the
// order to reset.
struct DocEvent {
  enum class Kind : std::uint8_t { Update, Reset };
  Kind kind = Kind::Reset;
  // Shared by every receiver; never changed once sent.
  std::shared_ptr<const std::vector<std::uint8_t>> update;
  Uuid origin;

  static DocEvent make_update(std::vector<std::uint8_t> bytes, const Uuid& origin);
  static DocEvent reset() { return {}; }
};

namespace detail {
struct DocChannel;
}

// The receiving end of a room's channel. Sees every event sent after it
// subscribed, in order; one that falls more than the channel's capacity
// behind loses the oldest and is told so (Lagged) on its next receive.
class DocReceiver {
 public:
  struct Empty {};
  struct Lagged {
    std::uint64_t missed = 0;
  };
  using Result = std::variant<Empty, Lagged, DocEvent>;

  DocReceiver() = default;
  DocReceiver(DocReceiver&&) noexcept;
  DocReceiver& operator=(DocReceiver&&) noexcept;
  DocReceiver(const DocReceiver&) = delete;
  DocReceiver& operator=(const DocReceiver&) = delete;
  ~DocReceiver();

  // The next event, a lag notice, or Empty when nothing is waiting.
  Result try_recv();
  // Called after every later send (outside the channel's lock); it must not
  // block. Replaces the previous one.
  void set_waker(std::function<void()> waker);
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  friend class DocSender;
  DocReceiver(std::shared_ptr<detail::DocChannel> ch, std::uint64_t id) : channel_(std::move(ch)), id_(id) {}
  void release();
  std::shared_ptr<detail::DocChannel> channel_;
  std::uint64_t id_ = 0;
};

// A sending end of a room's channel; copies share the channel.
class DocSender {
 public:
  // A new channel that keeps the last `capacity` events for slow receivers.
  static DocSender make_channel(std::size_t capacity);
  DocSender() = default;

  // False (and the event dropped) when no receiving end exists.
  bool send(DocEvent event) const;
  // A new receiving end that sees only events sent from now on.
  DocReceiver subscribe() const;
  std::size_t receiver_count() const;
  explicit operator bool() const { return channel_ != nullptr; }

 private:
  std::shared_ptr<detail::DocChannel> channel_;
};

// Events a room keeps for a receiver that is behind.
inline constexpr std::size_t kRoomChannelCapacity = 256;

struct Room {
  std::string epoch;                       // the page's document epoch when the room was made; never changed
  std::vector<std::uint8_t> state_vector;  // of the document its sessions hold; empty when unknown
  DocSender events;                        // the registry's own sending end
};

struct RoomMembership {
  DocSender sender;
  DocReceiver receiver;
};

using DocBytesView = std::span<const std::uint8_t>;

// Finds or creates the page's room (a new one takes `epoch` and the state
// vector of `stored_state`; an existing one is left as it is) and subscribes.
// Rooms without receivers left are dropped first, whatever their page.
RoomMembership join_room(AppState& state, const Uuid& page_id, const std::string& epoch, DocBytesView stored_state);

// After a session saved an update: whatever the stored document held before
// the save beyond the room's state vector (content stored by someone else and
// not yet relayed, e.g. by the sync cycle) is relayed first with the nil
// origin, then the room's state vector becomes `after_state_vector`. Without
// a room, nothing happens.
void refresh_room_state(AppState& state, const Uuid& page_id, DocBytesView before_state,
                        DocBytesView before_state_vector, DocBytesView after_state_vector);

// Ends the page's room: its sessions are told to reset, and the room is
// removed so the next session starts from the stored document.
void reset_room(AppState& state, const Uuid& page_id);

// Brings every room in line with the stored documents: relays what a stored
// document holds beyond its room's state vector, or resets and removes the
// room when its page is gone, trashed, without a document or of another epoch.
void publish_rooms(AppState& state);

}  // namespace brantle::local
