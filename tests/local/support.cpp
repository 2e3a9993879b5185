/*
 * Implements the plain-socket HTTP client and the TestServer helper. request() builds a complete
 * HTTP/1.1 request as text, and send_raw() sends it on a fresh loopback connection made by
 * connect_loopback(). While bytes arrive, parse_head() fills in the status and headers, and
 * reading stops when the body reaches Content-Length or the connection closes. Each TestServer
 * constructor starts a local server on its own two-thread Runtime with an in-memory credential
 * store, and reports a failed start as a test failure instead of throwing. call() and get() add
 * the session cookie.
 */
#include "local/support.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>

#include "apps/desktop/local/http/http.h"

namespace brantle::testing {

// Header names are compared case-insensitively; the first match wins, and nullopt comes back when
// none matches.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (local::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Counts every case-insensitive match, so a header sent twice gives 2.
std::size_t Reply::count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += local::iequals(h.first, name) ? 1 : 0;
  return n;
}

namespace {

// Returns false until the blank line ending the head has arrived, so it can be called again as
// more data comes in. body_at is set just past the four CRLF CRLF bytes.
bool parse_head(const std::string& data, Reply& r, std::size_t& body_at) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  body_at = end + 4;
  std::string head = data.substr(0, end);
  std::size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  auto sp = status_line.find(' ');
  // The status is the number after the first space, as in "HTTP/1.1 404 Not Found" giving 404; a
  // status line with no space gives 0.
  r.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  // pos always points at the CRLF that comes before the next header line, and the last line runs
  // to the end of the head. Lines without a colon are skipped, and only leading spaces are trimmed
  // from values.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  return true;
}

}  // namespace

int connect_loopback(std::uint16_t port, int timeout_seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Both send and receive time-outs are set so that a silent server cannot block a test forever; 0
  // or a negative value leaves the socket fully blocking.
  if (timeout_seconds > 0) {
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, an error occurs or the receive time-out passes; an empty string
// also comes back when no connection could be made.
std::string send_raw_all(std::uint16_t port, const std::string& raw) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Reply send_raw(std::uint16_t port, const std::string& raw) {
  Reply r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  std::size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before all is sent
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char buf[65536];
  std::size_t body_at = 0;
  bool have_head = false;
  // Stopping as soon as the body is complete avoids waiting for the server to close the connection
  // or for the ten-second time-out to pass.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (!have_head) have_head = parse_head(data, r, body_at);
    if (have_head) {
      auto len = r.header("Content-Length");
      if (len && data.size() - body_at >= std::stoul(*len)) break;
    }
  }
  ::close(fd);
  if (!have_head) have_head = parse_head(data, r, body_at);
  if (have_head) {
    r.body = data.substr(body_at);
    auto len = r.header("Content-Length");
    // ok needs the body length to equal Content-Length exactly, so a short body or one with extra
    // bytes is not ok. For example, Content-Length 5 with 7 bytes read gives ok false and a body
    // cut back to 5 bytes.
    r.ok = !len || r.body.size() == std::stoul(*len);
    if (len) r.body.resize(std::min(r.body.size(), std::stoul(*len)));
  }
  return r;
}

Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  bool host_given = false;
  for (const auto& [n, v] : headers) {
    if (local::iequals(n, "Host")) {
      host_given = true;
      // An empty Host value still counts as given, so the default Host is not added and the
      // request goes out with no Host header.
      if (v.empty()) continue;
    }
    raw += n + ": " + v + "\r\n";
  }
  if (!host_given) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close makes the server end the connection after its reply, which is one of
  // send_raw's stopping conditions.
  raw += "Connection: close\r\n\r\n" + body;
  return send_raw(port, raw);
}

// dir_ is built from temp_, which works only because temp_ is declared before dir_ and so is set
// up first.
TestServer::TestServer() : temp_(std::in_place), dir_(temp_->path() / "data") {
  runtime_ = std::make_unique<local::Runtime>(2);
  started_ = local::start_local_server(*runtime_, dir_, credentials_);
  if (!started_) ADD_FAILURE() << "start failed: " << started_.error();
}

// A folder the caller gives is used as it is, and no temporary folder is made or removed for it.
TestServer::TestServer(const std::filesystem::path& data_dir) : dir_(data_dir) {
  runtime_ = std::make_unique<local::Runtime>(2);
  started_ = local::start_local_server(*runtime_, dir_, credentials_);
  if (!started_) ADD_FAILURE() << "start failed: " << started_.error();
}

TestServer::TestServer(std::shared_ptr<const local::ModelCatalog> catalog)
    : temp_(std::in_place), dir_(temp_->path() / "data") {
  runtime_ = std::make_unique<local::Runtime>(2);
  started_ = local::start_local_server(*runtime_, dir_, credentials_, std::move(catalog));
  if (!started_) ADD_FAILURE() << "start failed: " << started_.error();
}

TestServer::TestServer(local::AudioState audio) : temp_(std::in_place), dir_(temp_->path() / "data") {
  runtime_ = std::make_unique<local::Runtime>(2);
  started_ = local::start_local_server(*runtime_, dir_, credentials_, nullptr, std::move(audio));
  if (!started_) ADD_FAILURE() << "start failed: " << started_.error();
}

TestServer::~TestServer() {
  // The state goes first; the runtime then ends the server's tasks.
  started_ = std::unexpected(std::string());
  runtime_.reset();
}

Reply TestServer::call(const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers, const std::string& body) {
  // The cookie is added after the caller's headers, and request() then adds the default Host
  // unless one was given.
  headers.emplace_back("Cookie", cookie());
  return request(port(), method, target, std::move(headers), body);
}

}  // namespace brantle::testing

#ifdef NODE_EXECUTABLE
#include "apps/desktop/local/desktop/credentials.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {

// Mirrors the connect route in order: parse the account's user id, switch the store to server
// mode, have the test server issue a device token, then save that token. A failure at any step
// fails the test and returns early, giving an empty device when the id or the switch fails.
WorkspaceDevice TestServer::connect_to(TestWorkspaceServer& server, const WorkspaceAccount& account) {
  auto user = Uuid::parse(account.user_id);
  if (!user) {
    ADD_FAILURE() << "the account has no user id: " << account.user_id;
    return {};
  }
  auto queued = state().store->connect_to_server(server.url(), *user, account.name, std::nullopt);
  if (!queued) {
    ADD_FAILURE() << "connect_to_server failed: " << queued.error().text();
    return {};
  }
  WorkspaceDevice device = server.add_device(account.user_id);
  if (device.token.empty()) {
    ADD_FAILURE() << "the server issued no device token";
    return device;
  }
  if (auto saved = local::save_credential(state(), device.token); !saved) {
    ADD_FAILURE() << "saving the device token failed: " << saved.error();
  }
  return device;
}

}  // namespace brantle::testing
#endif
