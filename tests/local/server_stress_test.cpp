// brantle-headless as a child process under load: silent connections with a
// lowered file limit, and stopping it while editors save. Both are bounded in
// count and time and stop by themselves.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brantle-core/common/json.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store.h"
#include "local/support.h"
#include "support/yjs_updates.h"

namespace brantle::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Describes one started server: the child's pid, plus the port and token parsed from its start
// line; a port of 0 means that line did not parse.
struct Headless {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
};

// Starts brantle-headless on `dir`, with at most `files` open files when
// given, and reads its start line.
Headless start_headless(const std::filesystem::path& dir, rlim_t files = 0) {
  // The child's stdout goes into this pipe so the parent can read the start line.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  Headless h;
  h.pid = ::fork();
  // In the child: set the file limit, point stdout at the pipe and close both pipe ends before
  // exec; `_exit(127)` runs only if execl fails.
  if (h.pid == 0) {
    if (files) {
      // The soft and hard limits are both set to `files`, so the server cannot raise its own limit
      // past it.
      rlimit lim{files, files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::unsetenv("BRANTLE_DESKTOP_PORT");
    // Unsetting BRANTLE_DESKTOP_PORT first keeps a port set in the test's environment from
    // reaching the child.
    std::string exe = BRANTLE_HEADLESS_PATH, data = dir.string();
    ::execl(exe.c_str(), exe.c_str(), data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  ::close(out[0]);
  const std::string head = "http://127.0.0.1:", mid = "/__brantle/start?key=";
  auto at = line.find(mid);
  if (line.rfind(head, 0) == 0 && at != std::string::npos) {
    h.port = static_cast<std::uint16_t>(std::stoul(line.substr(head.size(), at - head.size())));
    h.token = line.substr(at + mid.size());
  }
  return h;
}

// Sends `sig` and waits up to `limit` for the exit; kills it past that.
// True when it exited by itself in time.
bool stop_within(pid_t pid, int sig, std::chrono::seconds limit) {
  ::kill(pid, sig);
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// Non-blocking, so the later sends and receives on the silent sockets never stall the test.
int connect_nonblocking(std::uint16_t port) {
  int fd = connect_loopback(port, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// GET /api/pages with the cookie; the reply's status, 0 when none came
// within 15 s.
int timed_get(std::uint16_t port, const std::string& cookie) {
  // Opens its own socket so it can set a 15 s receive timeout; a stalled server then gives status
  // 0 instead of hanging.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string req = "GET /api/pages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " +
                          cookie + "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while (got.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
}

TEST(ServerUnderLoad, SilentConnectionsPastTheFileLimitDoNotKeepAClientOut) {
  constexpr int kSilent = 1100;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // The test needs 1,100 silent sockets plus its own descriptors, so it raises its soft limit to
  // the hard one and restores it at the end.
  if (own.rlim_max < 1400) GTEST_SKIP() << "this test needs 1,400 open files";
  rlimit raised{own.rlim_max, own.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);

  TempDir tmp;
  // The server gets 1,024 files, fewer than the 1,100 silent connections, so it has to keep
  // working past its limit.
  Headless h = start_headless(tmp.path() / "data", 1024);
  ASSERT_NE(h.port, 0);
  const std::string cookie = "brantle_desktop=" + h.token;

  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = connect_nonblocking(h.port);
    if (fd < 0) break;
    ::send(fd, "GET / HTTP/1.1\r\nX-Slow: ", 24, MSG_NOSIGNAL);
    silent.push_back(fd);
  }
  EXPECT_EQ(silent.size(), static_cast<std::size_t>(kSilent));

  // A good client is answered at once, not after the silent ones time out.
  EXPECT_EQ(timed_get(h.port, cookie), 200);

  // The server closes every silent connection within its head time limit.
  std::vector<pollfd> open;
  for (int fd : silent) open.push_back({fd, POLLIN, 0});
  // The server gets 25 s to close every silent connection.
  const auto end = Clock::now() + std::chrono::seconds(25);
  std::size_t closed = 0;
  while (closed < open.size() && Clock::now() < end) {
    ::poll(open.data(), open.size(), 500);
    for (auto& p : open) {
      // A connection the server closed shows up as readable; recv gives 0 or an error there, while
      // any data that arrives is read and the socket kept until it closes.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        ++closed;
      }
    }
    // The good client stays served throughout.
    if (closed < open.size()) {
      EXPECT_EQ(timed_get(h.port, cookie), 200);
    }
  }
  EXPECT_EQ(closed, open.size());
  for (auto& p : open) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // SIGTERM must end the server on its own within 10 s, even after the load.
  EXPECT_TRUE(stop_within(h.pid, SIGTERM, std::chrono::seconds(10)));
  ::setrlimit(RLIMIT_NOFILE, &own);
}

// Formats the low 48 bits as 12 hex digits, the last group of the request id; for example,
// 1,000,000 becomes "0000000f4240".
std::string fmt_hex12(std::uint64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%012llx", static_cast<unsigned long long>(v & 0xffffffffffffULL));
  return b;
}

// One editor: sends an update, flushes, and counts what was acknowledged.
void edit(std::uint16_t port, const std::string& cookie, const std::string& page, std::uint64_t first_client,
          std::atomic<bool>& stop, std::mutex& mu, std::set<std::uint64_t>& acked) {
  try {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/pages/" + page + "/sync");
    // Each turn uses a new client number, both as the update's client and as the paragraph text
    // "e<client>", so saved lines can be traced to acknowledgements.
    for (std::uint64_t client = first_client; !stop; ++client) {
      auto update = paragraphs_update(client, {"e" + std::to_string(client)});
      ws.binary(true);
      ws.write(asio::buffer(update));
      ws.text(true);
      const std::string rid = "3f2504e0-4f89-41d3-9a0c-" + fmt_hex12(client);
      ws.write(asio::buffer("{\"type\":\"flush\",\"request_id\":\"" + rid + "\"}"));
      // Binary frames and other text replies are skipped until the text frame carrying this
      // flush's request id arrives.
      for (;;) {
        beast::flat_buffer buf;
        ws.read(buf);
        if (!ws.got_text()) continue;
        if (beast::buffers_to_string(buf.data()).find(rid) != std::string::npos) break;
      }
      // A client is recorded only after its flush reply, so `acked` holds only acknowledged edits.
      std::lock_guard lock(mu);
      acked.insert(client);
    }
  } catch (const std::exception&) {
    // The server went away mid-exchange: what was acknowledged stands.
  }
}

TEST(ServerUnderLoad, StopsPromptlyWhileEditorsSaveAndKeepsWhatWasAcknowledged) {
  constexpr int kRounds = 3, kEditors = 20;
  for (int round = 0; round < kRounds; ++round) {
    TempDir tmp;
    const auto dir = tmp.path() / "data";
    Headless h = start_headless(dir);
    ASSERT_NE(h.port, 0);
    const std::string cookie = "brantle_desktop=" + h.token;
    auto created = request(h.port, "POST", "/api/pages", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                           "{\"title\":\"Load\"}");
    ASSERT_EQ(created.status, 201) << created.body;
    auto page = parse_json(created.body);
    ASSERT_TRUE(page && page->contains("id"));
    const std::string page_id = (*page)["id"].get<std::string>();

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::set<std::uint64_t> acked;
    std::vector<std::thread> editors;
    for (int i = 0; i < kEditors; ++i) {
      // Each editor's client numbers start at (i + 1) × 1,000,000, so editor 0 counts up from
      // 1,000,000 and editor 1 from 2,000,000, with no overlap in practice.
      editors.emplace_back(edit, h.port, cookie, page_id, static_cast<std::uint64_t>(i + 1) * 1000000, std::ref(stop),
                           std::ref(mu), std::ref(acked));
    }
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        // Waits for 60 acknowledgements in round 0, 80 in round 1 and 100 in round 2, or for 10 s
        // at most.
        if (acked.size() >= 60 + 20 * static_cast<std::size_t>(round)) break;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server is stopped while the editors are still writing; `stop` is set only afterwards, so
    // the editors end through the exception their broken connections raise.
    EXPECT_TRUE(stop_within(h.pid, SIGTERM, std::chrono::seconds(10))) << "round " << round;
    stop = true;
    for (auto& t : editors) t.join();

    // The store is reopened only after the server has exited, to read the page as it was saved.
    auto store = open_store(dir / "workspace.db");
    ASSERT_TRUE(store);
    auto id = Uuid::parse(page_id);
    ASSERT_TRUE(id);
    auto state = (*store)->page_doc_state(*id);
    ASSERT_TRUE(state && *state);
    auto text = doc_plain_text(**state);
    ASSERT_TRUE(text);
    std::set<std::string> lines;
    // Splits the text on newlines, keeping empty pieces such as the final one after a closing
    // '\n', since `at` may equal the size.
    for (std::size_t at = 0; at <= text->size();) {
      auto nl = text->find('\n', at);
      if (nl == std::string::npos) nl = text->size();
      lines.insert(text->substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_FALSE(acked.empty());
    // Every acknowledged client's paragraph must be in the saved text; unacknowledged edits may or
    // may not be there.
    for (auto client : acked) EXPECT_TRUE(lines.count("e" + std::to_string(client))) << client;
  }
}

}  // namespace
}  // namespace brantle::testing
