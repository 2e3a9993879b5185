// Proxies from the environment: a small HTTP proxy started by the test on
// loopback forwards plain requests (absolute-form, rewritten to the origin
// form) and tunnels https through CONNECT. The client reaches the test
// workspace server through it, and over https the proxy sees no token.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_support.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using testing::log_headers;
using testing::log_of;
using testing::run_on;
using testing::TempDir;
using testing::TestWorkspaceServer;

// Returns a connected socket that the caller must close, or -1 on failure.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
  // Ends on 10 s without traffic, a poll error, a closed side or a failed forward; the caller
  // closes both sockets. Each chunk read from p[i] goes to the other socket, p[1 - i].
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The port of "127.0.0.1:N" or "localhost:N" (a loopback authority), else -1.
int loopback_port(const std::string& authority) {
  for (const char* host : {"127.0.0.1:", "localhost:"}) {
    // "localhost:8080" gives 8080; atoi gives 0 when no digits follow, and the callers' port > 0
    // check rejects that.
    if (authority.rfind(host, 0) == 0) return std::atoi(authority.c_str() + std::strlen(host));
  }
  return -1;
}

// A forward proxy for loopback targets only; it keeps the request heads it saw.
class LoopbackProxy {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // acceptor starts only after port_ is set.
  LoopbackProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackProxy() {
    // shutdown wakes the blocked accept, which then fails and ends the loop. The acceptor is
    // joined before the workers because only it appends to workers_.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Each connection gets its own thread, and the socket is closed once serve returns.
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
  void serve(int client) {
    std::string head;
    char c;
    // Reads one byte at a time so nothing past the blank line is consumed: a request body or the
    // TLS bytes after a CONNECT stay in the socket for relay. The head is capped at 64 KiB.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::recv(client, &c, 1, 0) == 1)
      head += c;
    {
      std::lock_guard lock(mutex_);
      // The head is recorded before any check, so rejected requests still show up in heads().
      heads_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    // A failed tunnel closes the client's connection without a reply. After the 200 reply the
    // bytes are copied unchanged, so the TLS session runs end to end and the proxy only ever sees
    // this head.
    if (method == "CONNECT") {
      int port = loopback_port(target);
      int upstream = port > 0 ? connect_loopback(port) : -1;
      if (upstream < 0) return;
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, upstream);
      ::close(upstream);
      return;
    }
    if (target.rfind("http://", 0) != 0) return;
    auto slash = target.find('/', 7);
    if (slash == std::string::npos) return;
    int port = loopback_port(target.substr(7, slash - 7));
    int upstream = port > 0 ? connect_loopback(port) : -1;
    if (upstream < 0) return;
    // The origin form, one request per connection (the server closes after it).
    std::string out = method + " " + target.substr(slash) + line.substr(line.rfind(' ')) + "\r\n";
    // Header fields start after the request line and its CRLF and are copied up to the empty line.
    // Both Connection fields are dropped, compared with case, and a single Connection: close is
    // added in their place.
    std::size_t at = line.size() + 2;
    while (at < head.size()) {
      auto eol = head.find("\r\n", at);
      std::string field = head.substr(at, eol - at);
      at = eol + 2;
      if (field.empty()) break;
      if (field.rfind("Proxy-Connection:", 0) == 0 || field.rfind("Connection:", 0) == 0) continue;
      out += field + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    // relay carries the request body, if any, and the response.
    if (send_all(upstream, out)) relay(client, upstream);
    ::close(upstream);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards heads_, which worker threads append to while the test thread reads it.
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// Sets the proxy variables for the test and puts the old values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    // The variables are saved and cleared so that no inherited value, no_proxy or all_proxy
    // included, can route around the test proxy. Only the lowercase http_proxy and https_proxy are
    // then set.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.c_str(), 1);
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    // Restores the saved values after the two set variables are cleared; variables that were unset
    // before stay unset.
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ServerClientProxy, PlainAndTlsRequestsGoThroughTheEnvironmentsProxy) {
  TempDir tmp;
  std::string cmd = std::string("'") + BRANTLE_SOURCE_DIR + "/tests/interop/workspace_server/make-test-ca' '" +
                    tmp.path().string() + "' >/dev/null 2>&1";
  // The script writes ca.pem, server.pem and server-key.pem into the temporary folder; system
  // returns 0 only on a zero exit.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TestWorkspaceServer server(TestWorkspaceServer::Options{(tmp.path() / "server.pem").string(),
                                                          (tmp.path() / "server-key.pem").string()});
  // The client must accept the server's certificate, which is signed by the test CA.
  client::set_test_trust_anchor((tmp.path() / "ca.pem").string());
  auto account = server.add_account("ann@example.com", "pw", "Ann");
  const std::string token = server.add_device(account.user_id).token;
  LoopbackProxy proxy;
  ProxyEnvironment env(proxy.url());
  local::Runtime runtime(2);

  struct Case {
    std::string base;
    std::string head_starts;  // what the proxy must see first
    bool tls;
  } cases[] = {
      {server.url(), "GET " + server.url() + "/api/favorites HTTP/1.1\r\n", false},
      {server.https_url(), "CONNECT " + server.https_url().substr(8) + " HTTP/1.1\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto before = proxy.heads().size();
    // Counts taken before each case, so each case must add exactly one proxy head and one server
    // log entry.
    const auto logged = log_of(server, "/api/favorites").size();
    auto client = ServerClient::create(c.base);
    ASSERT_TRUE(client);
    client->token = token;
    auto r = run_on(runtime, server_call(*client, "GET", "/api/favorites"));
    ASSERT_TRUE(r) << r.error().text();
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_EQ(heads.back().rfind(c.head_starts, 0), 0u) << heads.back();
    // Through a tunnel the proxy sees the target only, never the token.
    EXPECT_EQ(heads.back().find(token) == std::string::npos, c.tls);
    auto entries = log_of(server, "/api/favorites");
    ASSERT_EQ(entries.size(), logged + 1);
    // The server's log confirms whether the request arrived over TLS.
    EXPECT_EQ(entries.back()["tls"], c.tls);
    // The token reaches the server in both cases, so forwarding kept the Authorization field.
    EXPECT_EQ(log_headers(entries.back(), "authorization"), std::vector<std::string>{"Bearer " + token});
  }
  client::set_test_trust_anchor("");
}

}  // namespace
}  // namespace brantle
