// The request guard, driven over real connections to an in-process server.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/desktop/local/guard.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::Reply;
using testing::request;
using testing::TestServer;

// The exact JSON bodies of the three guard refusals.
constexpr const char* kNoSession = R"({"error":"Open Brantle from the desktop app"})";
constexpr const char* kWrongHost = R"({"error":"This address is only for the Brantle desktop app"})";
constexpr const char* kWrongOrigin = R"({"error":"Unauthorized request origin"})";

// Each test gets a fresh server. host() is the Host value a client sends, and token() is both the
// start address key and the session cookie value.
class Guard : public ::testing::Test {
 protected:
  TestServer server;
  std::string host() { return fmt::format("127.0.0.1:{}", server.port()); }
  std::string token() { return server.state().token; }
};

// Every refusal is JSON and never sets a cookie.
void expect_refusal(const Reply& r, int status, const char* body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.count("Set-Cookie"), 0u);
}

// Any method on the start address with the right key answers 303 to "/" and sets the token as an
// HttpOnly, SameSite=Strict cookie.
TEST_F(Guard, StartAddressSetsTheSessionCookie) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    Reply r = request(server.port(), method, "/__brantle/start?key=" + token());
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/");
    EXPECT_EQ(r.header("Set-Cookie"), "brantle_desktop=" + token() + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(r.body, "");
  }
  // Another parameter first, and the key percent-encoded, still match.
  std::string encoded = "%" + fmt::format("{:02X}", static_cast<int>(token()[0])) + token().substr(1);
  EXPECT_EQ(request(server.port(), "GET", "/__brantle/start?x=1&key=" + encoded).status, 303);
  // The cookie it sets opens the API.
  Reply me = request(server.port(), "GET", "/api/auth/me", {{"Cookie", server.cookie()}});
  EXPECT_EQ(me.status, 200);
}

TEST_F(Guard, StartAddressRefusesAnyOtherKey) {
  // Refused: no key, an empty key, a shortened or lengthened key, an unrelated key, the key given
  // twice, a parameter name in capitals, and a path with a trailing slash.
  const std::string targets[] = {
      "/__brantle/start",
      "/__brantle/start?",
      "/__brantle/start?key=",
      "/__brantle/start?key=" + token().substr(1),
      "/__brantle/start?key=" + token() + "0",
      "/__brantle/start?key=" + std::string(64, '0'),
      "/__brantle/start?key=" + token() + "&key=" + token(),
      "/__brantle/start?KEY=" + token(),
      "/__brantle/start/?key=" + token(),  // not the start path: needs the cookie
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    expect_refusal(request(server.port(), "GET", t), 401, kNoSession);
  }
  // The start path never looks at the cookie.
  expect_refusal(request(server.port(), "GET", "/__brantle/start", {{"Cookie", server.cookie()}}), 401, kNoSession);
}

TEST_F(Guard, HostMustNameThisServer) {
  auto port = server.port();
  // localhost with this port is accepted, as well as 127.0.0.1.
  EXPECT_EQ(request(port, "GET", "/api/auth/me", {{"Host", fmt::format("localhost:{}", port)}, {"Cookie", server.cookie()}})
                .status,
            200);
  // Refused: the name in other capitalisation, no port, the next port (wrapping to 1 past 65535),
  // IPv6 loopback, another name, and a port with a leading zero.
  const std::string hosts[] = {
      fmt::format("Localhost:{}", port), fmt::format("LOCALHOST:{}", port), "127.0.0.1", "localhost",
      fmt::format("127.0.0.1:{}", port + 1 == 65536 ? 1 : port + 1), fmt::format("[::1]:{}", port),
      fmt::format("example.com:{}", port), fmt::format("127.0.0.1:0{}", port),
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h);
    expect_refusal(request(port, "GET", "/api/auth/me", {{"Host", h}, {"Cookie", server.cookie()}}), 403, kWrongHost);
  }
  // No Host at all (HTTP/1.0 allows leaving it out).
  expect_refusal(testing::send_raw(port, "GET / HTTP/1.0\r\nCookie: " + server.cookie() + "\r\n\r\n"), 403, kWrongHost);
  // A byte outside visible ASCII makes the header count as empty.
  expect_refusal(
      testing::send_raw(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\xC2\xA0\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                                          port, server.cookie())),
      403, kWrongHost);
  // A bad Host is refused before the session start is answered.
  expect_refusal(request(port, "GET", "/__brantle/start?key=" + token(), {{"Host", "evil.example"}}), 403, kWrongHost);
}

TEST_F(Guard, SessionCookieRules) {
  const std::string t = token();
  struct Case {
    const char* name;
    // Each string goes in its own Cookie header.
    std::vector<std::string> cookies;  // one Cookie header each
    int status;
  };
  // The cases show that spaces and tabs around a piece are trimmed, the name is case-sensitive,
  // the value is not unquoted, the first brantle_desktop piece across all headers decides, and a
  // piece without "=" is skipped.
  const Case cases[] = {
      {"alone", {"brantle_desktop=" + t}, 200},
      {"between others, spaces trimmed", {"a=1;  brantle_desktop=" + t + " ; b=2"}, 200},
      {"tab trimmed", {"\tbrantle_desktop=" + t + "\t"}, 200},
      {"space before =", {"brantle_desktop =" + t}, 401},
      {"name in capitals", {"BRANTLE_DESKTOP=" + t}, 401},
      {"quoted value", {"brantle_desktop=\"" + t + "\""}, 401},
      {"wrong value", {"brantle_desktop=" + std::string(64, 'a')}, 401},
      {"first one decides", {"brantle_desktop=x; brantle_desktop=" + t}, 401},
      {"first header decides", {"brantle_desktop=x", "brantle_desktop=" + t}, 401},
      {"second header names it", {"a=1", "brantle_desktop=" + t}, 200},
      {"other cookies only", {"a=1; b=2"}, 401},
      {"piece without =", {"brantle_desktop; brantle_desktop=" + t}, 200},
      {"no cookie", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& v : c.cookies) headers.emplace_back("Cookie", v);
    Reply r = request(server.port(), "GET", "/api/auth/me", headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only the refusals have their body checked.
    if (c.status == 401) {
      EXPECT_EQ(r.body, kNoSession);
    }
  }
  // A header holding a non-ASCII byte is skipped, so a later one can pass.
  Reply skipped = testing::send_raw(
      server.port(), fmt::format("GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: brantle_desktop=x\xC3\xA9\r\n"
                                 "Cookie: brantle_desktop={}\r\nConnection: close\r\n\r\n",
                                 server.port(), t));
  EXPECT_EQ(skipped.status, 200);
}

TEST(GuardToken, ConstantTimeMatchNeedsSameLengthAndBytes) {
  // A match needs equal length as well as equal bytes; shorter, longer and empty inputs all fail.
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("", "abc"));
  EXPECT_FALSE(token_matches("abcd", "abc"));
  // The value runs from the first "=" to the end, so it may itself contain "="; an empty value is
  // "" rather than no value; and the name must match exactly.
  EXPECT_EQ(session_cookie_value(" brantle_desktop=a=b "), "a=b");
  EXPECT_EQ(session_cookie_value("brantle_desktop="), "");
  EXPECT_EQ(session_cookie_value("brantle_desktopx=1"), std::nullopt);
}

TEST_F(Guard, OriginForUnsafeMethodsAndUpgrades) {
  auto port = server.port();
  // Logs out with the cookie, adding an Origin header only when one is given.
  auto post = [&](std::optional<std::string> origin) {
    std::vector<std::pair<std::string, std::string>> h{{"Cookie", server.cookie()}};
    if (origin) h.emplace_back("Origin", *origin);
    return request(port, "POST", "/api/auth/logout", h);
  };
  EXPECT_EQ(post(std::nullopt).status, 204);
  EXPECT_EQ(post(fmt::format("http://localhost:{}", port)).status, 204);
  EXPECT_EQ(post(fmt::format("http://127.0.0.1:{}", port)).status, 204);
  // Refused: https, another port, "null", another host, and a trailing slash.
  for (const auto& bad : {fmt::format("https://localhost:{}", port), fmt::format("http://localhost:{}", port + 1),
                          std::string("null"), std::string("http://example.com"),
                          fmt::format("http://localhost:{}/", port)}) {
    SCOPED_TRACE(bad);
    expect_refusal(post(bad), 403, kWrongOrigin);
  }
  // Safe methods without an upgrade are not checked...
  EXPECT_EQ(request(port, "GET", "/api/auth/me", {{"Cookie", server.cookie()}, {"Origin", "http://example.com"}}).status,
            200);
  // ...but an upgrade always is.
  expect_refusal(request(port, "GET", "/api/auth/me",
                         {{"Cookie", server.cookie()}, {"Origin", "http://example.com"}, {"Upgrade", "websocket"}}),
                 403, kWrongOrigin);
  // The cookie is checked before the origin.
  expect_refusal(request(port, "POST", "/api/auth/logout", {{"Origin", "http://example.com"}}), 401, kNoSession);
}

TEST_F(Guard, WithoutTheCookieEveryPathIsRefused) {
  // Static pages and assets, API routes, unknown paths and OPTIONS all need the cookie.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/index.html"}, {"GET", "/assets/index-5f2c9a1e.js"}, {"GET", "/sw.js"},
           {"GET", "/api/pages"}, {"PUT", "/api/pages"}, {"DELETE", "/api/nothing/here"}, {"OPTIONS", "/api/pages"},
           {"GET", "/api/pages/00000000-0000-0000-0000-000000000001/sync"}}) {
    SCOPED_TRACE(method + " " + target);
    expect_refusal(request(server.port(), method, target), 401, kNoSession);
  }
}

TEST_F(Guard, OversizedBodyWithoutTheCookieIsRefusedBeforeItIsRead) {
  // A 3 MiB body without the cookie is refused with the same 401.
  std::string body(3 * 1024 * 1024, 'x');
  Reply r = request(server.port(), "POST", "/api/pages", {{"Content-Type", "application/json"}}, body);
  expect_refusal(r, 401, kNoSession);
  // Also when the length alone is announced and no byte of the body follows.
  Reply announced = testing::send_raw(
      server.port(), fmt::format("POST /api/pages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 200000000\r\n\r\n",
                                 server.port()));
  // A reply comes with no body sent at all, so the guard answers before reading the body.
  expect_refusal(announced, 401, kNoSession);
}

}  // namespace
}  // namespace brantle::local

namespace brantle::local {
namespace {

TEST_F(Guard, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Two requests keep the connection open. The last asks to close, so send_raw_all can return
  // after the third reply.
  std::string one = fmt::format("GET /api/auth/oidc/status HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n\r\n", host(),
                                server.cookie());
  std::string last = fmt::format("GET /api/teamspaces HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                                 host(), server.cookie());
  std::string all = testing::send_raw_all(server.port(), one + one + last);
  std::size_t count = 0;
  // Searching again from one past each match counts every status line once.
  for (auto at = all.find("HTTP/1.1 200 OK"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK", at + 1)) ++count;
  EXPECT_EQ(count, 3u);
  // One reply body is an empty JSON array.
  EXPECT_NE(all.find("\r\n\r\n[]"), std::string::npos);
}

TEST_F(Guard, MalformedRequestsCloseTheConnectionOnly) {
  // The cases are a request line that is not HTTP, a header without a colon, an unknown HTTP
  // version, and a NUL in the target; the explicit length of 19 keeps the NUL inside the string.
  const std::string malformed[] = {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                                   "GET / HTTP/9.9\r\n\r\n", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19)};
  for (const auto& raw : malformed) {
    testing::send_raw(server.port(), raw);
  }
  // The server still answers.
  EXPECT_EQ(server.get("/api/teamspaces").status, 200);
}

}  // namespace
}  // namespace brantle::local
