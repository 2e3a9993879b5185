#pragma once
// The local server's own request and reply values. Handlers, the guard and
// the router work on these; only http_server.cpp knows Beast, so the heavy
// headers stay out of every other file.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/common/json.h"

namespace brantle::local {

// The accepted connection, for handlers that take it over (the WebSocket
// upgrade); defined in raw_connection.h.
struct RawConnection;
// The body of a streaming route, read by the handler itself (body_reader.h).
class BodyReader;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // as received, path and query
  std::string path;    // target up to the first "?", not percent-decoded
  std::string query;   // text after the first "?", empty when none
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;
  // Parameter segments of the matched route, e.g. {"id": "..."}.
  std::map<std::string, std::string, std::less<>> params;
  // Set by the server for the duration of the handler call.
  RawConnection* connection = nullptr;
  // Set instead of `body` for a streaming route, for the handler call only.
  BodyReader* body_reader = nullptr;

  // The first header of that name (names compare without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name, in the order received.
  std::vector<std::string_view> headers_named(std::string_view name) const;
  // The parameter segment `name`; empty when the route has none.
  std::string_view param(std::string_view name) const;
};

// A reply body sent from an open file, piece by piece, instead of from
// memory (whole attachments).
struct FileBody {
  std::shared_ptr<const int> fd;  // the descriptor, closed with its last holder
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpResponse {
  std::uint16_t status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // Sent instead of `body` when set; a read error after the head went out
  // closes the connection.
  std::optional<FileBody> file;
  // The handler took the connection over (a WebSocket session); the server
  // writes nothing and stops serving it.
  bool detached = false;

  // Compact JSON with content type "application/json".
  static HttpResponse json(std::uint16_t status, const Json& value);
  // Plain text with "text/plain; charset=utf-8".
  static HttpResponse text(std::uint16_t status, std::string body);
  // No body and no content type.
  static HttpResponse empty(std::uint16_t status);

  HttpResponse& with_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

// ASCII case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace brantle::local
