// The workspace-server client against the test workspace server: address
// rule, headers, status and bootstrap handling, network failures, cookies,
// redirects and the shared connection pool.

#include <gtest/gtest.h>

#include <set>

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
  for (const char* refused : {"///", "", "http://example.com", "HTTPS://sync.example", "http://localhost:@other.host/",
                              "http://localhost.evil.example", "http://localhost:", "http://127.0.0.1:80@evil",
                              "ftp://localhost"}) {
    auto c = ServerClient::create(refused);
    ASSERT_FALSE(c) << refused;
    EXPECT_EQ(c.error().kind, CoreErrorKind::InvalidInput);
    EXPECT_EQ(c.error().text(), "the server address must start with https://") << refused;
  }
}

TEST(ServerClientHelpers, SessionCookie) {
  EXPECT_EQ(session_cookie("other=1; teamspace_session=abc; Path=/"), "abc");
  EXPECT_EQ(session_cookie("teamspace_session=abc"), "abc");
  for (const char* none : {"teamspace_session=; Path=/", "teamspace_session;", "Teamspace_session=x", "", "a=b"}) {
    EXPECT_FALSE(session_cookie(none)) << none;
  }
}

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

TEST(ServerClientHelpers, EncodePathSegment) {
  EXPECT_EQ(encode_path_segment("a+/=="), "a%2B%2F%3D%3D");
  EXPECT_EQ(encode_path_segment(" "), "%20");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("-._~Az9"), "-._~Az9");
  EXPECT_EQ(encode_path_segment(""), "");
}

class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = server_.add_account("ann@example.com", "pw", "Ann");
    device_ = server_.add_device(account_.user_id);
  }
  ServerClient client(ClientOptions options = {}) {
    auto c = ServerClient::create(server_.url(), options);
    EXPECT_TRUE(c);
    c->token = device_.token;
    return *c;
  }
  CoreResult<Json> call(ServerClient c, std::string method, std::string path, std::optional<Json> body = {}) {
    return run_on(runtime_, server_call(std::move(c), std::move(method), std::move(path), std::move(body)));
  }

  local::Runtime runtime_{2};
  TestWorkspaceServer server_;
  testing::WorkspaceAccount account_;
  testing::WorkspaceDevice device_;
};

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
  ClientOptions quick{std::chrono::milliseconds(300), std::chrono::milliseconds(3000)};
  auto c = client(quick);
  for (Json action : {Json{{"type", "close"}}, Json{{"type", "half_body"}},
                      Json{{"type", "delay"}, {"ms", 1000}}}) {
    SCOPED_TRACE(action.dump());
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

TEST_F(ServerClientTest, ClosedPortIsNetwork) {
  auto c = ServerClient::create("http://127.0.0.1:" + std::to_string(testing::free_port()));
  ASSERT_TRUE(c);
  auto r = run_on(runtime_, server_call(*c, "GET", "/api/favorites"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Network);
  EXPECT_EQ(r.error().text().rfind("network: ", 0), 0u);
}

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

TEST_F(ServerClientTest, RedirectIsNotFollowed) {
  TestWorkspaceServer other;
  server_.add_fault({{"path", "/api/favorites"}, {"action", {{"type", "redirect"}, {"location", other.url() + "/api/favorites"}}}});
  auto r = call(client(), "GET", "/api/favorites");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server answered 302: request failed");
  EXPECT_TRUE(other.log().empty());
}

TEST_F(ServerClientTest, OneConnectionForCallsAndClones) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto clone = c;
    ASSERT_TRUE(call(clone, "GET", "/api/favorites"));
    ASSERT_TRUE(call(c, "GET", "/api/my-work"));
  }
  std::set<std::string> connections;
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
