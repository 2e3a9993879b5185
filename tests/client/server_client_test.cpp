// The workspace-server client against the test workspace server: address
// rule, headers, status and bootstrap handling, network failures, cookies,
// redirects and the shared connection pool.

#include <gtest/gtest.h>

#include <set>

#include "brantle-core/client/http_engine.h"
#include "client/client_support.h"
#include "local/support.h"

namespace brantle {
namespace {

using testing::log_headers;
using testing::log_of;
using testing::run_on;
using testing::TestWorkspaceServer;

TEST(ServerClientAddress, Table) {
  auto made = ServerClient::create(" https://sync.example// ");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->base_url, "https://sync.example");
  for (const char* ok : {"http://localhost", "http://localhost:8080", "http://localhost/", "http://127.0.0.1:1",
                         "http://[::1]:9", "http://127.0.0.1", "https://x.example/base"}) {
    EXPECT_TRUE(ServerClient::create(ok)) << ok;
  }
  // The refused list holds look-alikes of an accepted address: userinfo that puts the real host
  // after an @, a host that only starts with localhost, an empty port, an upper-case scheme and an
  // ftp scheme. Each gets the same message, even though the message names only https.
  for (const char* refused : {"///", "", "http://example.com", "HTTPS://sync.example", "http://localhost:@other.host/",
                              "http://localhost.evil.example", "http://localhost:", "http://127.0.0.1:80@evil",
                              "ftp://localhost"}) {
    auto c = ServerClient::create(refused);
    ASSERT_FALSE(c) << refused;
    EXPECT_EQ(c.error().kind, CoreErrorKind::InvalidInput);
    EXPECT_EQ(c.error().text(), "the server address must start with https://") << refused;
  }
}

// session_cookie finds the teamspace_session pair wherever it sits among the Set-Cookie pairs. It
// gives no value when the value is empty, the '=' is missing, the name differs in case or the pair
// is absent.
TEST(ServerClientHelpers, SessionCookie) {
  EXPECT_EQ(session_cookie("other=1; teamspace_session=abc; Path=/"), "abc");
  EXPECT_EQ(session_cookie("teamspace_session=abc"), "abc");
  for (const char* none : {"teamspace_session=; Path=/", "teamspace_session;", "Teamspace_session=x", "", "a=b"}) {
    EXPECT_FALSE(session_cookie(none)) << none;
  }
}

// collect_page_ids gathers UUIDs found under page_id and page_ids, in document order, and keeps
// duplicates, which is why a appears twice. page_ids may be an array or a single string: b comes
// from an array and also from a nested object's bare string. A non-UUID string and the number 5
// are dropped.
TEST(ServerClientHelpers, CollectPageIds) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  Json list = Json::array({Json{{"page_id", a}},
                           Json{{"items", Json::array({Json{{"page_ids", Json::array({b, "not-a-uuid"})}}})}},
                           Json{{"page_id", a}}, Json{{"page_id", 5}, {"x", Json{{"page_ids", b}}}}});
  auto ids = collect_page_ids(list);
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{a, b, a, b}));
  // Values under the two keys are not walked into.
  EXPECT_TRUE(collect_page_ids(Json{{"page_id", Json{{"page_id", a}}}}).empty());
}

// Only letters, digits and - . _ ~ pass unchanged. Every other byte becomes %XX in upper-case hex,
// one per byte, so the two-byte UTF-8 character gives %C3%A9. An empty segment stays empty.
TEST(ServerClientHelpers, EncodePathSegment) {
  EXPECT_EQ(encode_path_segment("a+/=="), "a%2B%2F%3D%3D");
  EXPECT_EQ(encode_path_segment(" "), "%20");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("-._~Az9"), "-._~Az9");
  EXPECT_EQ(encode_path_segment(""), "");
}

// Each test gets a fresh server holding one account and one device. client() builds a client for
// that server's address with the device's token, and call() runs server_call on the runtime until
// it finishes.
class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = server_.add_account("ann@example.com", "pw", "Ann");
    device_ = server_.add_device(account_.user_id);
  }
  ServerClient client(ClientOptions options = {}) {
    auto c = ServerClient::create(server_.url(), options);
    EXPECT_TRUE(c);
    // The token is set after create succeeds, so every call made through this client sends it as a
    // bearer token.
    c->token = device_.token;
    return *c;
  }
  // The client is taken by value and moved into the coroutine, so the coroutine owns its own copy
  // while run_on waits for it.
  CoreResult<Json> call(ServerClient c, std::string method, std::string path, std::optional<Json> body = {}) {
    return run_on(runtime_, server_call(std::move(c), std::move(method), std::move(path), std::move(body)));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the server
  // and the account data.
  local::Runtime runtime_{2};
  TestWorkspaceServer server_;
  testing::WorkspaceAccount account_;
  testing::WorkspaceDevice device_;
};

// Checks the wire form. Both requests carry the fixed user-agent. Authorization is sent only when
// a token is given, and the logout passes none. content-type appears only with a body. Keys are
// sorted at every level, so {"b":1,"a":{"d":2,"c":3}} goes out as {"a":{"c":3,"d":2},"b":1}.
TEST_F(ServerClientTest, HeadersAndBodyAsSent) {
  auto c = client();
  ASSERT_TRUE(call(c, "GET", "/api/favorites"));
  auto no_token =
      run_on(runtime_, send_request(c, "POST", "/api/auth/logout", std::nullopt, Json::parse(R"({"b":1,"a":{"d":2,"c":3}})")));
  ASSERT_TRUE(no_token) << no_token.error().text();
  server_.take_violations();  // the logout takes no body; only its framing matters here

  auto get = log_of(server_, "/api/favorites");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(log_headers(get[0], "user-agent"), std::vector<std::string>{"brantle-core/0.1.0"});
  EXPECT_EQ(log_headers(get[0], "authorization"), std::vector<std::string>{"Bearer " + device_.token});
  EXPECT_TRUE(log_headers(get[0], "content-type").empty());

  auto post = log_of(server_, "/api/auth/logout");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(log_headers(post[0], "user-agent"), std::vector<std::string>{"brantle-core/0.1.0"});
  EXPECT_TRUE(log_headers(post[0], "authorization").empty());
  EXPECT_EQ(log_headers(post[0], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(post[0]["body"]["text"], R"({"a":{"c":3,"d":2},"b":1})");
}

// A token containing CR or LF could split the header block, so the call fails as Network. A method
// containing a space fails with the text "method". The empty server log shows that no request
// reached the server in any of these cases.
TEST_F(ServerClientTest, BadTokenOrMethodSendsNothing) {
  auto c = client();
  for (const char* bad : {"abc\r\nX-Evil: 1", "abc\n", "a\rb"}) {
    c.token = bad;
    auto r = call(c, "GET", "/api/favorites");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreErrorKind::Network);
  }
  auto m = run_on(runtime_, send_request(c, "GE T", "/api/favorites", std::nullopt, std::nullopt));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "method");
  EXPECT_TRUE(server_.log().empty());
}

// Maps replies to results. A 401 always gives the sign-in message, whatever the body. Other
// failures show the JSON error when it is a string, and "request failed" for an HTML body or a
// numeric error. A 200 with an empty or non-JSON body reads as null rather than failing, and a 201
// JSON body comes back unchanged.
TEST_F(ServerClientTest, CheckStatusFromReplies) {
  struct Case {
    Json action;
    std::optional<std::string> error;  // none: success
    Json value;
  };
  std::vector<Case> cases{
      {{{"type", "reply"}, {"status", 401}, {"json", {{"error", "x"}}}}, "the device is not signed in", nullptr},
      {{{"type", "raw"}, {"status", 401}, {"content_type", "text/html"}, {"body", "<p>no</p>"}},
       "the device is not signed in",
       nullptr},
      {{{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}}, "server answered 500: boom", nullptr},
      {{{"type", "raw"}, {"status", 502}, {"content_type", "text/html"}, {"body", "<html>bad gateway</html>"}},
       "server answered 502: request failed",
       nullptr},
      {{{"type", "reply"}, {"status", 404}, {"json", {{"error", 5}}}}, "server answered 404: request failed", nullptr},
      {{{"type", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", ""}}, std::nullopt, nullptr},
      {{{"type", "raw"}, {"status", 200}, {"content_type", "text/plain"}, {"body", "oops"}}, std::nullopt, nullptr},
      {{{"type", "reply"}, {"status", 201}, {"json", {{"a", 1}}}}, std::nullopt, Json{{"a", 1}}},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.action.dump());
    server_.add_fault({{"method", "GET"}, {"path", "/api/favorites"}, {"action", k.action}});
    auto r = call(c, "GET", "/api/favorites");
    if (k.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *k.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, k.value);
    }
  }
}

// bootstrap accepts only a protocol field equal to the integer 1. A different number, a missing
// field, the string "1" and even the float 1.0 are refused as InvalidInput. The message prints the
// value as JSON text (2, null, "1", 1.0) so the mismatch is visible.
TEST_F(ServerClientTest, BootstrapProtocolCheck) {
  auto c = client();
  auto ok = run_on(runtime_, bootstrap(c));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["protocol"], 1);
  EXPECT_EQ((*ok)["user"]["id"], account_.user_id);
  EXPECT_TRUE(ok->contains("server_hlc"));

  struct Case {
    Json action;
    std::string shown;
  };
  std::vector<Case> cases{
      {{{"type", "patch"}, {"set", {{"protocol", 2}}}}, "2"},
      {{{"type", "patch"}, {"remove", {"protocol"}}}, "null"},
      {{{"type", "patch"}, {"set", {{"protocol", "1"}}}}, "\"1\""},
      {{{"type", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", R"({"protocol":1.0})"}}, "1.0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.action.dump());
    server_.add_fault({{"path", "/api/sync/v1/bootstrap"}, {"action", k.action}});
    auto r = run_on(runtime_, bootstrap(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "the server speaks sync protocol " + k.shown + ", this app speaks 1");
  }
}

TEST_F(ServerClientTest, NetworkFailuresAreReportedOnceWithoutRetry) {
  // The first duration is the ordinary time-out and the second is the longer one the files routes
  // get. The end of the test bears this out: a 1000 ms delay fails /api/favorites but not the file
  // metadata route.
  ClientOptions quick{std::chrono::milliseconds(300), std::chrono::milliseconds(3000)};
  auto c = client(quick);
  // Three failures are tried in turn: the connection closed, the body cut short, and a reply later
  // than 300 ms. Each fault is installed with times "always", yet the log shows exactly one
  // request each time, so the client does not retry.
  for (Json action : {Json{{"type", "close"}}, Json{{"type", "half_body"}},
                      Json{{"type", "delay"}, {"ms", 1000}}}) {
    SCOPED_TRACE(action.dump());
    // reset wipes the accounts and devices, so both are made again and the client's token is
    // replaced before the next fault.
    server_.reset();
    account_ = server_.add_account("ann@example.com", "pw", "Ann");
    device_ = server_.add_device(account_.user_id);
    c.token = device_.token;
    server_.add_fault({{"path", "/api/favorites"}, {"action", action}, {"times", "always"}});
    auto r = call(c, "GET", "/api/favorites");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreErrorKind::Network);
    EXPECT_EQ(r.error().text().rfind("network: ", 0), 0u) << r.error().text();
    EXPECT_EQ(log_of(server_, "/api/favorites").size(), 1u);
  }

  // The files routes have the longer time-out.
  server_.clear_faults();
  auto page = server_.seed_page({{"owner", account_.user_id}, {"title", "P"}});
  auto file = server_.seed_file({{"page_id", page["id"]}, {"name", "a.txt"}, {"mime", "text/plain"}, {"data", "aGk="}});
  const std::string metadata = "/api/files/" + file["id"].get<std::string>() + "/metadata";
  server_.add_fault({{"path", metadata}, {"action", {{"type", "delay"}, {"ms", 1000}}}});
  auto slow = call(c, "GET", metadata);
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ((*slow)["id"], file["id"]);
}

// A reply read whole has a bound: past it the call fails (before any body
// byte when the length is announced) and the client carries on.
TEST_F(ServerClientTest, RepliesReadWholeAreBounded) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  ClientOptions small;
  small.reply_limit = kMiB;
  small.document_reply_limit = 2 * kMiB;
  const std::string document = "/api/sync/v1/pages/" + Uuid::new_v4().to_string() + "/document";
  struct Case {
    const char* name;
    ClientOptions options;
    std::string path;
    Json action;
    std::optional<std::string> error;  // none: the call succeeds
  };
  // The message names the bound in MiB. Ordinary replies get a 64 MiB bound when no option is
  // given.
  const std::string past_default = "network: the server's reply is larger than 64 MiB";
  const std::string past_small = "network: the server's reply is larger than 1 MiB";
  const Json flood{{"type", "flood"}};
  // with() merges extra fields into a flood action. For example, with({{"bytes", kMiB}}) gives
  // {"type":"flood","bytes":1048576}.
  auto with = [&](Json extra) {
    Json a = flood;
    a.update(extra);
    return a;
  };
  // A reply of exactly the bound passes, and one byte more fails, whether the length is announced
  // or the reply is chunked. An error status is bounded the same way. A page document route uses
  // document_reply_limit (2 MiB) in place of reply_limit (1 MiB).
  const std::vector<Case> cases{
      {"announced, past the default bound", {}, "/api/favorites", with({{"bytes", 64 * kMiB + 1}}), past_default},
      {"chunked, past the default bound", {}, "/api/favorites", with({{"bytes", 64 * kMiB + 1}, {"chunked", true}}),
       past_default},
      {"exactly the bound", small, "/api/favorites", with({{"bytes", kMiB}}), std::nullopt},
      {"exactly the bound, chunked", small, "/api/favorites", with({{"bytes", kMiB}, {"chunked", true}}),
       std::nullopt},
      {"one byte past, announced", small, "/api/favorites", with({{"bytes", kMiB + 1}}), past_small},
      {"one byte past, chunked", small, "/api/favorites", with({{"bytes", kMiB + 1}, {"chunked", true}}), past_small},
      {"an error reply past the bound", small, "/api/favorites",
       with({{"bytes", 3 * kMiB}, {"chunked", true}, {"status", 500}}), past_small},
      {"a page document has its own bound", small, document, with({{"bytes", 2 * kMiB}}), std::nullopt},
      {"past the page document's bound", small, document, with({{"bytes", 2 * kMiB + 1}, {"chunked", true}}),
       "network: the server's reply is larger than 2 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(c.options);
    server_.add_fault({{"method", "GET"}, {"path", c.path}, {"action", c.action}});
    auto r = call(cl, "GET", c.path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, CoreErrorKind::Network);
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, nullptr);  // white space is no JSON
    }
    // After each case the engine has no active request left, and a further call succeeds, so a
    // refused reply does not leave the client stuck.
    EXPECT_EQ(cl.engine()->active(), 0u);
    EXPECT_TRUE(call(cl, "GET", "/api/favorites")) << "the client carries on";
  }
}

// A file fetch streams its bytes to the sink whatever their number; of an
// error reply instead only the first 64 KiB are kept, and it still reads as
// the server's answer.
TEST_F(ServerClientTest, FileFetchKeepsTheStartOfAnErrorReply) {
  auto c = client();
  const std::string path = "/api/files/" + Uuid::new_v4().to_string();
  std::size_t streamed = 0;
  // The sink counts the bytes it receives and returns true so the stream keeps going.
  auto sink = [&](std::string_view data, std::optional<std::uint64_t>) {
    streamed += data.size();
    return true;
  };

  // 3 << 20 is 3 MiB. All of it reaches the sink, and the result body stays empty because a
  // success reply's bytes go only to the sink.
  server_.add_fault({{"path", path}, {"action", {{"type", "flood"}, {"bytes", 3 << 20}, {"fill", "x"}}}});
  auto whole = run_on(runtime_, fetch_to_sink(c, path, c.token, sink));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(streamed, std::size_t{3} << 20);
  EXPECT_TRUE(whole->body.empty());

  struct Case {
    const char* name;
    Json action;
    std::uint16_t status;
    std::size_t kept;
  };
  // For an error status nothing reaches the sink. The body keeps at most 64 << 10 = 65536 bytes,
  // even from a 10 MiB flood. The small reply keeps all 21 bytes of {"error":"disk full"}.
  const std::vector<Case> cases{
      {"announced", {{"type", "flood"}, {"status", 502}, {"bytes", 10 << 20}, {"fill", "x"}}, 502, 64 << 10},
      {"chunked", {{"type", "flood"}, {"status", 500}, {"bytes", 10 << 20}, {"chunked", true}}, 500, 64 << 10},
      {"exactly 64 KiB", {{"type", "flood"}, {"status", 503}, {"bytes", 64 << 10}}, 503, 64 << 10},
      {"small", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "disk full"}}}}, 500, 21},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    streamed = 0;
    server_.add_fault({{"path", path}, {"action", k.action}});
    auto r = run_on(runtime_, fetch_to_sink(c, path, c.token, sink));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body.size(), k.kept);
    EXPECT_EQ(streamed, 0u);
    // check_status on the kept bytes still gives a server error carrying the same status.
    auto checked = check_status(*r);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().status, k.status);
  }
  EXPECT_EQ(c.engine()->active(), 0u);
}

TEST_F(ServerClientTest, ClosedPortIsNetwork) {
  // free_port gives a port with no listener here, so connecting fails and is reported as Network
  // with the "network: " prefix.
  auto c = ServerClient::create("http://127.0.0.1:" + std::to_string(testing::free_port()));
  ASSERT_TRUE(c);
  auto r = run_on(runtime_, server_call(*c, "GET", "/api/favorites"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Network);
  EXPECT_EQ(r.error().text().rfind("network: ", 0), 0u);
}

// The login result exposes the raw Set-Cookie text and the content type. With the second_header
// variant, the text kept has no session value, which matches keeping only the first header. With
// high_byte, no Set-Cookie is kept at all.
TEST_F(ServerClientTest, FirstCookieOnlyAndPrintableOnly) {
  auto c = client();
  auto login = [&](std::optional<std::string> variant) {
    if (variant) server_.add_fault({{"path", "/api/auth/login"}, {"action", {{"type", "login_cookie"}, {"variant", *variant}}}});
    return run_on(runtime_, send_request(c, "POST", "/api/auth/login", std::nullopt,
                                         Json{{"email", account_.email}, {"password", account_.password}}));
  };
  auto plain = login(std::nullopt);
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_TRUE(plain->set_cookie);
  EXPECT_TRUE(session_cookie(*plain->set_cookie));
  EXPECT_EQ(plain->content_type.value_or("").rfind("application/json", 0), 0u);

  auto second = login("second_header");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->set_cookie);
  EXPECT_FALSE(session_cookie(*second->set_cookie)) << *second->set_cookie;

  auto high = login("high_byte");
  ASSERT_TRUE(high);
  EXPECT_FALSE(high->set_cookie);
}

// A 302 pointing at another server is not followed. The call fails with the 302 status, and the
// other server's log stays empty.
TEST_F(ServerClientTest, RedirectIsNotFollowed) {
  TestWorkspaceServer other;
  server_.add_fault({{"path", "/api/favorites"}, {"action", {{"type", "redirect"}, {"location", other.url() + "/api/favorites"}}}});
  auto r = call(client(), "GET", "/api/favorites");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server answered 302: request failed");
  EXPECT_TRUE(other.log().empty());
}

// Copies of a client share one engine. The six sequential calls made through c and its clones all
// arrive on a single logged connection. Ten calls spawned at once through co_spawn then all
// complete.
TEST_F(ServerClientTest, OneConnectionForCallsAndClones) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto clone = c;
    ASSERT_TRUE(call(clone, "GET", "/api/favorites"));
    ASSERT_TRUE(call(c, "GET", "/api/my-work"));
  }
  std::set<std::string> connections;
  // dump turns each connection id into text so that the set can compare ids of any JSON type.
  for (const auto& e : server_.log()) connections.insert(e["connection"].dump());
  EXPECT_EQ(connections.size(), 1u);

  // Ten at once all complete.
  std::vector<std::future<CoreResult<Json>>> pending;
  for (int i = 0; i < 10; ++i) {
    pending.push_back(boost::asio::co_spawn(runtime_.executor(), server_call(c, "GET", "/api/favorites"),
                                            boost::asio::use_future));
  }
  for (auto& f : pending) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace brantle
