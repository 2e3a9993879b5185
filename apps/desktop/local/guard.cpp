/*
 * Decides from the request head alone whether a request may go on. First the Host must name the
 * loopback address and the bound port. Then comes either the session start or a session cookie
 * matching the token. Last, unsafe methods and upgrades get an Origin check. The start path trades
 * a query key equal to the token for a cookie that carries the token, and every comparison with
 * the token goes through token_matches.
 */
#include "apps/desktop/local/guard.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"

namespace brantle::local {
namespace {

constexpr const char* kWrongHost = "This address is only for the Brantle desktop app";
constexpr const char* kNoSession = "Open Brantle from the desktop app";
constexpr const char* kWrongOrigin = "Unauthorized request origin";

// Visible ASCII and tab only; anything else makes a header count as absent.
bool plain_header(std::string_view v) {
  for (unsigned char c : v) {
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}

std::string_view first_plain(const HttpRequest& req, std::string_view name) {
  auto v = req.header(name);
  // An absent or non-plain header gives an empty view, which neither Host form matches, so the
  // request is refused with 403.
  if (!v || !plain_header(*v)) return {};
  return *v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HttpResponse session_start(std::string_view token, const HttpRequest& req) {
  std::string presented;
  int found = 0;
  // Every key pair is counted: ?key=a&key=b gives found 2, so presented is cleared before the
  // comparison.
  for (auto& [name, value] : form_pairs(req.query)) {
    if (name == "key") {
      ++found;
      presented = std::move(value);
    }
  }
  // A key given twice is as good as none.
  if (found != 1) presented.clear();
  if (!token_matches(presented, token)) return guard_error(401, kNoSession);
  // The 303 sends the window to the root with the cookie set; the cookie holds the token itself,
  // which session_cookie_ok compares on later requests.
  return HttpResponse::empty(303)
      .with_header("Location", "/")
      .with_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, token));
}

bool session_cookie_ok(std::string_view token, const HttpRequest& req) {
  for (std::string_view header : req.headers_named("Cookie")) {
    if (!plain_header(header)) continue;
    // Splits one Cookie header at semicolons, e.g. "a=1; brantle_desktop=T" checks "a=1", then "
    // brantle_desktop=T", which session_cookie_value trims.
    while (true) {
      auto semi = header.find(';');
      if (auto value = session_cookie_value(header.substr(0, semi))) {
        // The first piece naming the cookie decides, right or wrong.
        return token_matches(*value, token);
      }
      if (semi == std::string_view::npos) break;
      header.remove_prefix(semi + 1);
    }
  }
  return false;
}

}  // namespace

HttpResponse guard_error(std::uint16_t status, std::string message) {
  return error_reply(ApiError::make(status, std::move(message)));
}

bool token_matches(std::string_view presented, std::string_view token) {
  // A length mismatch returns early, since CRYPTO_memcmp reads the same count of bytes from both.
  if (presented.size() != token.size()) return false;
  // Constant time, so response timing does not leak how much of a guess matched.
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::optional<std::string> session_cookie_value(std::string_view piece) {
  piece = trim(piece);
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The name must match exactly after trimming; the value is everything after the first '=', so
  // "brantle_desktop=a=b" gives "a=b".
  if (piece.substr(0, eq) != kSessionCookie) return std::nullopt;
  return std::string(piece.substr(eq + 1));
}

std::optional<HttpResponse> guard_with(std::string_view token, std::uint16_t port, const HttpRequest& req) {
  std::string_view host = first_plain(req, "Host");
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) {
    return guard_error(403, kWrongHost);
  }
  // The start path is answered before the cookie check, since it is how the cookie is first
  // obtained.
  if (req.path == kStartPath) return session_start(token, req);
  if (!session_cookie_ok(token, req)) return guard_error(401, kNoSession);

  // GET, HEAD and OPTIONS skip the Origin check unless they carry Upgrade.
  bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  bool upgrade = req.header("Upgrade").has_value();
  if (!safe || upgrade) {
    auto origin = req.header("Origin");
    // Only a present, plain Origin naming neither http loopback form with this port refuses.
    if (origin && plain_header(*origin) && *origin != fmt::format("http://127.0.0.1:{}", port) &&
        *origin != fmt::format("http://localhost:{}", port)) {
      return guard_error(403, kWrongOrigin);
    }
  }
  return std::nullopt;
}

std::optional<HttpResponse> guard(const AppState& state, const HttpRequest& req) {
  return guard_with(state.token, state.port, req);
}

}  // namespace brantle::local
