#pragma once
// The broadcast channel of a page-document room: every session of the page
// holds a receiving end and sends through a shared sending end.

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "brantle-core/common/uuid.h"

namespace brantle::local {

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

}  // namespace brantle::local
