#pragma once
// Test support for the local server: an in-process server on a loopback
// port, a plain-socket HTTP client (so malformed requests can be sent as
// they are), environment guards and a free-port finder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/local_server.h"
#include "apps/desktop/platform/memory_credential_store.h"
#include "support/temp_dir.h"

namespace brantle::testing {

class TestWorkspaceServer;
struct WorkspaceAccount;
struct WorkspaceDevice;

// Sets or unsets environment variables for one test and puts them back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A port that was free a moment ago (bound and released at once).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1:port (to make a port taken); -1 on failure.
inline int occupy_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ok = false;  // a whole reply was read

  std::optional<std::string> header(const std::string& name) const;
  std::size_t count(const std::string& name) const;
};

// A blocking TCP connection to 127.0.0.1:port with send and receive
// time-outs (none for 0); -1 when it cannot connect.
int connect_loopback(std::uint16_t port, int timeout_seconds = 10);
// Sends `raw` bytes as they are on a new connection to 127.0.0.1:port and
// reads one reply (until the connection closes or Content-Length is met).
Reply send_raw(std::uint16_t port, const std::string& raw);

// Sends `raw` and returns every byte the server sends until it closes.
std::string send_raw_all(std::uint16_t port, const std::string& raw);

// A well-formed request with "Host: 127.0.0.1:{port}" unless `headers`
// names a Host itself (an empty value leaves the Host header out).
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {});

// A started in-process server on its own runtime and temporary data folder.
class TestServer {
 public:
  TestServer();
  explicit TestServer(const std::filesystem::path& data_dir);
  // A server on a temporary data folder with another speech-model catalog.
  explicit TestServer(std::shared_ptr<const local::ModelCatalog> catalog);
  // With the capture layer and recording clock a test gives (meetings).
  explicit TestServer(local::AudioState audio);
  ~TestServer();

  local::AppState& state() { return **started_; }
  std::shared_ptr<local::AppState> shared() { return *started_; }
  std::uint16_t port() { return state().port; }
  const std::filesystem::path& dir() const { return dir_; }
  // "brantle_desktop=<token>"
  std::string cookie() { return "brantle_desktop=" + state().token; }
  // A request that passes the guard: the session cookie and the right Host.
  Reply get(const std::string& target) { return request(port(), "GET", target, {{"Cookie", cookie()}}); }
  Reply call(const std::string& method, const std::string& target,
             std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {});

 private:
  std::optional<TempDir> temp_;
  std::filesystem::path dir_;
  std::unique_ptr<local::Runtime> runtime_;
  // The device token's store: in memory (tests reach no Secret Service).
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ = std::make_shared<platform::MemoryCredentialStore>();
  local::StartResult started_;

 public:
  platform::MemoryCredentialStore& credentials() { return *credentials_; }
  // Connects the workspace to the test workspace server as `account`, as the
  // connect route would leave it: the store switched to server mode (local
  // items queued) and a device token the server issued saved in the
  // in-memory credential store. Failures fail the running test.
  WorkspaceDevice connect_to(TestWorkspaceServer& server, const WorkspaceAccount& account);
};

}  // namespace brantle::testing
