// The connect and sign-out routes against the test workspace server, with
// the device token in the in-memory credential store: what is refused before
// anything is sent, the sign-in's requests in order, the server's bad
// answers, signing in again and signing out. (tests/connect runs the real
// program against a real Secret Service.)

#ifdef NODE_EXECUTABLE

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "apps/desktop/local/desktop/connect.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

// A header of a logged request; none when absent.
std::optional<std::string> logged_header(const Json& entry, const std::string& name) {
  // Header names are lowered before the comparison, so callers pass the name in lower case. The
  // first match wins.
  if (!entry.contains("headers")) return std::nullopt;
  for (const auto& h : entry.at("headers")) {
    std::string n = h[0].get<std::string>();
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == name) return h[1].get<std::string>();
  }
  return std::nullopt;
}

// The text of a logged request body, or empty when the body was not logged as an object.
std::string logged_text(const Json& entry) {
  return entry.contains("body") && entry.at("body").is_object() ? entry.at("body").value("text", "") : "";
}

// Each test starts from a reset workspace server with one account and a fresh app. The
// machine-name and runtime variables are unset, so the device name and the offline setting are
// predictable.
class Connect : public SyncFixture {
 protected:
  void SetUp() override {
    env_.unset("COMPUTERNAME");
    env_.unset("HOSTNAME");
    env_.unset("BRANTLE_DESKTOP_RUNTIME");
    ts().reset();
    account_ = ts().add_account("ann@example.com", "pw", "Ann");
    app_.emplace();
  }

  // Builds the connect request body. The default email and password are those of the account added
  // in SetUp.
  std::string body(const std::string& server, const std::string& email = "ann@example.com",
                   const std::string& password = "pw") {
    return Json{{"server", server}, {"email", email}, {"password", password}}.dump();
  }
  JsonReply connect(const std::string& json) { return call("POST", "/api/desktop/connect", json); }
  JsonReply connect_ann() { return connect(body(ts().url() + "/")); }
  JsonReply sign_out() { return call("POST", "/api/desktop/sign-out"); }

  WorkspaceInfo info() { return *store().workspace_info(); }
  // The device token kept in the credential store, or nullopt when none is stored.
  std::optional<std::string> token() { return local::load_credential(app().state()); }
  // Method and path of every logged request.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : ts().log()) out.push_back(e.value("method", "") + " " + e.value("target", ""));
    return out;
  }

  // Runs revoke_device on the app's runtime. The test thread blocks until the coroutine hands its
  // result back through the promise.
  CoreResult<void> revoke(const std::string& token) {
    std::promise<CoreResult<void>> done;
    auto result = done.get_future();
    auto client = *ServerClient::create(ts().url());
    boost::asio::co_spawn(
        app().state().runtime.executor(),
        [client, token, &done]() -> boost::asio::awaitable<void> {
          auto revoking = local::revoke_device(client, token);
          done.set_value(co_await std::move(revoking));
        },
        boost::asio::detached);
    return result.get();
  }

  // Used by SetUp and by the tests to set and unset environment variables.
  EnvGuard env_;
};

TEST_F(Connect, StandaloneWorkspaceSignsInRegistersAndPushes) {
  std::string parent = new_page("Parent");
  // A child page, a database with a record and a comment are made before connecting, so the first
  // push must carry creations of every kind.
  auto made = call("POST", "/api/pages", Json{{"title", "Child"}, {"parent_id", parent}}.dump());
  ASSERT_EQ(made.status, 201) << made.body.dump();
  std::string child = made.body.value("id", "");
  auto db = call("POST", "/api/databases", R"({"title":"Tasks"})");
  ASSERT_EQ(db.status, 200) << db.body.dump();
  ASSERT_EQ(call("POST", "/api/databases/" + db.body.value("id", "") + "/records", R"({"title":"R"})").status, 201);
  ASSERT_EQ(call("POST", "/api/pages/" + parent + "/comments", R"({"body":"hi"})").status, 201);

  // The email is padded with spaces, which connect trims before signing in.
  auto r = connect(body(ts().url() + "/", " ann@example.com "));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.at("mode"), "server");
  EXPECT_EQ(r.body.at("signed_in"), true);
  EXPECT_EQ(r.body.at("needs_sign_in"), false);
  EXPECT_EQ(r.body.at("server_url"), ts().url());
  EXPECT_EQ(r.body.at("user_name"), "Ann");
  EXPECT_TRUE(r.body.at("last_sync_at").is_string());
  EXPECT_EQ(r.body.at("last_error"), nullptr);
  EXPECT_EQ(r.body.at("pending_changes"), 0);

  // The sign-in runs in this order. It logs in with the password, then registers the device under
  // the session's bearer token. It then logs the session out with no body, and finally calls
  // bootstrap with the new device token, which is not the session token.
  auto log = ts().log();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0].value("target", ""), "/api/auth/login");
  EXPECT_EQ(logged_header(log[0], "authorization"), std::nullopt);
  // The log hides the password, so only the request's shape is checked.
  EXPECT_EQ(logged_text(log[0]), R"({"email":"ann@example.com","password":"<redacted>"})");
  EXPECT_EQ(log[1].value("method", "") + " " + log[1].value("target", ""), "POST /api/sync/v1/devices");
  auto session = logged_header(log[1], "authorization");
  ASSERT_TRUE(session && session->starts_with("Bearer ")) << log[1].dump();
  // With COMPUTERNAME and HOSTNAME unset, the device is named Desktop.
  EXPECT_EQ(logged_text(log[1]), R"({"name":"Desktop","platform":"windows"})");
  EXPECT_EQ(log[2].value("method", "") + " " + log[2].value("target", ""), "POST /api/auth/logout");
  EXPECT_EQ(logged_header(log[2], "authorization"), session);
  EXPECT_EQ(logged_header(log[2], "content-type"), std::nullopt);
  EXPECT_TRUE(log[2].at("body").is_null()) << log[2].dump();
  EXPECT_EQ(log[3].value("method", "") + " " + log[3].value("target", ""), "GET /api/sync/v1/bootstrap");
  auto device = logged_header(log[3], "authorization");
  ASSERT_TRUE(device.has_value());
  EXPECT_NE(device, session);
  EXPECT_EQ(*device, "Bearer " + token().value_or("?"));
  // The first cycle: its bootstrap, then the creations, parents first.
  EXPECT_EQ(log[4].value("target", ""), "/api/sync/v1/bootstrap");
  // Collects every pushed change as its op and page id, across all push requests, to check their
  // order.
  std::vector<std::string> ops;  // "op page_id"
  for (const auto& e : logged("/api/sync/v1/push")) {
    Json pushed = parse_json(logged_text(e)).value_or(Json::object());
    for (const auto& c : pushed.value("changes", Json::array())) {
      ops.push_back(c.value("op", "") + " " + (c.contains("page_id") ? c.value("page_id", "") : std::string()));
    }
  }
  // Gives the index of an op in that list, or the list's size when the op is absent. The second
  // check therefore also proves the child was pushed.
  auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
  EXPECT_LT(at("page.create " + parent), at("page.create " + child));
  EXPECT_LT(at("page.create " + child), static_cast<std::ptrdiff_t>(ops.size()));
  for (const char* op : {"database.create", "record.create", "comment.create"}) {
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const std::string& o) { return o.starts_with(op); })) << op;
  }
  // In the desktop runtime a new connection turns whole-workspace offline on.
  EXPECT_EQ(ok("GET", "/api/desktop/sync-settings").at("offline_whole_workspace"), true);
  EXPECT_EQ(info().user_name, "Ann");
}

TEST_F(Connect, MobileRuntimeKeepsWholeWorkspaceOfflineOff) {
  env_.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  ASSERT_EQ(connect_ann().status, 200);
  EXPECT_EQ(ok("GET", "/api/desktop/sync-settings").at("offline_whole_workspace"), false);
}

TEST_F(Connect, RefusedAddressesAndCredentialsReachNoServer) {
  const std::string invalid = "This is not a valid server address: ";
  struct Case {
    std::string json;
    std::string message;
  };
  // An empty address is reported before empty credentials. Parse errors carry the parser's message
  // after the fixed prefix. Plain http is refused even when it parses.
  const Case cases[] = {
      {body("   ", ""), "Enter the server address"},
      {body("   "), "Enter the server address"},
      {body("ftp://x"), invalid + "The scheme must be http or https"},
      {body("https://"), invalid + "empty host"},
      {body("://x"), invalid + "relative URL without a base"},
      {body("https://h.example:99999"), invalid + "invalid port number"},
      {body("https://[::1"), invalid + "invalid IPv6 address"},
      {body("https://1.2.3.256"), invalid + "invalid IPv4 address"},
      {body("https://a b.example"), invalid + "invalid domain character"},
      {body("https://u@h.example"), "Leave the user name and password out of the address"},
      {body("https://:pw@h.example"), "Leave the user name and password out of the address"},
      {body("http://example.com"), "the server address must start with https://"},
      {body(ts().url(), "   "), "Enter the email and password of your account"},
      {body(ts().url(), "ann@example.com", ""), "Enter the email and password of your account"},
      // Keys of the wrong type read as empty; a body that is no object as all empty.
      {R"({"server":5,"email":"a","password":"b"})", "Enter the server address"},
      {Json{{"server", ts().url()}, {"email", "ann@example.com"}, {"password", 7}}.dump(),
       "Enter the email and password of your account"},
      {"[1,2]", "Enter the server address"},
      {"null", "Enter the server address"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.json);
    EXPECT_EQ(r.status, 400) << c.json;
    EXPECT_EQ(r.body, Json({{"error", c.message}})) << c.json;
  }
  // None of these refusals sends a request, and the workspace stays standalone.
  EXPECT_TRUE(ts().log().empty()) << ts().log().dump();
  EXPECT_FALSE(info().server_mode);

  // Not JSON at all: the HTTP layer's plain-text refusal.
  Reply raw = app().call("POST", "/api/desktop/connect", {{"Content-Type", "application/json"}}, "{nope");
  EXPECT_EQ(raw.status, 400);
  EXPECT_TRUE(raw.header("Content-Type").value_or("").starts_with("text/plain")) << raw.body;
}

TEST_F(Connect, PasswordIsSentUntrimmed) {
  ts().add_account("sp@example.com", "  ", "Spaces");
  // The password is sent as typed even when it is only spaces, while the email is trimmed.
  auto r = connect(body(ts().url(), "sp@example.com", "  "));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.at("user_name"), "Spaces");
}

TEST_F(Connect, TeamspaceRootParentsTopLevelPages) {
  // The teamspace root is a page on the server owned by the signed-in account.
  std::string root = ts().seed_page(Json{{"owner", account_.user_id}, {"title", "Team"}}).value("id", "");
  std::string top = new_page("Top");
  auto made = call("POST", "/api/pages", Json{{"title", "Below"}, {"parent_id", top}}.dump());
  ASSERT_EQ(made.status, 201);
  Json b = parse_json(body(ts().url())).value();
  b["teamspace_root"] = root;
  auto r = connect(b.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // After the sign-in's four requests, the fifth fetches the root page to check it before anything
  // is pushed.
  EXPECT_EQ(requests()[4], "GET /api/pages/" + root);
  int creations = 0;
  for (const auto& e : logged("/api/sync/v1/push")) {
    Json pushed = parse_json(logged_text(e)).value_or(Json::object());
    for (const auto& c : pushed.value("changes", Json::array())) {
      if (c.value("op", "") != "page.create") continue;
      ++creations;
      // A top-level page is pushed under the root with no visibility key. A page with a local
      // parent keeps that parent.
      if (c.value("page_id", "") == top) {
        EXPECT_EQ(c.at("parent_id"), root) << c.dump();
        EXPECT_FALSE(c.contains("visibility")) << c.dump();
      } else {
        EXPECT_EQ(c.at("parent_id"), top) << c.dump();
      }
    }
  }
  EXPECT_EQ(creations, 2);
}

TEST_F(Connect, ReadOnlyTeamspaceRootRefusesAndStaysStandalone) {
  auto owner = ts().add_account("own@example.com", "x", "Owner");
  std::string root = ts().seed_page(Json{{"owner", owner.user_id}, {"title", "Team"}}).value("id", "");
  ts().set_permission(root, account_.user_id, 2);
  Json b = parse_json(body(ts().url())).value();
  b["teamspace_root"] = root;
  auto r = connect(b.dump());
  // A permission of 2 on the root leaves it read-only for this account, so connect answers 403
  // before switching the workspace to server mode.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Json({{"error", "You can only read this page"}}));
  EXPECT_FALSE(info().server_mode);
}

TEST_F(Connect, TeamspaceRootThatIsNoUuidIsIgnored) {
  // A root that is a non-UUID string, a number or an object is ignored. No root page is fetched
  // and the connect still succeeds.
  for (const Json& root : {Json("abc"), Json(5), Json::object({{"id", "x"}})}) {
    // Each value gets a fresh server, account and app, since a successful connect changes the
    // workspace.
    ts().reset();
    account_ = ts().add_account("ann@example.com", "pw", "Ann");
    app_.emplace();
    Json b = parse_json(body(ts().url())).value();
    b["teamspace_root"] = root;
    auto r = connect(b.dump());
    ASSERT_EQ(r.status, 200) << root.dump() << r.body.dump();
    for (const auto& req : requests()) EXPECT_FALSE(req.starts_with("GET /api/pages/")) << req;
  }
}

TEST_F(Connect, DeviceNameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computer, host;
    std::string name;
  };
  // COMPUTERNAME is used when it is set, even to an empty string, and HOSTNAME is used otherwise.
  // With neither set the name is Desktop. A COMPUTERNAME made of that one byte is passed over for
  // HOSTNAME.
  for (const Case& c : {Case{"box", "h", "box"}, Case{std::nullopt, "", ""}, Case{std::nullopt, "h", "h"},
                        Case{"", "h", ""}, Case{std::nullopt, std::nullopt, "Desktop"},
                        Case{std::string("\xff"), "h", "h"}}) {
    if (c.computer) env_.set("COMPUTERNAME", *c.computer);
    else env_.unset("COMPUTERNAME");
    if (c.host) env_.set("HOSTNAME", *c.host);
    else env_.unset("HOSTNAME");
    EXPECT_EQ(local::device_name(), c.name);
  }
  env_.set("COMPUTERNAME", "box");
  ASSERT_EQ(connect_ann().status, 200);
  EXPECT_EQ(logged_text(logged("/api/sync/v1/devices").at(0)), R"({"name":"box","platform":"windows"})");
}

TEST_F(Connect, BadServerAnswers) {
  // A wrong password.
  auto r = connect(body(ts().url(), "ann@example.com", "nope"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Json({{"error", "Sign in to the server again"}}));

  // No session cookie: nothing is registered.
  ts().reset();
  account_ = ts().add_account("ann@example.com", "pw", "Ann");
  // With no session cookie from the login, connect stops at once with 400 and sends no further
  // request.
  ts().add_fault(Json{{"path", "/api/auth/login"}, {"action", {{"type", "login_cookie"}, {"variant", "none"}}}});
  r = connect_ann();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json({{"error", "the server did not open a session"}}));
  EXPECT_EQ(requests(), std::vector<std::string>{"POST /api/auth/login"});

  // A token that is no string: registered, logged out, refused.
  ts().reset();
  account_ = ts().add_account("ann@example.com", "pw", "Ann");
  // A device token that is not a string. The device stays registered on the server, yet the
  // session is still logged out before the refusal.
  ts().add_fault(
      Json{{"path", "/api/sync/v1/devices"}, {"action", {{"type", "device_token"}, {"variant", "number"}}}});
  r = connect_ann();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json({{"error", "the server did not return a device token"}}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/auth/login", "POST /api/sync/v1/devices",
                                                  "POST /api/auth/logout"}));
  EXPECT_EQ(ts().state().at("devices").size(), 1u);

  // A refused registration: its error, and the session left open.
  ts().reset();
  account_ = ts().add_account("ann@example.com", "pw", "Ann");
  // A failed registration passes the server's status and error text through, and no logout
  // follows.
  ts().add_fault(Json{{"path", "/api/sync/v1/devices"},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "full"}}}}}});
  r = connect_ann();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Json({{"error", "full"}}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/auth/login", "POST /api/sync/v1/devices"}));

  // A bootstrap that names no account.
  ts().reset();
  account_ = ts().add_account("ann@example.com", "pw", "Ann");
  // With the user id removed from the bootstrap, connect fails after registering. No token is kept
  // and the workspace stays standalone.
  ts().add_fault(Json{{"path", "/api/sync/v1/bootstrap"}, {"action", {{"type", "patch"}, {"remove", {"user.id"}}}}});
  r = connect_ann();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json({{"error", "the server did not name the account"}}));
  EXPECT_FALSE(info().server_mode);
  EXPECT_EQ(token(), std::nullopt);

  // The first cycle failing does not fail the connect.
  ts().reset();
  account_ = ts().add_account("ann@example.com", "pw", "Ann");
  new_page("Waiting");
  // A failing push ends up in last_error of a 200 reply, because the workspace is already in
  // server mode by then.
  ts().add_fault(Json{{"path", "/api/sync/v1/push"},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "down"}}}}}});
  r = connect_ann();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.body.at("last_error").is_string());
  EXPECT_EQ(r.body.at("signed_in"), true);
  EXPECT_TRUE(info().server_mode);
}

TEST_F(Connect, CredentialStoreFailureKeepsTheConnectedStore) {
  // Every credential write fails as unavailable. The store has already switched to server mode
  // when the token cannot be kept, and it stays that way.
  app().credentials().fail_with(platform::CredentialError{platform::CredentialError::Kind::Unavailable, "no keyring here"});
  auto r = connect_ann();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.at("error").get<std::string>().starts_with(
      "Unable to keep the sign-in in the credential store: "))
      << r.body.dump();
  EXPECT_TRUE(info().server_mode);
  // The helper's fixed prefix and 500 status, checked directly.
  EXPECT_EQ(local::credential_store_error("x").message, "Unable to keep the sign-in in the credential store: x");
  EXPECT_EQ(local::credential_store_error("x").status, 500);
}

TEST_F(Connect, SignInAgainAfterSignOut) {
  ASSERT_EQ(connect_ann().status, 200);
  std::string first = token().value_or("");
  new_page("Made while signed in");
  // The ids waiting in the outbox before sign-out, later compared with what the second sign-in
  // pushes.
  auto queued = queued_ids();
  auto settings_before = ok("GET", "/api/desktop/sync-settings");

  auto out = sign_out();
  ASSERT_EQ(out.status, 200) << out.body.dump();
  EXPECT_EQ(out.body.at("signed_in"), false);
  EXPECT_EQ(out.body.at("needs_sign_in"), true);
  EXPECT_EQ(out.body.at("mode"), "server");
  // Sign-out removes the token but keeps server mode, so the reply asks for a new sign-in.
  EXPECT_EQ(token(), std::nullopt);

  auto pushed_before = pushes().size();
  auto again = connect(body(ts().url()));
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body.at("signed_in"), true);
  // Nothing was queued again: the cycle pushed exactly what was waiting.
  auto sent = pushes();
  std::vector<std::string> pushed_now;
  // Gathers only the pushes made after signing in again, in the order they were sent.
  for (auto i = pushed_before; i < sent.size(); ++i) pushed_now.insert(pushed_now.end(), sent[i].begin(), sent[i].end());
  EXPECT_EQ(pushed_now, queued);
  ASSERT_TRUE(token().has_value());
  // The second sign-in registers a new device and stores its token, leaving the sync settings and
  // the server URL as they were.
  EXPECT_NE(*token(), first);
  EXPECT_EQ(ok("GET", "/api/desktop/sync-settings"), settings_before);
  EXPECT_EQ(info().server_url, ts().url());
}

TEST_F(Connect, SignInAgainAsAnotherAccountOrServerIsRefused) {
  ASSERT_EQ(connect_ann().status, 200);
  std::string first = token().value_or("");
  ts().add_account("bob@example.com", "pw2", "Bob");
  // The log position before the refused attempt. The three entries right after it are that
  // attempt's login, registration and logout.
  auto before = ts().log().size();

  auto r = connect(body(ts().url(), "bob@example.com", "pw2"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Json({{"error", "This workspace belongs to another account on that server"}}));
  EXPECT_EQ(token(), first);
  auto log = ts().log();
  std::vector<std::string> tail;
  for (std::size_t i = before + 3; i < log.size(); ++i) {
    tail.push_back(log[i].value("method", "") + " " + log[i].value("target", ""));
  }
  // The new registration's own bootstrap, then its withdrawal under the new token.
  ASSERT_EQ(tail.size(), 3u) << log.dump();
  EXPECT_EQ(tail[0], "GET /api/sync/v1/bootstrap");
  EXPECT_EQ(tail[1], "GET /api/sync/v1/bootstrap");
  std::string bob_device;
  Json devices = ts().state().value("devices", Json::array());
  for (const auto& d : devices) {
    // The device that does not belong to the first account is the one the refused attempt
    // registered.
    if (d.value("user_id", "") != account_.user_id) bob_device = d.value("id", "");
  }
  EXPECT_EQ(tail[2], "DELETE /api/sync/v1/devices/" + bob_device);
  // The withdrawal is sent under the new device's token, not the one that was kept.
  EXPECT_NE(logged_header(log.back(), "authorization"), "Bearer " + first);

  // A different server address is refused with 409 as well.
  r = connect(body("https://elsewhere.example"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, Json({{"error", "This workspace is connected to another server"}}));
}

TEST_F(Connect, SignOutWithdrawsTheDevice) {
  ASSERT_EQ(connect_ann().status, 200);
  auto before = ts().log().size();
  auto r = sign_out();
  ASSERT_EQ(r.status, 200);
  auto log = ts().log();
  // Sign-out makes two requests: a bootstrap, then the device deletion.
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].value("target", ""), "/api/sync/v1/bootstrap");
  EXPECT_EQ(log[before + 1].value("method", ""), "DELETE");
  EXPECT_TRUE(log[before + 1].value("target", "").starts_with("/api/sync/v1/devices/"));
  // The token is gone under both the current and the former credential service names.
  EXPECT_EQ(app().credentials().entry(local::kCredentialService, store().device_id().to_string()), std::nullopt);
  EXPECT_EQ(app().credentials().entry(local::kFormerCredentialService, store().device_id().to_string()),
            std::nullopt);
  EXPECT_TRUE(info().server_mode);
}

TEST_F(Connect, SignOutWithoutServerOrToken) {
  // Never signed in: nothing is sent.
  auto r = sign_out();
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(ts().log().empty());

  // The server gone: the token is forgotten all the same.
  TestWorkspaceServer gone;
  // A separate server, stopped after connecting, so that sign-out's requests cannot reach it.
  gone.add_account("ann@example.com", "pw", "Ann");
  ASSERT_EQ(connect(body(gone.url())).status, 200);
  gone.stop();
  r = sign_out();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.at("signed_in"), false);
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(Connect, RevokeEncodesTheDeviceIdAndNeedsOne) {
  auto device = ts().add_device(account_.user_id);
  // The patched bootstrap names a device id that contains path characters, and the revoke must
  // percent-encode it into a single path segment.
  ts().add_fault(Json{{"path", "/api/sync/v1/bootstrap"},
                      {"action", {{"type", "patch"}, {"set", {{"device_id", "../x?y#z"}}}}}});
  EXPECT_FALSE(revoke(device.token).has_value());  // no such device: 404
  EXPECT_EQ(requests().back(), "DELETE /api/sync/v1/devices/..%2Fx%3Fy%23z");

  // With no device id in the bootstrap, revoke fails after the bootstrap alone and sends no
  // deletion.
  ts().add_fault(
      Json{{"path", "/api/sync/v1/bootstrap"}, {"action", {{"type", "patch"}, {"remove", {"device_id"}}}}});
  auto before = ts().log().size();
  EXPECT_FALSE(revoke(device.token).has_value());
  auto log = ts().log();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().value("target", ""), "/api/sync/v1/bootstrap");

  // The third revoke reads the real device id from its bootstrap and deletes that device.
  EXPECT_TRUE(revoke(device.token).has_value());
  EXPECT_EQ(requests().back(), "DELETE /api/sync/v1/devices/" + device.device_id);
}

}  // namespace
}  // namespace brantle::testing

#endif
