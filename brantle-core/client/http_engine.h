#pragma once
// The HTTP side of ServerClient: one libcurl multi handle (so one connection
// pool) driven by its own thread. A request is handed over under a mutex;
// its completion is posted to the awaiting coroutine's executor, so no
// runtime thread ever waits on the network. A cancelled wait (a deadline
// race, an abandoned coroutine) removes its transfer.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/client/server_client.h"

namespace brantle::client {

// Replies read whole are bounded: a broken or hostile server could fill the
// memory well within a time-out otherwise.
inline constexpr std::size_t kReplyLimit = std::size_t{64} << 20;
// Of an error reply to a streamed fetch only the start is kept: it is read
// for its message.
inline constexpr std::size_t kErrorBodyKeep = std::size_t{64} << 10;

// One request as the engine sends it.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The body in pieces sent one after another (prefix, the caller's bytes,
  // suffix): nothing is joined into a second copy.
  std::string body_head;
  std::span<const std::uint8_t> body_bytes;
  std::string body_tail;
  bool has_body = false;
  std::chrono::milliseconds timeout{60'000};
  // A reply read whole (every reply without a sink) larger than this fails
  // the request with a network error, before any byte of it when its length
  // is announced.
  std::size_t reply_limit = kReplyLimit;
  // When set, the body of a 2xx reply goes here piece by piece (on the
  // engine thread) instead of into ServerResponse::body: first once with no
  // data and the announced length (when there is one) as soon as the head
  // is in, then with each piece. A false return stops the transfer, which
  // then ends with a network error. The body of any other reply is kept up
  // to kErrorBodyKeep bytes; the rest is not read.
  std::function<bool(std::string_view data, std::optional<std::uint64_t> announced)> sink;
};

class EngineCore;
// Removes a transfer of the engine (see HttpEngine::cancel).
void cancel_transfer(EngineCore& core, std::uint64_t id);

class HttpEngine {
 public:
  static CoreResult<std::shared_ptr<HttpEngine>> create();
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  using Completion = std::move_only_function<void(CoreResult<ServerResponse>)>;
  // Queues the request; `done` runs once on the engine thread. Returns the
  // transfer's id for cancel().
  std::uint64_t start(HttpRequest request, Completion done);
  // Removes the transfer; its completion gets a network error. No-op when done.
  void cancel(std::uint64_t id);

  // Awaits one request on the calling coroutine's executor.
  boost::asio::awaitable<CoreResult<ServerResponse>> perform(HttpRequest request);

  // How many transfers are in the engine now (tests check removals).
  std::size_t active() const;

 private:
  explicit HttpEngine(std::shared_ptr<EngineCore> core);
  std::shared_ptr<EngineCore> core_;
};

inline boost::asio::awaitable<CoreResult<ServerResponse>> HttpEngine::perform(HttpRequest request) {
  namespace asio = boost::asio;
  using Result = CoreResult<ServerResponse>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [this](auto handler, HttpRequest req) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Tracked, so the caller's executor counts this request as pending work.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto id = start(std::move(req), [shared, ex](Result result) mutable {
          asio::post(ex, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
        });
        if (slot.is_connected()) {
          std::weak_ptr<EngineCore> weak = core_;
          slot.assign([weak, id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto alive = weak.lock()) cancel_transfer(*alive, id);
          });
        }
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace brantle::client
