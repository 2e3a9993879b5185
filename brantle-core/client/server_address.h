#pragma once
// The workspace-server address the user types when connecting. It is read
// the way browsers read a URL (the WHATWG URL rules, as far as the scheme,
// the credentials, the host and the port go) and reduced to its origin, so
// that "HTTPS://Sync.EXAMPLE:443/x" and "sync.example" name the same server
// and compare equal as text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brantle {

// An absolute URL, as far as the address check and the link reader need
// it. The query and fragment are skipped (they can never make an absolute
// URL fail); the path is kept as written.
struct ParsedUrl {
  std::string scheme;    // lower case
  bool special = false;  // http, https, ws, wss, ftp or file
  std::string username;  // as written; only checked for being empty
  std::string password;
  // Serialised: a domain in ASCII (lower case, punycode), IPv4 as four
  // decimals, IPv6 compressed in brackets, an opaque host as written
  // (percent-encoded). None when the URL has no authority.
  std::optional<std::string> host;
  // None when absent or the scheme's default.
  std::optional<std::uint16_t> port;
  // The path as written, up to the query or fragment: not percent-encoded
  // and without dot segments resolved (so "{" and "}" stay as they are). An
  // opaque path ("mailto:x", "brantle:page/x") is everything after ":".
  std::string path;

  // "scheme://host[:port]" for http, https, ws, wss and ftp; none (an opaque
  // origin) for every other scheme.
  std::optional<std::string> origin() const;
};

// Parses an absolute URL. The error is the fault's description: "empty
// host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain
// character", "relative URL without a base" or "URLs more than 4 GB are not
// supported".
std::expected<ParsedUrl, std::string> parse_url(std::string_view input);

// The typed address as it is kept and compared: "http[s]://host[:port]"
// without a trailing "/". Bare host names get https. The error is the
// message for the user ("Enter the server address", "This is not a valid
// server address: ...", "Leave the user name and password out of the
// address").
std::expected<std::string, std::string> normalize_server_address(std::string_view typed);

}  // namespace brantle
