// The floors of the typing-load benchmark: a WebSocket relay built from the
// same libraries as brantle-headless (Asio, Beast) that does nothing but
// relay. Every connection, whatever its path, gets the state file's bytes
// and the presence message, then each binary message it sends goes to every
// other connection and each flush is acknowledged at once.
//
// With a database file it is the durable floor, the least a server that
// saves before it relays does: each binary message is appended to a SQLite
// table (WAL, synchronous=FULL) by one writer thread that commits whatever
// waited together in one transaction (group commit); the messages of a
// commit are relayed, and flushes behind them acknowledged, only after it.
//
//   bench_bare_relay <state file> [database file]   prints "port <n>" once listening

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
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

// One received message waiting for the durable floor's commit: a binary one
// to save and relay, or a flush to acknowledge after what came before it.
struct Pending {
  std::shared_ptr<Session> from;
  Message message;
};

class Durable {
 public:
  Durable(const char* path, asio::io_context& io) : io_(io) {
    check(sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          "open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS updates(id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    check(sqlite3_prepare_v2(db_, "INSERT INTO updates(bytes) VALUES(?1)", -1, &insert_, nullptr), "prepare");
    writer_ = std::thread([this] { write_loop(); });
    writer_.detach();
  }

  void submit(Pending p) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(p));
    }
    cv_.notify_one();
  }

 private:
  void check(int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db_));
    std::exit(1);
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

  void write_loop();

  asio::io_context& io_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::thread writer_;
};
Durable* g_durable = nullptr;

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
      if (g_durable) {
        g_durable->submit({self, {ws_.got_binary(), std::move(bytes)}});
      } else if (ws_.got_binary()) {
        relay(bytes);
      } else {
        answer(*bytes);
      }
    }
    g_sessions.erase(this);
    closed_ = true;
    wake_.cancel();
  }

  void relay(const std::shared_ptr<const std::string>& bytes) {
    for (Session* s : g_sessions) {
      if (s != this) s->push({true, bytes});
    }
  }

  void answer(const std::string& text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_object() && v.value("type", "") == "flush") {
      nlohmann::json ack{{"type", "flush_ack"}, {"request_id", v.value("request_id", "")}};
      push({false, std::make_shared<const std::string>(ack.dump())});
    }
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

void Durable::write_loop() {
  for (;;) {
    std::deque<Pending> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      batch.swap(queue_);
    }
    exec("BEGIN IMMEDIATE");
    for (const Pending& p : batch) {
      if (!p.message.binary) continue;
      check(sqlite3_bind_blob(insert_, 1, p.message.bytes->data(), static_cast<int>(p.message.bytes->size()),
                              SQLITE_STATIC),
            "bind");
      check(sqlite3_step(insert_), "insert");
      sqlite3_reset(insert_);
    }
    exec("COMMIT");
    // Relayed and acknowledged in arrival order, on the sessions' thread.
    asio::post(io_, [batch = std::move(batch)] {
      for (const Pending& p : batch) {
        if (p.message.binary) {
          p.from->relay(p.message.bytes);
        } else {
          p.from->answer(*p.message.bytes);
        }
      }
    });
  }
}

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
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_bare_relay <state file> [database file]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  g_state = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::unique_ptr<Durable> durable;
  if (argc == 3) {
    durable = std::make_unique<Durable>(argv[2], io);
    g_durable = durable.get();
  }
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, listen(acceptor), asio::detached);
  io.run();
}
