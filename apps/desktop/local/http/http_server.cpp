#include "apps/desktop/local/http/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <exception>
#include <mutex>

#include "apps/desktop/local/http/body_reader.h"
#include "apps/desktop/local/http/raw_connection.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Limits that keep one client from holding or swelling the server.
constexpr std::size_t kHeadLimit = 64 * 1024;
// While a body is read, the bytes the parser must hold at once (a chunk
// header with its extensions, the trailer section) stay under this; body
// data itself passes through and counts against the route's body limit.
constexpr std::size_t kBodyBufferLimit = 16 * 1024;
constexpr auto kHeadTimeout = std::chrono::seconds(10);   // a connection's first head, once begun any head
constexpr auto kIdleTimeout = std::chrono::seconds(60);   // keep-alive wait for the next request
constexpr auto kBodyStall = std::chrono::seconds(30);     // a body read with no progress
constexpr auto kWriteTimeout = std::chrono::seconds(60);  // a reply the client does not read
// File descriptors kept free of connections (the store, its journal,
// attachments, processes, document sessions).
constexpr std::size_t kReservedFiles = 128;

// One accepted connection while the server reads and answers it.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool waiting = false;  // for a request head; only then may it be closed to make room
};

// The connections being served, and those among them waiting for a request
// head, oldest first. Past the cap the oldest waiting one is closed, so that
// accepted but silent sockets cannot keep a real client out.
class ConnectionTable {
 public:
  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  // Counts a new connection, making room when the cap is passed.
  void opened() {
    std::optional<Waiting> victim;
    {
      std::lock_guard lock(mutex_);
      ++live_;
      while (live_ > cap_ && !waiting_.empty() && !victim) {
        Waiting oldest = std::move(waiting_.front());
        waiting_.pop_front();
        if (!oldest.conn.expired()) victim = std::move(oldest);
      }
    }
    if (victim) {
      asio::post(victim->strand, [conn = victim->conn] {
        auto c = conn.lock();
        beast::error_code ec;
        if (c && c->waiting) c->stream.socket().close(ec);
      });
    }
  }
  void closed() {
    std::lock_guard lock(mutex_);
    --live_;
  }
  // Runs on the connection's strand.
  void wait_for_head(const std::shared_ptr<Connection>& conn) {
    conn->waiting = true;
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{conn->stream.get_executor(), conn});
  }
  void head_arrived(const std::shared_ptr<Connection>& conn) {
    conn->waiting = false;
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.conn.lock() == conn || w.conn.expired(); });
  }

 private:
  struct Waiting {
    asio::any_io_executor strand;
    std::weak_ptr<Connection> conn;
  };
  const std::size_t cap_;
  std::mutex mutex_;
  std::size_t live_ = 0;
  std::deque<Waiting> waiting_;
};

// Raises the soft limit of open files to the hard one and returns how many
// connections may be served at once under it.
std::size_t connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024 - kReservedFiles;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const std::size_t files = lim.rlim_cur == RLIM_INFINITY ? 65536 : static_cast<std::size_t>(lim.rlim_cur);
  return files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
}

HttpRequest request_head(const http::request_parser<http::empty_body>::value_type& h) {
  HttpRequest req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  return req;
}

http::response<http::string_body> to_beast(HttpResponse&& r, unsigned version, bool head_only) {
  http::response<http::string_body> out{static_cast<http::status>(r.status), version};
  for (auto& h : r.headers) out.insert(h.name, h.value);
  std::size_t length = r.body.size();
  out.body() = std::move(r.body);
  // 1xx, 204 and 304 replies carry neither a body nor its length.
  if (r.status < 200 || r.status == 204 || r.status == 304) {
    out.body().clear();
    return out;
  }
  out.prepare_payload();
  if (head_only) {
    // A reply to HEAD keeps the length of the body it leaves out.
    out.body().clear();
    out.content_length(length);
  }
  return out;
}

HttpResponse too_large() {
  return HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
}

// After a refusal sent without reading the request body: stop sending, then
// read and drop what the client still sends for a moment, so that closing
// does not reset the connection before the client has read the reply.
asio::awaitable<void> linger_close(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> scratch;
  stream.expires_after(std::chrono::seconds(2));
  // The refusal that led here may be a full buffer: make room to drain.
  buffer.clear();
  for (;;) {
    co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stream.socket().close(ec);
}

// Reads a request body, allowing kBodyStall without progress between reads.
template <typename Parser>
asio::awaitable<beast::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  buffer.max_size(std::max(kBodyBufferLimit, buffer.size()));
  while (!parser.is_done()) {
    stream.expires_after(kBodyStall);
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  buffer.max_size(kHeadLimit);
  co_return ec;
}

// A reply whose body comes from an open file: the head, then the file in
// pieces. False when the connection cannot go on (a write failed, or a read
// failed after the head went out, so the client sees a short body).
asio::awaitable<bool> write_file_reply(beast::tcp_stream& stream, HttpResponse reply, unsigned version,
                                       bool head_only, bool keep_alive) {
  FileBody file = std::move(*reply.file);
  http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
  for (auto& h : reply.headers) head.insert(h.name, h.value);
  head.content_length(file.length);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  beast::error_code ec;
  stream.expires_after(kWriteTimeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (head_only) co_return true;
  std::vector<char> piece(256 * 1024);
  std::uint64_t sent = 0;
  while (sent < file.length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.length - sent));
    ssize_t n = ::pread(*file.fd, piece.data(), want, static_cast<off_t>(file.offset + sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    stream.expires_after(kWriteTimeout);
    co_await asio::async_write(stream, asio::buffer(piece.data(), static_cast<std::size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sent += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// The body of a streaming route as its handler reads it: straight from the
// socket through Beast's parser, a piece at a time, counted against the
// route's limit by this reader (chunked or not).
class StreamingBody final : public BodyReader {
 public:
  StreamingBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                unsigned version, bool expect_continue, std::uint64_t limit)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        version_(version),
        expect_continue_(expect_continue),
        limit_(limit) {}

  asio::awaitable<BodyChunk> read() override {
    if (ended_) co_return BodyChunk{*ended_, {}};
    if (over_) co_return finish(BodyChunk::Kind::TooLarge);
    beast::error_code ec;
    if (expect_continue_) {
      // Only now does the client learn that the body is wanted.
      expect_continue_ = false;
      http::response<http::empty_body> cont{http::status::continue_, version_};
      stream_.expires_after(kWriteTimeout);
      co_await http::async_write(stream_, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return finish(BodyChunk::Kind::Failed);
    }
    buffer_.max_size(std::max(kBodyBufferLimit, buffer_.size()));
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      body.more = true;
      stream_.expires_after(kBodyStall);
      co_await http::async_read_some(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return finish(BodyChunk::Kind::Failed);
      std::size_t n = piece_.size() - body.size;
      if (n == 0) continue;
      if (n > limit_ - delivered_) {
        // Hand over what fits; the next read reports the excess.
        n = static_cast<std::size_t>(limit_ - delivered_);
        over_ = true;
        if (n == 0) co_return finish(BodyChunk::Kind::TooLarge);
      }
      delivered_ += n;
      co_return BodyChunk{BodyChunk::Kind::Data, std::string_view(piece_.data(), n)};
    }
    co_return finish(BodyChunk::Kind::End);
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
  }
  std::uint64_t limit() const override { return limit_; }

  // Whether the whole body was read (else the connection cannot be reused).
  bool complete() const { return parser_.is_done(); }
  ~StreamingBody() override { buffer_.max_size(kHeadLimit); }

 private:
  BodyChunk finish(BodyChunk::Kind kind) {
    ended_ = kind;
    return BodyChunk{kind, {}};
  }
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  unsigned version_;
  bool expect_continue_;
  std::uint64_t limit_;
  std::uint64_t delivered_ = 0;
  bool over_ = false;
  std::optional<BodyChunk::Kind> ended_;
  std::array<char, 65536> piece_{};
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                       std::shared_ptr<ConnectionTable> table) {
  struct Counted {
    ConnectionTable& table;
    ~Counted() { table.closed(); }
  } counted{*table};
  beast::tcp_stream& stream = conn->stream;
  beast::flat_buffer buffer(kHeadLimit);
  beast::error_code ec;
  bool first = true;
  for (;;) {
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeadLimit);
    // The limit is the route's, set once the route is known; the head alone
    // must never be refused for the length it announces.
    head_parser.body_limit(boost::none);
    table->wait_for_head(conn);
    if (!first && buffer.size() == 0) {
      // Between requests the client may stay silent for a while.
      stream.expires_after(kIdleTimeout);
      auto room = buffer.prepare(512);
      std::size_t n = co_await stream.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    stream.expires_after(kHeadTimeout);
    co_await http::async_read_header(stream, buffer, head_parser, asio::redirect_error(asio::use_awaitable, ec));
    table->head_arrived(conn);
    if (ec) co_return;

    const unsigned version = head_parser.get().version();
    const bool head_only = head_parser.get().method() == http::verb::head;
    bool keep_alive = head_parser.get().keep_alive();
    HttpRequest req = request_head(head_parser.get());

    RequestPlan plan = router->plan(req);
    HttpResponse reply;
    if (plan.answer) {
      // The guard, the 405 answer and the fallback never read the body.
      reply = std::move(*plan.answer);
      if (!head_parser.is_done()) keep_alive = false;
    } else if (plan.streaming) {
      // The handler reads the body as it arrives and applies the limit as it
      // counts; it may answer without reading at all.
      const auto expect = req.header("Expect");
      const bool expect_continue = expect && iequals(*expect, "100-continue");
      auto parser = std::make_unique<http::request_parser<http::buffer_body>>(std::move(head_parser));
      parser->body_limit(boost::none);
      StreamingBody body(stream, buffer, *parser, version, expect_continue, plan.body_limit);
      req.body_reader = &body;
      stream.expires_never();
      auto handling = (*plan.handler)(req, router->state());
      reply = co_await std::move(handling);
      req.body_reader = nullptr;
      // An unread rest is dropped by the lingering close after the reply.
      if (!body.complete()) keep_alive = false;
    } else if (auto announced = head_parser.content_length(); announced && *announced > plan.body_limit) {
      // Beast checks a declared length only while parsing the head, so the
      // route's limit is applied here; chunked bodies are checked as read.
      reply = too_large();
      keep_alive = false;
    } else {
      if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        stream.expires_after(kWriteTimeout);
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      http::request_parser<http::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(plan.body_limit);
      ec = co_await read_body(stream, buffer, body_parser);
      if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
        // Past the body limit, or chunk extensions or trailers past theirs.
        reply = too_large();
        keep_alive = false;
      } else if (ec) {
        co_return;
      } else {
        auto& full = body_parser.get();
        req.body = std::move(full.body());
        // The handler's own waits are not the client's; a handler that
        // takes the connection over sets its own.
        stream.expires_never();
        RawConnection raw{stream, buffer, full};
        req.connection = &raw;
        reply = co_await (*plan.handler)(req, router->state());
        req.connection = nullptr;
        if (reply.detached) co_return;  // the handler owns the connection now
      }
    }

    if (reply.file) {
      // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
      auto writing = write_file_reply(stream, std::move(reply), version, head_only, keep_alive);
      if (!co_await std::move(writing)) co_return;
      if (!keep_alive) {
        co_await linger_close(stream, buffer);
        co_return;
      }
      continue;
    }
    auto out = to_beast(std::move(reply), version, head_only);
    out.keep_alive(keep_alive);
    stream.expires_after(kWriteTimeout);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!keep_alive) {
      co_await linger_close(stream, buffer);
      co_return;
    }
  }
}

// Accept errors that concern one connection or a passing shortage of
// resources; the listener itself is fine and serving goes on.
bool passing_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

asio::awaitable<void> local_server_task(tcp::acceptor listener, std::shared_ptr<const Router> router) {
  auto executor = co_await asio::this_coro::executor;
  auto table = std::make_shared<ConnectionTable>(connection_cap());
  for (;;) {
    beast::error_code ec;
    // Each connection runs on its own strand: a handler that takes the
    // connection over (the WebSocket upgrade) moves the stream into its
    // session as it is, and the session's tasks stay serialised.
    tcp::socket socket(asio::make_strand(executor));
    co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (passing_accept_error(ec)) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::fprintf(stderr, "local server stopped: %s\n", ec.message().c_str());
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // A failure inside one connection ends that connection only.
    auto strand = socket.get_executor();
    table->opened();
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(strand, serve_connection(std::move(conn), router, table), [](std::exception_ptr e) {
      // The connection ends without a reply: a fault of ours, said where
      // it can be found again.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "local server: a connection ended by an exception: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "local server: a connection ended by an exception\n");
      }
    });
  }
}

}  // namespace brantle::local
