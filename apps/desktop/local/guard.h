#pragma once
// The request guard in front of every route and the web interface. The
// server listens on 127.0.0.1 only, yet any local program or any web page
// in a browser can send it requests: only the desktop window, which holds
// the session cookie, may use it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;

inline constexpr std::string_view kSessionCookie = "brantle_desktop";
inline constexpr std::string_view kStartPath = "/__brantle/start";

// Checks Host, answers the session start, checks the session cookie and
// (for unsafe methods and upgrades) the Origin. None lets the request
// through; otherwise the answer (a refusal or the start redirect). Reads
// only the request's head, so it runs before any body is read.
std::optional<HttpResponse> guard(const AppState& state, const HttpRequest& req);
// The same checks given the token and the bound port.
std::optional<HttpResponse> guard_with(std::string_view token, std::uint16_t port, const HttpRequest& req);

// A refusal: that status with {"error": message}.
HttpResponse guard_error(std::uint16_t status, std::string message);
// Same length and same bytes, compared in constant time.
bool token_matches(std::string_view presented, std::string_view token);
// The value of one Cookie piece when it names the session cookie.
std::optional<std::string> session_cookie_value(std::string_view piece);

}  // namespace brantle::local
