// The floor of the typing-load benchmark: a WebSocket relay built from the
// same libraries as brantle-headless (Asio, Beast) that does nothing but
// relay. Every connection, whatever its path, gets the state file's bytes
// and the presence message, then each binary message it sends goes to every
// other connection and each flush is acknowledged at once.
//
//   bench_bare_relay <state file>     prints "port <n>" once listening

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Message {
  bool binary = false;
  std::shared_ptr<const std::string> bytes;
};

class Session;
std::set<Session*> g_sessions;  // one thread: no lock
std::shared_ptr<const std::string> g_state;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : ws_(std::move(s)), wake_(ws_.get_executor()) {}

  asio::awaitable<void> run(std::shared_ptr<Session> self) {
    beast::error_code ec;
    co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws_.read_message_max(1 << 24);
    g_sessions.insert(this);
    push({true, g_state});
    push({false, std::make_shared<const std::string>(R"({"peers":[],"type":"presence"})")});
    asio::co_spawn(ws_.get_executor(), write_loop(self), asio::detached);
    for (;;) {
      beast::flat_buffer buf;
      co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto bytes = std::make_shared<const std::string>(beast::buffers_to_string(buf.data()));
      if (ws_.got_binary()) {
        for (Session* s : g_sessions) {
          if (s != this) s->push({true, bytes});
        }
      } else {
        auto v = nlohmann::json::parse(*bytes, nullptr, false);
        if (v.is_object() && v.value("type", "") == "flush") {
          nlohmann::json ack{{"type", "flush_ack"}, {"request_id", v.value("request_id", "")}};
          push({false, std::make_shared<const std::string>(ack.dump())});
        }
      }
    }
    g_sessions.erase(this);
    closed_ = true;
    wake_.cancel();
  }

 private:
  void push(Message m) {
    out_.push_back(std::move(m));
    wake_.cancel();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    beast::error_code ec;
    while (!closed_) {
      if (out_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Message m = std::move(out_.front());
      out_.pop_front();
      ws_.binary(m.binary);
      co_await ws_.async_write(asio::buffer(*m.bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    (void)self;
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer wake_;
  std::deque<Message> out_;
  bool closed_ = false;
};

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    auto session = std::make_shared<Session>(std::move(s));
    asio::co_spawn(acceptor.get_executor(), session->run(session), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_bare_relay <state file>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  g_state = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
}
