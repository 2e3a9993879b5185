// Connecting and signing out with the real program: brantle-headless as a
// child process, the device token in a real Secret Service (this suite runs
// inside tests/support/keyring-session) and the test workspace server as the
// other side. secret-tool is the witness of the keyring; the server's log is
// the witness of the wire.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <string>

#include "brantle-core/store/store.h"
#include "local/headless.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {
namespace {

// Reads the command's whole standard output in chunks until fread returns 0, then closes the pipe.
// A popen failure returns an empty string, the same as a command that printed nothing. Standard
// error is not captured unless the command redirects it.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// secret-tool prints the stored secret with no newline added, and its standard error is discarded.
// A missing entry therefore reads as "", which the sign-out test compares against.
std::string lookup(const std::string& service, const std::string& account) {
  return shell("secret-tool lookup service " + service + " account " + account + " 2>/dev/null");
}

// The workspace's own device id (the keyring entry's account).
std::string local_device_id(const std::filesystem::path& data) {
  // Opening the store fails into an empty string, so a lookup made with that result asks for an
  // empty account and finds nothing.
  auto store = open_store(data / "workspace.db");
  return store ? (*store)->device_id().to_string() : std::string();
}

// Points this process's standard error (and so the child's) at a file while
// it lives.
class StderrToFile {
 public:
  // Flushing first makes output buffered so far go to the old standard error. The duplicate in
  // saved_ lets the destructor put descriptor 2 back. The opened descriptor can be closed once
  // dup2 has copied it, because descriptor 2 now refers to the file. Children started while this
  // object lives inherit descriptor 2.
  explicit StderrToFile(const std::filesystem::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes before restoring so anything still buffered lands in the file rather than on the
  // terminal.
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Headers are logged as [name, value] pairs, and names are matched case-insensitively. substr(7)
// drops the "Bearer " prefix. With no Authorization header the result is empty, which the tests
// reject with EXPECT_FALSE(empty()).
std::string bearer(const nlohmann::json& entry) {
  for (const auto& h : entry.at("headers")) {
    std::string name = h[0].get<std::string>();
    if (strcasecmp(name.c_str(), "authorization") == 0) return h[1].get<std::string>().substr(7);
  }
  return {};
}

class ConnectHeadless : public ::testing::Test {
 protected:
  // Fixes variables the child would otherwise take from the machine, so every test starts alike.
  // The mobile runtime is set only where a test asks for it.
  void SetUp() override {
    env_.set("BRANTLE_DESKTOP_PORT", "0");
    env_.unset("COMPUTERNAME");
    env_.unset("HOSTNAME");
    env_.unset("BRANTLE_DESKTOP_RUNTIME");
  }
  std::string connect_body(const std::string& password) {
    // The trailing slash and the padded email are deliberate. The status must still report
    // server_url equal to ts_.url(), with no slash, so connecting normalises both.
    return Json{{"server", ts_.url() + "/"}, {"email", " ann@example.com "}, {"password", password}}.dump();
  }

  EnvGuard env_;
  TempDir tmp_;
  TestWorkspaceServer ts_;
};

TEST_F(ConnectHeadless, TokenGoesToTheKeyringAndNowhereElse) {
  // A password that cannot turn up in the files by chance.
  const std::string password = "pw-connect-3e9b51";
  ts_.add_account("ann@example.com", password, "Ann");
  std::string token, session;
  {
    StderrToFile err(tmp_ / "stderr.txt");
    Headless app(tmp_ / "data");
    // Pages, a database, a record and a comment are made before connecting, so connecting has
    // local content to queue for the first push.
    Json parent = app.json("POST", "/api/pages", 201, R"({"title":"Parent"})");
    app.json("POST", "/api/pages", 201,
             Json{{"title", "Child"}, {"parent_id", parent.at("id")}}.dump());
    Json db = app.json("POST", "/api/databases", 200, R"({"title":"Tasks"})");
    app.json("POST", "/api/databases/" + db.at("id").get<std::string>() + "/records", 201, R"({"title":"R"})");
    app.json("POST", "/api/pages/" + parent.at("id").get<std::string>() + "/comments", 201, R"({"body":"hi"})");

    Json status = app.json("POST", "/api/desktop/connect", 200, connect_body(password));
    EXPECT_EQ(status.at("mode"), "server");
    EXPECT_EQ(status.at("signed_in"), true);
    EXPECT_EQ(status.at("needs_sign_in"), false);
    EXPECT_EQ(status.at("server_url"), ts_.url());
    EXPECT_EQ(status.at("user_name"), "Ann");
    EXPECT_TRUE(status.at("last_sync_at").is_string());
    EXPECT_EQ(status.at("pending_changes"), 0);
    // Desktop runtime keeps the whole workspace offline; the mobile run at the end expects false.
    EXPECT_EQ(app.json("GET", "/api/desktop/sync-settings", 200).at("offline_whole_workspace"), true);

    auto log = ts_.log();
    ASSERT_GE(log.size(), 5u);
    std::vector<std::string> first;
    // Expected order is login, device registration with the session, logout with that session,
    // then bootstraps with the new device token. Log entries 1 and 2 carry the session, and
    // entries 3 and 4 carry the token.
    for (std::size_t i = 0; i < 5; ++i) first.push_back(log[i].value("method", "") + " " + log[i].value("target", ""));
    EXPECT_EQ(first, (std::vector<std::string>{"POST /api/auth/login", "POST /api/sync/v1/devices",
                                               "POST /api/auth/logout", "GET /api/sync/v1/bootstrap",
                                               "GET /api/sync/v1/bootstrap"}));
    session = bearer(log[1]);
    token = bearer(log[3]);
    EXPECT_FALSE(session.empty());
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(bearer(log[2]), session);
    EXPECT_EQ(bearer(log[4]), token);
    // The first cycle pushes what connecting queued, then pulls.
    std::size_t last_push = 0, first_pull = 0;
    // Index 0 can never match because the scan starts at 5, so 0 means "none found". first_pull
    // greater than last_push means every push came before the first pull.
    for (std::size_t i = 5; i < log.size(); ++i) {
      const std::string target = log[i].value("target", "");
      if (target == "/api/sync/v1/push") last_push = i;
      if (first_pull == 0 && target.starts_with("/api/sync/v1/pull")) first_pull = i;
    }
    EXPECT_GT(last_push, 0u);
    EXPECT_GT(first_pull, last_push);

    // The database, its WAL and desktop.json must hold neither the token, the session nor the
    // password.
    for (const char* name : {"workspace.db", "workspace.db-wal", "desktop.json"}) {
      std::string bytes = read_file(tmp_ / "data" / name);
      for (const std::string& secret : {token, session, password}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
      }
    }
  }
  std::string err = read_file(tmp_ / "stderr.txt");
  for (const std::string& secret : {token, session, password}) EXPECT_EQ(err.find(secret), std::string::npos);
  // The keyring entry, keyed by the workspace's device id, holds exactly the token the server saw.
  EXPECT_EQ(lookup("io.harvo.desktop", local_device_id(tmp_ / "data")), token);

  env_.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  TempDir mobile;
  // A fresh data folder, so the mobile connect does not reuse the desktop workspace.
  Headless phone(mobile / "data");
  phone.json("POST", "/api/desktop/connect", 200, connect_body(password));
  EXPECT_EQ(phone.json("GET", "/api/desktop/sync-settings", 200).at("offline_whole_workspace"), false);
}

TEST_F(ConnectHeadless, WithoutSecretServiceThenWithOne) {
  ts_.add_account("ann@example.com", "pw", "Ann");
  {
    // Scoped to the block, so only the first program runs without a session bus and display.
    EnvGuard no_bus;
    no_bus.unset("DBUS_SESSION_BUS_ADDRESS");
    no_bus.unset("DISPLAY");
    Headless app(tmp_ / "data");
    Reply r = app.call("POST", "/api/desktop/connect", connect_body("pw"));
    EXPECT_EQ(r.status, 500);
    auto error = parse_json(r.body).value_or(Json()).value("error", "");
    EXPECT_TRUE(error.starts_with(
        "Unable to keep the sign-in in the credential store: Couldn't access platform secure storage: "))
        << r.body;
    // The failed connect still leaves the workspace in server mode, only signed out.
    Json status = app.json("GET", "/api/desktop/status", 200);
    EXPECT_EQ(status.at("mode"), "server");
    EXPECT_EQ(status.at("signed_in"), false);
  }
  auto before = ts_.log().size();
  Headless app(tmp_ / "data");
  Json status = app.json("POST", "/api/desktop/connect", 200, connect_body("pw"));
  EXPECT_EQ(status.at("signed_in"), true);
  // Signed in again: the store was connected already, so the pushes are
  // the creations queued by the first connect.
  auto log = ts_.log();
  ASSERT_GT(log.size(), before + 4);
  // Login, device registration and logout come first, so the fourth request since `before` is the
  // bootstrap.
  EXPECT_EQ(log[before + 3].value("target", ""), "/api/sync/v1/bootstrap");
  EXPECT_FALSE(lookup("io.harvo.desktop", local_device_id(tmp_ / "data")).empty());
}

TEST_F(ConnectHeadless, SignOutForgetsTheTokenUnderBothServices) {
  ts_.add_account("ann@example.com", "pw", "Ann");
  { Headless first(tmp_ / "data"); }
  std::string device = local_device_id(tmp_ / "data");
  // Plants a token under the other service name. The echo appends the exit status, and 2>&1 puts
  // any secret-tool error into the failure message.
  auto stored = shell("printf '%s' 'former-token' | secret-tool store --label=x service app.mossa.desktop account " +
                      device + " 2>&1; echo rc=$?");
  ASSERT_NE(stored.find("rc=0"), std::string::npos) << stored;

  Headless app(tmp_ / "data");
  app.json("POST", "/api/desktop/connect", 200, connect_body("pw"));
  auto before = ts_.log().size();
  Json status = app.json("POST", "/api/desktop/sign-out", 200);
  EXPECT_EQ(status.at("signed_in"), false);
  EXPECT_EQ(status.at("needs_sign_in"), true);
  EXPECT_EQ(status.at("mode"), "server");
  auto log = ts_.log();
  // Sign-out sends exactly two requests: a bootstrap, then a DELETE.
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].value("target", ""), "/api/sync/v1/bootstrap");
  EXPECT_EQ(log[before + 1].value("method", ""), "DELETE");
  EXPECT_EQ(lookup("io.harvo.desktop", device), "");
  EXPECT_EQ(lookup("app.mossa.desktop", device), "");
  // A second sign-out, with nothing left to forget, is still handled rather than answered 501.
  EXPECT_NE(app.call("POST", "/api/desktop/sign-out").status, 501);
}

}  // namespace
}  // namespace brantle::testing
