#pragma once
// The one client of the workspace server: address check, the shared HTTP
// client (libcurl, one connection pool per ServerClient::create, shared by
// every copy), the bearer token, JSON calls, the bootstrap with its protocol
// check, the attachment upload, and three small helpers (login cookie, page
// ids of a server list, percent-encoding). Requests are awaited from
// coroutines on the caller's executor; none blocks a worker thread. Nothing
// here retries.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/files.h"

namespace brantle {

class Store;

namespace client {
class HttpEngine;
}

// A reply as it came, whatever its status.
struct ServerResponse {
  std::uint16_t status = 0;
  // The first Set-Cookie / Content-Type value, kept only when every byte is
  // a tab or in 32..126.
  std::optional<std::string> set_cookie;
  std::optional<std::string> content_type;
  std::string body;
};

// The bootstrap reply as the server sent it (`protocol` checked to be 1).
using BootstrapReply = Json;

// Time-outs and reply bounds of one client. Only tests pass other values.
struct ClientOptions {
  std::chrono::milliseconds timeout{60'000};         // every request but the ones below
  std::chrono::milliseconds files_timeout{600'000};  // "/api/files/..." and the upload
  // The largest reply read whole; a larger one fails with a network error.
  std::size_t reply_limit = std::size_t{64} << 20;
  // The same for a page document, whose Base64 update may hold a stored
  // state that grew past the 16 MiB of a single update.
  std::size_t document_reply_limit = std::size_t{256} << 20;
};

class ServerClient {
 public:
  // Checks the address and builds the HTTP client. Plain http only to
  // localhost, 127.0.0.1 and [::1] (optionally with a numeric port); anything
  // else but "https://..." is invalid input "the server address must start
  // with https://".
  static CoreResult<ServerClient> create(std::string_view address, ClientOptions options = {});

  // The address trimmed, without trailing "/"; request paths are appended.
  std::string base_url;
  // The bearer token of server_call and upload_file; never logged.
  std::optional<std::string> token;

  const ClientOptions& options() const { return options_; }
  const std::shared_ptr<client::HttpEngine>& engine() const { return engine_; }

 private:
  ServerClient() = default;
  ClientOptions options_;
  std::shared_ptr<client::HttpEngine> engine_;
};

// Sends one request ("GET", "POST", "DELETE", ...; `path` starts with "/" and
// carries its query) and reads the whole reply. Failures to build, connect,
// send or read, time-outs and a reply past the client's bound are network
// errors; the status is not looked at.
boost::asio::awaitable<CoreResult<ServerResponse>> send_request(ServerClient client, std::string method,
                                                                std::string path, std::optional<std::string> token,
                                                                std::optional<Json> body);

// As send_request for a GET, with the body of a 2xx reply handed to `sink`
// as it arrives instead of kept (see client::HttpRequest::sink); a sink
// that refuses ends the request with a network error. Of any other reply
// the first 64 KiB of the body are kept, and the rest is not read.
boost::asio::awaitable<CoreResult<ServerResponse>> fetch_to_sink(
    ServerClient client, std::string path, std::optional<std::string> token,
    std::function<bool(std::string_view data, std::optional<std::uint64_t> announced)> sink);

// 401: not signed in. 2xx: the body as JSON (null when it is not JSON).
// Other: server answered with the status and the body's "error" text, else
// "request failed".
CoreResult<Json> check_status(const ServerResponse& response);

// What a sync route's 2xx reply that is not what the route answers (a
// proxy's or a captive portal's page, a body without the members that place
// it) fails with: "the server sent an invalid reply", answered as a 502.
CoreError invalid_reply();

// send_request with the client's token, then check_status.
boost::asio::awaitable<CoreResult<Json>> server_call(ServerClient client, std::string method, std::string path,
                                                     std::optional<Json> body = std::nullopt);

// GET /api/sync/v1/bootstrap; the reply's "protocol" must be the integer 1.
boost::asio::awaitable<CoreResult<BootstrapReply>> bootstrap(ServerClient client);

// Uploads the bytes as one multipart part "file" to the page, records the
// server's file record and caches the bytes. The bytes are sent from the
// caller's buffer, which must live until the call completes.
boost::asio::awaitable<CoreResult<FileRow>> upload_file(ServerClient client, std::shared_ptr<Store> store,
                                                        Uuid page_id, std::string file_name,
                                                        std::string content_type,
                                                        std::span<const std::uint8_t> bytes);

// The value of the teamspace_session cookie in a Set-Cookie value; none when
// absent or empty.
std::optional<std::string> session_cookie(std::string_view set_cookie);

// Every UUID under "page_id"/"page_ids" anywhere in a server list, in walk
// order, duplicates kept.
std::vector<Uuid> collect_page_ids(const Json& value);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string encode_path_segment(std::string_view text);

namespace client {
// Test-only: every ServerClient of the process verifies servers against this
// CA file instead of the system store (verification stays on). Empty clears.
void set_test_trust_anchor(std::string ca_file);
// The CA file set above; empty when the system store is used. The model
// downloads read it too.
std::string test_trust_anchor();
}  // namespace client

}  // namespace brantle
