// The route table: every path and method of the local API, the 405 and
// unknown-path answers, the body limits and the fixed-answer handlers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "apps/desktop/local/api_router.h"
#include "apps/desktop/local/guard.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using testing::Reply;
using testing::TestServer;

// The API's paths with their methods, as the interface expects them.
const std::vector<std::pair<std::string, std::vector<std::string>>>& api_table() {
  // Built once on first use and returned by reference to every caller; each row pairs a route
  // pattern, with `{id}` for the single variable segment, with the methods that route must accept.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"/api/pages", {"GET", "POST"}},
      {"/api/pages/sidebar", {"GET"}},
      {"/api/pages/{id}", {"GET", "PATCH", "DELETE"}},
      {"/api/pages/{id}/restore", {"POST"}},
      {"/api/pages/{id}/record-context", {"GET"}},
      {"/api/pages/{id}/backlinks", {"GET"}},
      {"/api/pages/{id}/mentions", {"GET"}},
      {"/api/pages/{id}/children", {"GET"}},
      {"/api/knowledge/search", {"GET"}},
      {"/api/knowledge/search/filters", {"GET"}},
      {"/api/knowledge/search/capabilities", {"GET"}},
      {"/api/pages/{id}/sync", {"GET"}},
      {"/api/databases", {"GET", "POST"}},
      {"/api/databases/{id}", {"GET", "PATCH", "DELETE"}},
      {"/api/databases/{id}/records", {"GET", "POST"}},
      {"/api/records/{id}", {"GET", "PATCH", "DELETE"}},
      {"/api/databases/{id}/review-policy", {"GET"}},
      {"/api/databases/{id}/sources", {"GET"}},
      {"/api/databases/{id}/changes", {"GET"}},
      {"/api/databases/{id}/template-defaults", {"GET"}},
      {"/api/pages/{id}/buttons", {"GET"}},
      {"/api/pages/{id}/comments", {"GET", "POST"}},
      {"/api/comments/{id}", {"PATCH", "DELETE"}},
      {"/api/pages/{id}/files", {"GET", "POST"}},
      {"/api/files/{id}", {"GET", "DELETE"}},
      {"/api/files/{id}/metadata", {"GET"}},
      {"/api/desktop/status", {"GET"}},
      {"/api/desktop/connect", {"POST"}},
      {"/api/desktop/sync", {"POST"}},
      {"/api/desktop/sign-out", {"POST"}},
      {"/api/desktop/issues", {"GET"}},
      {"/api/desktop/issues/{id}", {"DELETE"}},
      {"/api/desktop/system", {"GET", "PATCH"}},
      {"/api/desktop/sync-settings", {"GET", "PATCH"}},
      {"/api/desktop/queue", {"GET"}},
      {"/api/desktop/offline", {"GET"}},
      {"/api/desktop/offline/{id}", {"GET", "PUT", "DELETE"}},
      {"/api/desktop/update", {"GET"}},
      {"/api/desktop/update/check", {"POST"}},
      {"/api/desktop/update/install", {"POST"}},
      {"/api/desktop/meeting", {"GET"}},
      {"/api/desktop/meeting/start", {"POST"}},
      {"/api/desktop/meeting/pause", {"POST"}},
      {"/api/desktop/meeting/resume", {"POST"}},
      {"/api/desktop/meeting/stop", {"POST"}},
      {"/api/desktop/meeting/dismiss", {"POST"}},
      {"/api/desktop/meeting/devices", {"GET"}},
      {"/api/desktop/meeting/settings", {"PATCH"}},
      {"/api/desktop/meetings", {"GET"}},
      {"/api/desktop/meetings/{id}", {"DELETE"}},
      {"/api/desktop/meetings/{id}/reveal", {"POST"}},
      {"/api/desktop/transcription", {"GET"}},
      {"/api/desktop/transcription/settings", {"PATCH"}},
      {"/api/desktop/transcription/models/{id}/download", {"POST"}},
      {"/api/desktop/transcription/models/{id}/cancel", {"POST"}},
      {"/api/desktop/transcription/models/{id}", {"DELETE"}},
      {"/api/desktop/meetings/{id}/transcribe", {"POST"}},
      {"/api/desktop/meetings/{id}/transcribe/cancel", {"POST"}},
      {"/api/desktop/meetings/{id}/transcript", {"GET"}},
      {"/api/my-work", {"GET"}},
      {"/api/auth/me", {"GET"}},
      {"/api/auth/logout", {"POST"}},
      {"/api/auth/oidc/status", {"GET"}},
      {"/api/users", {"GET"}},
      {"/api/favorites", {"GET"}},
      {"/api/favorites/{id}", {"PUT", "DELETE"}},
      {"/api/trash/summary", {"GET"}},
      {"/api/teamspaces", {"GET"}},
      {"/api/projects", {"GET"}},
      {"/api/notifications", {"GET"}},
      {"/api/notifications/read-all", {"POST"}},
      {"/api/templates", {"GET"}},
  };
  return table;
}

// The JSON body that unknown /api paths answer with a 404; the route test also uses it to tell
// that a listed method reached a real handler.
constexpr const char* kNoFeature = R"({"error":"This feature is not available in the desktop app"})";
// The id that concrete() writes into each `{id}` segment; it has the textual form of a UUID.
constexpr const char* kId = "0b7e4b8e-2c1a-4d5e-9f00-123456789abc";

// Takes the pattern by value and edits the copy; for example "/api/pages/{id}/restore" becomes
// "/api/pages/0b7e4b8e-2c1a-4d5e-9f00-123456789abc/restore".
std::string concrete(std::string pattern) {
  // Searches again from the start after each replacement; the loop ends because kId holds no
  // "{id}" of its own.
  for (auto at = pattern.find("{id}"); at != std::string::npos; at = pattern.find("{id}")) {
    pattern.replace(at, 4, kId);
  }
  return pattern;
}

// Builds the router's full set of (pattern, method) pairs and compares it with the table's, so a
// route or method present on only one side fails the test.
TEST(RouteTable, HoldsExactlyTheApiPathsAndMethods) {
  auto router = api_router(nullptr);
  std::set<std::pair<std::string, std::string>> got, want;
  std::set<std::string> paths;
  for (const auto& route : router->routes()) {
    paths.insert(route.pattern);
    for (const auto& [m, h] : route.methods) got.emplace(route.pattern, m);
  }
  for (const auto& [path, methods] : api_table()) {
    for (const auto& m : methods) want.emplace(path, m);
  }
  // A table row written twice would collapse into one entry of the `want` set and pass the set
  // comparison, so these counts pin down 72 rows, 72 distinct router patterns and 90 path-method
  // pairs.
  EXPECT_EQ(api_table().size(), 72u);
  EXPECT_EQ(paths.size(), 72u);
  EXPECT_EQ(want.size(), 90u);
  EXPECT_EQ(got, want);
}

// Literal segments take priority over `{id}`, and the captured id is the raw path text:
// "%73idebar" is not percent-decoded, so it never matches the literal sidebar route.
TEST(RouteTable, LiteralSegmentsWinAndNothingIsDecoded) {
  auto router = api_router(nullptr);
  auto pattern = [&](std::string_view path) -> std::string {
    auto m = router->match(path);
    return m ? m->first->pattern : "";
  };
  EXPECT_EQ(pattern("/api/pages/sidebar"), "/api/pages/sidebar");
  EXPECT_EQ(pattern("/api/pages/abc"), "/api/pages/{id}");
  // match() yields the route and a map of captured segments; `.at` throws if "id" is absent, which
  // fails the test.
  EXPECT_EQ(router->match("/api/pages/abc")->second.at("id"), "abc");
  EXPECT_EQ(pattern("/api/pages/%73idebar"), "/api/pages/{id}");
  EXPECT_EQ(router->match("/api/pages/%73idebar")->second.at("id"), "%73idebar");
  // A single segment after "models/" matches the one-segment `{id}` route and not its download or
  // cancel routes.
  EXPECT_EQ(pattern("/api/desktop/transcription/models/x"), "/api/desktop/transcription/models/{id}");
  EXPECT_EQ(pattern("/api/desktop/meetings/x/transcribe/cancel"), "/api/desktop/meetings/{id}/transcribe/cancel");
  // An empty segment, a doubled slash, different letter case and a trailing slash each give no
  // match.
  EXPECT_EQ(pattern("/api/pages/"), "");
  EXPECT_EQ(pattern("/api/pages//restore"), "");
  EXPECT_EQ(pattern("/API/pages"), "");
  EXPECT_EQ(pattern("/api/pages/x/"), "");
}

// Each TEST_F below gets a fresh TestServer of its own.
class Routes : public ::testing::Test {
 protected:
  TestServer server;
};

// Sends all five methods to every table path: a listed method must reach its handler, and any
// other method must get an empty 405 whose Allow header names exactly the route's own methods.
TEST_F(Routes, EveryPathReachesItsHandlersAndRefusesOtherMethods) {
  const std::vector<std::string> all = {"GET", "POST", "PATCH", "PUT", "DELETE"};
  for (const auto& [path, methods] : api_table()) {
    std::string target = concrete(path);
    for (const auto& m : all) {
      SCOPED_TRACE(m + " " + target);
      bool listed = std::find(methods.begin(), methods.end(), m) != methods.end();
      // GET goes without a body, and the others send "{}" labelled as JSON, so body parsing is not
      // what decides the answer.
      Reply r = server.call(m, target, {{"Content-Type", "application/json"}}, m == "GET" ? "" : "{}");
      ASSERT_TRUE(r.ok);
      if (!listed) {
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, "");
        // A missing Allow header becomes "", so every expected method then fails its search and
        // prints the header.
        std::string allow = r.header("Allow").value_or("");
        // A substring search is enough here, because none of GET, POST, PATCH, PUT and DELETE
        // occurs inside another.
        for (const auto& lm : methods) EXPECT_NE(allow.find(lm), std::string::npos) << allow;
        for (const auto& other : all) {
          if (std::find(methods.begin(), methods.end(), other) == methods.end()) {
            EXPECT_EQ(allow.find(other), std::string::npos) << allow;
          }
        }
        continue;
      }
      // Any status but 405 is accepted, since a handler may still refuse the fixed id or the "{}"
      // body.
      EXPECT_NE(r.status, 405);
      // The sidebar's own handler gives that answer on purpose, and so do
      // the system settings and the update actions without a shell.
      if (path != "/api/pages/sidebar" && !(path == "/api/desktop/system" && m == "PATCH") &&
          !path.starts_with("/api/desktop/update/")) {
        EXPECT_NE(r.body, kNoFeature);
      }
      // Every route is built: none answers "Not implemented yet".
      EXPECT_NE(r.status, 501);
    }
  }
}

// OPTIONS is handled like any other unlisted method, even with an Origin header, so there is no
// preflight answer.
TEST_F(Routes, OptionsIsNotAnsweredForTheApi) {
  Reply r = server.call("OPTIONS", "/api/pages", {{"Origin", "http://example.com"}});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
}

// Bare "/api", "/api/", an empty final segment, deeper unknown paths and a doubled leading slash
// all get the JSON 404.
TEST_F(Routes, UnknownApiPathsAnswerTheJsonNotFound) {
  for (const auto& [m, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api"}, {"GET", "/api/"}, {"GET", "/api/pages/"}, {"GET", "/api/nothing"},
           {"DELETE", "/api/nothing/here"}, {"POST", "/api/pages/x/y/z"}, {"PUT", "//api/x"}}) {
    SCOPED_TRACE(m + " " + target);
    Reply r = server.call(m, target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNoFeature);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Not API paths: the interface's own routes get the index page.
  for (const char* target : {"/API/pages", "/apix", "/apis/x"}) {
    SCOPED_TRACE(target);
    Reply r = server.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }
}

// The default body limit is 2,097,152 bytes: a body of exactly that size is read and the page is
// created, while one byte more gets a plain-text 413.
TEST_F(Routes, BodyLimits) {
  // `size` must be at least 2, or `size - 2` wraps around.
  auto post = [&](const std::string& target, std::size_t size) {
    // "{}" padded with JSON white space to the size.
    return server.call("POST", target, {{"Content-Type", "application/json"}}, "{}" + std::string(size - 2, ' '));
  };
  EXPECT_EQ(post("/api/pages", 2'097'152).status, 201);  // read whole, then the handler answers
  Reply over = post("/api/pages", 2'097'153);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");

  // The upload reads its body itself, counting against its own limit: a
  // body that is no form is refused unread, whatever length it announces.
  Reply not_form = post(fmt::format("/api/pages/{}/files", kId), 3'000'000);
  EXPECT_EQ(not_form.status, 400);
  EXPECT_EQ(not_form.header("Content-Type"), "text/plain; charset=utf-8");
  // The request announces 104,857,601 bytes and sends none of them, so a 400 can only come from
  // the headers alone.
  Reply upload_over = testing::send_raw(
      server.port(), fmt::format("POST /api/pages/{}/files HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n"
                                 "Content-Length: 104857601\r\n\r\n",
                                 kId, server.port(), server.cookie()));
  EXPECT_EQ(upload_over.status, 400);

  // A chunked body is held to the same limit as it is read.
  std::string chunked = fmt::format(
      "POST /api/pages HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      server.port(), server.cookie());
  // Three chunks of 1,000,000 bytes, their sizes written in hex as chunked encoding requires, add
  // up to 3,000,000 bytes, which passes the 2,097,152 limit during the read.
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", 1'000'000, std::string(1'000'000, ' '));
  chunked += "0\r\n\r\n";
  EXPECT_EQ(testing::send_raw(server.port(), chunked).status, 413);
}

// These routes answer with constant bodies whatever the stored data is.
TEST_F(Routes, FixedAnswers) {
  for (const char* target : {"/api/teamspaces", "/api/projects", "/api/notifications", "/api/templates"}) {
    SCOPED_TRACE(target);
    Reply r = server.get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(server.get("/api/auth/oidc/status").body, R"({"enabled":false})");
  // These answer even for ids that are not UUIDs, or that belong to nothing stored.
  EXPECT_EQ(server.get("/api/pages/not-a-uuid/buttons").body, "[]");
  EXPECT_EQ(server.get("/api/databases/anything/sources").body, R"({"sources":[]})");
  for (const char* target : {"/api/auth/logout", "/api/notifications/read-all"}) {
    SCOPED_TRACE(target);
    Reply r = server.call("POST", target);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // A 204 must carry no Content-Length header at all; count() returns how many times the header
    // appears.
    EXPECT_EQ(r.count("Content-Length"), 0u);
  }
}

// The local user's id is a v5 UUID built from the workspace id and a fixed name, so it stays the
// same for a given workspace.
TEST_F(Routes, AuthMeAnswersTheLocalUser) {
  auto info = server.state().store->workspace_info();
  ASSERT_TRUE(info.has_value());
  Reply r = server.get("/api/auth/me");
  EXPECT_EQ(r.status, 200);
  Json expected = {{"active", true},
                   {"email", ""},
                   {"id", Uuid::new_v5(info->workspace_id, "mossa-desktop-user").to_string()},
                   {"name", "Me"},
                   {"role", "admin"}};
  // The comparison is on the exact text, so the key order and the spacing must match json_dump's
  // output.
  EXPECT_EQ(r.body, json_dump(expected));
  // /api/users answers a one-element array holding the same object as /api/auth/me.
  EXPECT_EQ(server.get("/api/users").body, "[" + json_dump(expected) + "]");
}

}  // namespace
}  // namespace brantle::local

namespace brantle::local {
namespace {

// A plain global, because plain_handler takes the function as a template argument and so cannot
// carry a capture.
int g_handler_calls = 0;
HttpResponse counting_handler(HttpRequest&, AppState&) {
  ++g_handler_calls;
  return HttpResponse::empty(204);
}

// Calls plan() directly without a server, to check that a request refused by the layer gets an
// answer, no handler, and no call to the fallback.
TEST(RouterPlan, RefusedRequestsNeverReachAHandlerOrTheFallback) {
  const std::string token(64, 'a');
  int fallback_calls = 0;
  Router router;
  router.add("/api/pages/{id}", "PATCH", plain_handler<counting_handler>());
  router.set_fallback([&](const HttpRequest&) {
    ++fallback_calls;
    return HttpResponse::empty(200);
  });
  // The layer runs guard_with on every planned request, with the cookie token and the expected
  // port 8123.
  router.set_layer([&](const HttpRequest& req) { return guard_with(token, 8123, req); });

  auto make = [](std::vector<HttpHeader> headers, std::string path) {
    HttpRequest req;
    req.method = "PATCH";
    req.path = std::move(path);
    req.headers = std::move(headers);
    return req;
  };
  const HttpHeader host{"Host", "127.0.0.1:8123"};
  const HttpHeader cookie{"Cookie", "brantle_desktop=" + token};
  std::vector<std::vector<HttpHeader>> refused = {
      {cookie},                                              // no Host
      {host},                                                // no cookie
      {host, cookie, {"Origin", "http://evil.example"}},     // foreign origin
      {{"Host", "localhost:8124"}, cookie},                  // other port
  };
  for (auto& headers : refused) {
    // Both a routed path and an unrouted one are tried, so the guard is shown to run before the
    // fallback too.
    for (const char* path : {"/api/pages/x", "/elsewhere"}) {
      HttpRequest req = make(headers, path);
      RequestPlan plan = router.plan(req);
      ASSERT_TRUE(plan.answer.has_value());
      // Either refusal code is accepted, since this test does not fix which case gets 401 and
      // which gets 403.
      EXPECT_TRUE(plan.answer->status == 401 || plan.answer->status == 403);
      EXPECT_EQ(plan.handler, nullptr);
    }
  }
  EXPECT_EQ(fallback_calls, 0);

  // On success plan() picks the handler and writes the captured segments into the request itself,
  // which is why `ok.param("id")` reads "x" afterwards.
  HttpRequest ok = make({host, cookie}, "/api/pages/x");
  RequestPlan plan = router.plan(ok);
  ASSERT_NE(plan.handler, nullptr);
  EXPECT_EQ(ok.param("id"), "x");
  EXPECT_EQ(plan.body_limit, kDefaultBodyLimit);
}

}  // namespace
}  // namespace brantle::local
