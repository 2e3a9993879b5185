#include "apps/desktop/local/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include "apps/desktop/local/raw_connection.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> scratch;
  stream.expires_after(std::chrono::seconds(2));
  for (;;) {
    co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  stream.socket().close(ec);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(64 * 1024);
    // The limit is the route's, set once the route is known; the head alone
    // must never be refused for the length it announces.
    head_parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, head_parser, asio::redirect_error(asio::use_awaitable, ec));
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
    } else if (auto announced = head_parser.content_length(); announced && *announced > plan.body_limit) {
      // Beast checks a declared length only while parsing the head, so the
      // route's limit is applied here; chunked bodies are checked as read.
      reply = too_large();
      keep_alive = false;
    } else {
      if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      http::request_parser<http::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(plan.body_limit);
      co_await http::async_read(stream, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit) {
        reply = too_large();
        keep_alive = false;
      } else if (ec) {
        co_return;
      } else {
        auto& full = body_parser.get();
        req.body = std::move(full.body());
        RawConnection raw{stream, buffer, full};
        req.connection = &raw;
        reply = co_await (*plan.handler)(req, router->state());
        req.connection = nullptr;
        if (reply.detached) co_return;  // the handler owns the connection now
      }
    }

    auto out = to_beast(std::move(reply), version, head_only);
    out.keep_alive(keep_alive);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!keep_alive) {
      co_await linger_close(stream);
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
    asio::co_spawn(strand, serve_connection(std::move(socket), router), [](std::exception_ptr) {});
  }
}

}  // namespace brantle::local
