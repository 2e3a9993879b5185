#include "apps/desktop/local/documents/document_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/raw_connection.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kPingInterval = std::chrono::seconds(15);
// How long a closing handshake may wait for the client before the
// connection is simply dropped.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr std::size_t kMaxRequestIdBytes = 64;
constexpr auto kPolicyViolation = boost::beast::websocket::close_code::policy_error;  // 1008

constexpr std::string_view kPresence = R"({"peers":[],"type":"presence"})";
constexpr std::string_view kReset = R"({"type":"reset"})";
constexpr std::string_view kReadOnly = "You can only read this page";
constexpr std::string_view kSaveFailed = "Unable to save the document update";
constexpr std::string_view kBadBarrier = "The save barrier requires a UUID request ID";

// One open WebSocket of a page document. Everything it does runs on its
// connection's strand: one task handles the events one at a time (pings, room events,
// client messages), a second one only reads the client's next message and
// waits until the first has handled it.
class DocumentSession : public std::enable_shared_from_this<DocumentSession> {
 public:
  DocumentSession(beast::tcp_stream stream, std::shared_ptr<AppState> state, const Uuid& page_id,
                  std::vector<std::uint8_t> stored, RoomMembership membership, bool can_edit)
      : ws_(std::move(stream)),
        wake_(ws_.get_executor()),
        reader_gate_(ws_.get_executor()),
        save_wait_(ws_.get_executor()),
        state_(std::move(state)),
        page_id_(page_id),
        stored_(std::move(stored)),
        sender_(std::move(membership.sender)),
        receiver_(std::move(membership.receiver)),
        room_doc_(std::move(membership.doc)),
        can_edit_(can_edit),
        rng_(std::random_device{}()) {
    ws_.read_message_max(kDocSocketMessageLimit);
    ws_.auto_fragment(false);
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  asio::awaitable<void> run(std::shared_ptr<DocumentSession> self) {
    session_id_ = Uuid::new_v4();
    std::weak_ptr<DocumentSession> weak = self;
    auto ex = ws_.get_executor();
    // One wake-up on its way is enough: the loop takes every event there is
    // before it waits again. A busy room would otherwise post one per event
    // to each of its sessions.
    auto wake_posted = std::make_shared<std::atomic<bool>>(false);
    receiver_.set_waker([weak, ex, wake_posted] {
      if (wake_posted->exchange(true)) return;
      asio::post(ex, [weak, wake_posted] {
        wake_posted->store(false);
        if (auto s = weak.lock()) s->wake();
      });
    });

    bool ok = co_await send_binary(stored_);
    std::vector<std::uint8_t>().swap(stored_);
    if (ok) ok = co_await send_text(kPresence);
    if (ok) {
      asio::co_spawn(ex, read_loop(self), asio::detached);
      co_await event_loop();
    }
    finish();
  }

 private:
  struct ClientMessage {
    bool binary = false;
    std::vector<std::uint8_t> bytes;
  };
  enum class Ready : std::uint8_t { Tick, Room, Client };

  void wake() { wake_.cancel(); }

  void finish() {
    ended_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    reader_gate_.cancel();
    save_wait_.cancel();
    wake_.cancel();
    // No longer a receiver of the room; its events are not kept for us. The
    // last session out drops the room and its document.
    receiver_ = DocReceiver();
    sender_ = DocSender();
    room_doc_.reset();
    state_->rooms.leave(page_id_);
  }

  asio::awaitable<void> read_loop(std::shared_ptr<DocumentSession> self) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ended_) co_return;
      if (ec) {
        reader_done_ = true;
        wake();
        co_return;
      }
      auto data = buffer.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      inbox_ = ClientMessage{ws_.got_binary(), std::vector<std::uint8_t>(p, p + data.size())};
      wake();
      // Read nothing more until the message is handled: a flush is then
      // answered only after every earlier update has been saved.
      while (inbox_ && !ended_) {
        reader_gate_.expires_at(asio::steady_timer::time_point::max());
        co_await reader_gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ended_) co_return;
    }
    (void)self;
  }

  asio::awaitable<void> event_loop() {
    auto next_ping = std::chrono::steady_clock::now();
    for (;;) {
      if (ended_) co_return;
      auto now = std::chrono::steady_clock::now();
      Ready ready[3];
      int n = 0;
      if (now >= next_ping) ready[n++] = Ready::Tick;
      if (!room_pending_) {
        auto r = receiver_.try_recv();
        if (!std::holds_alternative<DocReceiver::Empty>(r)) room_pending_ = std::move(r);
      }
      if (room_pending_) ready[n++] = Ready::Room;
      if (inbox_ || reader_done_) ready[n++] = Ready::Client;
      if (n == 0) {
        wake_.expires_at(next_ping);
        beast::error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // No source has priority: with several ready, one is drawn.
      Ready pick = ready[n == 1 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(rng_)];
      switch (pick) {
        case Ready::Tick: {
          next_ping = now + kPingInterval;
          beast::error_code ec;
          co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          break;
        }
        case Ready::Room: {
          DocReceiver::Result r = std::move(*room_pending_);
          room_pending_.reset();
          if (!co_await handle_room(r)) co_return;
          break;
        }
        case Ready::Client: {
          if (!inbox_) co_return;  // the client closed, failed or went away
          ClientMessage m = std::move(*inbox_);
          inbox_.reset();
          bool go_on = co_await handle_client(m);
          reader_gate_.cancel();
          if (!go_on) co_return;
          break;
        }
      }
    }
  }

  // False when the session ends.
  asio::awaitable<bool> handle_room(DocReceiver::Result& r) {
    if (std::holds_alternative<DocReceiver::Lagged>(r)) {
      // Too far behind to relay one by one: the whole stored document
      // instead, then the events still kept.
      auto store = state_->store;
      auto id = page_id_;
      auto read_stored = [store, id] { return store->page_doc_state(id); };
      // GCC 12 may destroy a temporary of a co_await expression twice: every
      // value that outlives the suspension is a named local here.
      auto stored = co_await run_blocking(state_->runtime, std::move(read_stored));
      if (stored && *stored) co_return co_await send_binary(**stored);
      co_return true;
    }
    const DocEvent& e = std::get<DocEvent>(r);
    if (e.kind == DocEvent::Kind::Reset) {
      co_await send_text(kReset);
      co_return false;  // dropped without a close frame: the client reloads
    }
    if (e.origin == session_id_) co_return true;
    co_return co_await send_binary(*e.update);
  }

  asio::awaitable<bool> handle_client(ClientMessage& m) {
    if (m.binary) {
      if (!can_edit_) {
        co_await reset_and_close(kReadOnly);
        co_return false;
      }
      // Saves of the room that wait together commit together; the room's
      // commit relays each update once its transaction committed.
      auto ticket = std::make_shared<SaveTicket>();
      std::weak_ptr<DocumentSession> weak = weak_from_this();
      auto ex = ws_.get_executor();
      ticket->set_waker([weak, ex] {
        asio::post(ex, [weak] {
          if (auto s = weak.lock()) s->save_wait_.cancel();
        });
      });
      if (room_doc_->submit(PendingSave{std::move(m.bytes), session_id_, ticket})) {
        asio::post(state_->runtime.blocking(), [doc = room_doc_, store = state_->store] { doc->drain(*store); });
      }
      std::optional<bool> saved;
      while (!(saved = ticket->outcome())) {
        save_wait_.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ec;
        co_await save_wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!*saved) {
        co_await reset_and_close(kSaveFailed);
        co_return false;
      }
      state_->changed.notify();
      co_return true;
    }

    std::string_view text(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size());
    Json v = Json::parse(text, nullptr, false);
    if (!v.is_object()) co_return true;
    auto type = v.find("type");
    if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "flush") co_return true;
    auto rid = v.find("request_id");
    if (rid == v.end() || !rid->is_string() || rid->get_ref<const std::string&>().size() > kMaxRequestIdBytes ||
        !Uuid::parse(rid->get_ref<const std::string&>())) {
      co_await reset_and_close(kBadBarrier);
      co_return false;
    }
    Json ack = Json::object();
    ack["request_id"] = rid->get<std::string>();
    ack["type"] = "flush_ack";
    const std::string ack_text = json_dump(ack);
    co_return co_await send_text(ack_text);
  }

  asio::awaitable<void> reset_and_close(std::string_view reason) {
    co_await send_text(kReset);
    // The client's answer to the close is not awaited for long.
    ws_.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
    beast::error_code ec;
    const websocket::close_reason why(kPolicyViolation, reason);
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<bool> send_binary(std::span<const std::uint8_t> bytes) {
    ws_.binary(true);
    beast::error_code ec;
    co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<bool> send_text(std::string_view text) {
    ws_.text(true);
    beast::error_code ec;
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;         // the event loop's wait: pings are due at its expiry, events cancel it
  asio::steady_timer reader_gate_;  // the reader's wait for its message to be handled
  asio::steady_timer save_wait_;    // the wait for the commit of the update being saved
  std::shared_ptr<AppState> state_;
  Uuid page_id_;
  Uuid session_id_;
  std::vector<std::uint8_t> stored_;  // sent first, then released
  DocSender sender_;
  DocReceiver receiver_;
  std::shared_ptr<RoomDoc> room_doc_;
  const bool can_edit_;
  std::mt19937 rng_;
  std::optional<DocReceiver::Result> room_pending_;
  std::optional<ClientMessage> inbox_;
  bool reader_done_ = false;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> start_document_session(RawConnection& connection, std::shared_ptr<AppState> state,
                                             const Uuid& page_id, std::vector<std::uint8_t> first,
                                             RoomMembership membership, bool can_edit) {
  // The stream moves over as it is, on its connection's own strand, so the
  // session's reading and writing tasks never touch it at the same time.
  auto session = std::make_shared<DocumentSession>(std::move(connection.stream), std::move(state), page_id,
                                                   std::move(first), std::move(membership), can_edit);
  beast::error_code ec;
  if (connection.buffer.size() == 0) {
    co_await session->ws().async_accept(connection.request, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    // Frames the client sent together with the upgrade are already in the
    // HTTP buffer: hand the request and those bytes to the WebSocket as
    // received, so that it reads the frames first. Its read buffer is small,
    // so the request is given with the handshake's own fields only; frames
    // past that room fail the handshake, which closes the connection.
    namespace http = beast::http;
    const auto& full = connection.request;
    http::request<http::empty_body> handshake{full.method(), full.target(), full.version()};
    for (auto f : {http::field::host, http::field::upgrade, http::field::connection, http::field::sec_websocket_key,
                   http::field::sec_websocket_version, http::field::sec_websocket_extensions,
                   http::field::sec_websocket_protocol}) {
      auto [first, last] = full.equal_range(f);
      for (auto it = first; it != last; ++it) handshake.insert(f, it->value());
    }
    std::ostringstream head;
    head << handshake;
    std::string received = std::move(head).str();
    const auto extra = connection.buffer.cdata();
    received.append(static_cast<const char*>(extra.data()), extra.size());
    connection.buffer.consume(connection.buffer.size());
    co_await session->ws().async_accept(asio::buffer(received), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return;
  auto ex = session->ws().get_executor();
  auto task = session->run(session);
  asio::co_spawn(ex, std::move(task), asio::detached);
}

}  // namespace brantle::local
