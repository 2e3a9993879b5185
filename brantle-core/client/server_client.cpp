/*
 * Builds, sends and reads back the HTTP calls to the workspace server. ServerClient::create trims
 * and checks the address once and stores it as base_url; send_request, fetch_to_sink and
 * upload_file then append a path, add the bearer token when one is given, and hand a
 * client::HttpRequest to the client's engine. check_status turns a response into JSON or a
 * CoreError, server_call chains it after send_request, and bootstrap adds the protocol check on
 * top. The remaining helpers read a session cookie, gather page ids from JSON and percent-encode
 * one path segment.
 */
#include "brantle-core/client/server_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "brantle-core/client/http_engine.h"
#include "brantle-core/store/store.h"

namespace brantle {

namespace {

constexpr std::string_view kAddressRefused = "the server address must start with https://";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Plain http is for this machine only: the host must end where the port
// (digits only) starts, so "http://localhost:@other.host/" is refused.
bool local_plain_http(std::string_view address) {
  for (std::string_view host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (address == host) return true;
    if (!address.starts_with(host) || address.size() <= host.size() || address[host.size()] != ':') continue;
    std::string_view rest = address.substr(host.size() + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    if (digits == rest.size()) return true;
    char next = rest[digits];
    return next == '/' || next == '?' || next == '#';
  }
  return false;
}

// An HTTP method token (RFC 9110 tchar).
bool is_method(std::string_view m) {
  if (m.empty()) return false;
  // Any character outside the token set, such as a space or CR, would break the request line, so
  // it refuses the whole method.
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A header value may not hold CR, LF or NUL (it would end the header).
bool header_safe(std::string_view v) {
  // The view is given length 3 so the NUL is part of the search set; a plain literal would end at
  // it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::chrono::milliseconds timeout_for(const ServerClient& client, std::string_view path) {
  // The prefix is tested on the path as passed, so "/api/files/..." gets files_timeout and every
  // other path the general timeout.
  return path.starts_with("/api/files/") ? client.options().files_timeout : client.options().timeout;
}

std::size_t reply_limit_for(const ServerClient& client, std::string_view path) {
  // Only page document replies under "/api/sync/v1/pages/" get document_reply_limit.
  return path.starts_with("/api/sync/v1/pages/") ? client.options().document_reply_limit
                                                 : client.options().reply_limit;
}

// Characters U+0000..U+001F and U+007F..U+009F (the latter two bytes in UTF-8).
std::string clean_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // C1 controls are dropped only as the UTF-8 pair 0xC2 0x80..0x9F; a lone 0xC2 at the end is
  // kept. Quote and backslash become '_' so the name cannot leave the quoted filename parameter:
  // "a\"b\x01.png" becomes "a_b.png".
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < name.size()) {
      auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  }
  return out;
}

// The same control test as clean_file_name, used to reject a value instead of cleaning it.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::string part_content_type(std::string_view given) {
  // An empty or control-bearing type falls back to octet-stream, so a CR LF in the caller's type
  // cannot add header lines to the part.
  if (given.empty() || has_control(given)) return "application/octet-stream";
  return std::string(given);
}

}  // namespace

CoreResult<ServerClient> ServerClient::create(std::string_view address, ClientOptions options) {
  while (!address.empty() && is_space(address.front())) address.remove_prefix(1);
  while (!address.empty() && is_space(address.back())) address.remove_suffix(1);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  // Only https or plain http to this machine passes; the message names only https.
  if (address.empty() || !(local_plain_http(address) || address.starts_with("https://"))) {
    return fail(CoreError::invalid_input(std::string(kAddressRefused)));
  }
  auto engine = client::HttpEngine::create();
  if (!engine) return fail(engine.error());
  ServerClient c;
  c.base_url = std::string(address);
  c.options_ = options;
  c.engine_ = std::move(*engine);
  return c;
}

boost::asio::awaitable<CoreResult<ServerResponse>> send_request(ServerClient client, std::string method,
                                                                std::string path, std::optional<std::string> token,
                                                                std::optional<Json> body) {
  // The method is checked before anything else is built, and the path is appended below without
  // encoding.
  if (!is_method(method)) co_return fail(CoreError::invalid_input("method"));
  client::HttpRequest req;
  req.method = std::move(method);
  req.url = client.base_url + path;
  if (token) {
    // A token holding CR, LF or NUL is refused instead of sent, as a network error.
    if (!header_safe(*token)) co_return fail(CoreError::network("the token cannot be sent in a header"));
    req.headers.push_back("Authorization: Bearer " + *token);
  }
  req.timeout = timeout_for(client, path);
  req.reply_limit = reply_limit_for(client, path);
  if (body) {
    std::string text;
    try {
      // An exception from json_dump ends the call as a network error instead of escaping the
      // coroutine.
      text = json_dump(*body);
    } catch (const std::exception& e) {
      co_return fail(CoreError::network(fmt::format("unable to write the request body: {}", e.what())));
    }
    req.headers.emplace_back("Content-Type: application/json");
    req.body_head = std::move(text);
    req.has_body = true;
  }
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = client.engine()->perform(std::move(req));
  auto result = co_await std::move(op);
  co_return result;
}

// Always a GET; no reply limit is set here, and the body goes to sink in pieces along with the
// announced length when there is one.
boost::asio::awaitable<CoreResult<ServerResponse>> fetch_to_sink(
    ServerClient client, std::string path, std::optional<std::string> token,
    std::function<bool(std::string_view data, std::optional<std::uint64_t> announced)> sink) {
  client::HttpRequest req;
  req.method = "GET";
  req.url = client.base_url + path;
  if (token) {
    if (!header_safe(*token)) co_return fail(CoreError::network("the token cannot be sent in a header"));
    req.headers.push_back("Authorization: Bearer " + *token);
  }
  req.timeout = timeout_for(client, path);
  req.sink = std::move(sink);
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = client.engine()->perform(std::move(req));
  auto result = co_await std::move(op);
  co_return result;
}

CoreResult<Json> check_status(const ServerResponse& response) {
  // 401 is tested before the body is read, so being signed out never depends on what the body
  // holds.
  if (response.status == 401) return fail(CoreError::not_signed_in());
  Json value = nullptr;
  // A body that is not JSON leaves value null, so a 2xx reply may return null. For a failure, 409
  // with {"error":"conflict"} gives server_answered(409, "conflict"); a 500 HTML page gives
  // "request failed".
  if (auto parsed = parse_json(response.body)) value = std::move(*parsed);
  if (response.status >= 200 && response.status <= 299) return value;
  std::string message = "request failed";
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) message = it->get<std::string>();
  }
  return fail(CoreError::server_answered(response.status, std::move(message)));
}

// An unusable 2xx body is reported as status 502.
CoreError invalid_reply() { return CoreError::server_answered(502, "the server sent an invalid reply"); }

boost::asio::awaitable<CoreResult<Json>> server_call(ServerClient client, std::string method, std::string path,
                                                     std::optional<Json> body) {
  // The token is copied before client is moved into the call; reading client.token in the same
  // argument list could see an already moved-from client.
  auto token = client.token;
  auto op = send_request(std::move(client), std::move(method), std::move(path), std::move(token), std::move(body));
  auto response = co_await std::move(op);
  if (!response) co_return fail(std::move(response.error()));
  co_return check_status(*response);
}

boost::asio::awaitable<CoreResult<BootstrapReply>> bootstrap(ServerClient client) {
  auto op = server_call(std::move(client), "GET", "/api/sync/v1/bootstrap");
  auto reply = co_await std::move(op);
  if (!reply) co_return reply;
  const Json* protocol = nullptr;
  if (reply->is_object()) {
    auto it = reply->find("protocol");
    if (it != reply->end()) protocol = &*it;
  }
  // The value must be an integer equal to 1: 1.0 is refused. {"protocol":2} gives "the server
  // speaks sync protocol 2, this app speaks 1", and a missing key shows "null".
  bool ok = protocol && (protocol->is_number_unsigned() || protocol->is_number_integer()) &&
            !protocol->is_number_float() && *protocol == 1;
  if (!ok) {
    std::string shown = protocol ? json_dump(*protocol) : "null";
    co_return fail(CoreError::invalid_input(
        fmt::format("the server speaks sync protocol {}, this app speaks 1", shown)));
  }
  co_return reply;
}

boost::asio::awaitable<CoreResult<FileRow>> upload_file(ServerClient client, std::shared_ptr<Store> store,
                                                        Uuid page_id, std::string file_name,
                                                        std::string content_type,
                                                        std::span<const std::uint8_t> bytes) {
  // A fresh boundary per upload: "brantle-" followed by the 32 hex digits of a random UUID.
  std::string hex = Uuid::new_v4().to_string();
  std::erase(hex, '-');
  const std::string boundary = "brantle-" + hex;
  const std::string path = fmt::format("/api/pages/{}/files", page_id.to_string());

  client::HttpRequest req;
  req.method = "POST";
  req.url = client.base_url + path;
  if (client.token) {
    if (!header_safe(*client.token)) co_return fail(CoreError::network("the token cannot be sent in a header"));
    req.headers.push_back("Authorization: Bearer " + *client.token);
  }
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  req.timeout = client.options().files_timeout;
  req.reply_limit = client.options().reply_limit;
  // The body is head, raw file bytes and tail; body_bytes is a span, so the caller's bytes must
  // outlive the co_await below.
  req.body_head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
      clean_file_name(file_name), part_content_type(content_type));
  req.body_bytes = bytes;
  req.body_tail = fmt::format("\r\n--{}--\r\n", boundary);
  req.has_body = true;

  auto op = client.engine()->perform(std::move(req));
  auto response = co_await std::move(op);
  if (!response) co_return fail(std::move(response.error()));
  auto reply = check_status(*response);
  if (!reply) co_return fail(std::move(reply.error()));

  // The reply must name the file: an empty id fails the upload even though the server accepted it.
  auto id = store->upsert_file(page_id, *reply);
  if (!id) co_return fail(std::move(id.error()));
  if (!*id) co_return fail(CoreError::invalid_input("the server did not name the uploaded file"));

  // The server's "mime" string wins; otherwise the caller's content_type is kept as given, not the
  // cleaned part type.
  std::string mime = content_type;
  if (reply->is_object()) {
    auto it = reply->find("mime");
    if (it != reply->end() && it->is_string()) mime = it->get<std::string>();
  }
  // The server holds the file now: a failure to cache it locally must not
  // fail the upload (the user would upload it again, as a duplicate). The
  // copy is fetched again when needed.
  (void)store->save_attachment(**id, mime, bytes);

  // The row is read back from the store, so the result holds what upsert_file wrote.
  auto row = store->get_file(**id);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row) co_return fail(CoreError::not_found((**id).to_string()));
  co_return std::move(**row);
}

// Scans the ';'-separated pieces, trimmed, for the first one that starts with the name, matched
// case-sensitively. "a=1; teamspace_session=abc; Path=/" gives "abc"; an empty value gives none.
std::optional<std::string> session_cookie(std::string_view set_cookie) {
  constexpr std::string_view kName = "teamspace_session=";
  while (true) {
    auto semi = set_cookie.find(';');
    std::string_view piece = set_cookie.substr(0, semi);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (piece.starts_with(kName)) {
      auto value = piece.substr(kName.size());
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    set_cookie.remove_prefix(semi + 1);
  }
}

namespace {
// Arrays and objects are walked recursively. Under "page_id" or "page_ids" a string or an array of
// strings is parsed as UUIDs, invalid ones are skipped, and nothing below those keys is walked.
// Duplicates are kept.
void walk_page_ids(const Json& value, std::vector<Uuid>& out) {
  if (value.is_array()) {
    for (const auto& element : value) walk_page_ids(element, out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "page_id" || it.key() == "page_ids") {
        auto add = [&](const Json& v) {
          if (!v.is_string()) return;
          if (auto id = Uuid::parse(v.get_ref<const std::string&>())) out.push_back(*id);
        };
        if (it->is_array()) {
          for (const auto& element : *it) add(element);
        } else {
          add(*it);
        }
      } else {
        walk_page_ids(*it, out);
      }
    }
  }
}
}  // namespace

std::vector<Uuid> collect_page_ids(const Json& value) {
  std::vector<Uuid> out;
  walk_page_ids(value, out);
  return out;
}

// Works byte by byte: RFC 3986 unreserved characters stay, all others become upper-case %XX. "a
// b/é" gives "a%20b%2F%C3%A9", so '/' cannot add a path level.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace brantle
