// System settings: unavailable without a shell; with the fake shell, every
// step of a change and what each failure leaves applied.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "apps/desktop/local/prefs.h"
#include "local/fake_shell.h"
#include "local/pages_fixture.h"

namespace brantle::testing {
namespace {

constexpr const char* kNoFeature = R"({"error":"This feature is not available in the desktop app"})";

class SystemSettings : public PagesFixture {
 protected:
  std::filesystem::path prefs_path() { return server.state().prefs.path(); }
  Reply patch(const std::string& body) { return send_json("PATCH", "/api/desktop/system", body); }
  std::shared_ptr<FakeShellBridge> with_shell() {
    auto shell = std::make_shared<FakeShellBridge>();
    EXPECT_TRUE(server.state().shell.set(shell));
    return shell;
  }
};

TEST_F(SystemSettings, WithoutAShellOrWithAnUnavailableOne) {
  ASSERT_TRUE(server.state().prefs.update([](local::Prefs&) {}));
  const std::string before = read_file(prefs_path());
  EXPECT_EQ(server.get("/api/desktop/system").body, R"({"available":false})");
  Reply r = patch(R"({"close_to_tray":false,"start_at_login":true})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNoFeature);
  EXPECT_EQ(read_file(prefs_path()), before);

  auto shell = with_shell();
  shell->set_available(false);
  EXPECT_EQ(server.get("/api/desktop/system").body, R"({"available":false})");
  EXPECT_EQ(patch(R"({"start_at_login":true})").status, 404);
  EXPECT_FALSE(shell->autostart());
  EXPECT_EQ(read_file(prefs_path()), before);
  EXPECT_TRUE(server.state().prefs.snapshot().close_to_tray);
}

TEST_F(SystemSettings, GetAnswersTheEightKeysInByteOrder) {
  auto shell = with_shell();
  Reply r = server.get("/api/desktop/system");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":true,"close_to_tray":true,"notifications":true,"quick_note_shortcut":true,)"
            R"("shortcut":"Win+Alt+N","shortcut_error":null,)"
            R"("shortcuts":["Win+Alt+N","Ctrl+Shift+Alt+Space","Ctrl+Alt+Space"],"start_at_login":false})");
  // GET never changes anything in the shell.
  EXPECT_TRUE(shell->calls_of("set_shortcut").empty());
  EXPECT_TRUE(shell->calls_of("set_autostart").empty());
}

// One PATCH body on a fresh server with the fake shell, and what follows.
struct Case {
  std::string name;
  std::function<void(FakeShellBridge&)> arrange;
  std::string body;
  int status;
  std::string error;                                   // the reply's message when not 200
  std::vector<std::optional<std::string>> shortcuts;   // set_shortcut calls
  std::vector<std::optional<std::string>> autostarts;  // set_autostart calls
  std::function<void(const local::Prefs&, const Json&)> check;
};

TEST_F(SystemSettings, PatchTable) {
  auto nothing = [](FakeShellBridge&) {};
  // The defaults, apart from the port the server records at its start.
  auto unchanged = [](const local::Prefs& p, const Json&) {
    local::Prefs want;
    want.port = p.port;
    EXPECT_EQ(local::prefs_to_text(p), local::prefs_to_text(want));
  };
  const std::vector<Case> cases = {
      {"offered shortcut", nothing, R"({"shortcut":"Ctrl+Alt+Space"})", 200, "", {"Ctrl+Alt+Space"}, {},
       [](const local::Prefs& p, const Json& reply) {
         EXPECT_EQ(p.quick_note_keys, "Ctrl+Alt+Space");
         EXPECT_EQ(reply["shortcut"], "Ctrl+Alt+Space");
         EXPECT_TRUE(reply["shortcut_error"].is_null());
       }},
      {"shortcut in other letter case", nothing, R"({"shortcut":"ctrl+alt+space"})", 400,
       "Choose one of the offered shortcuts", {}, {}, unchanged},
      {"start at login and a shortcut not offered", nothing, R"({"start_at_login":true,"shortcut":"x"})", 400,
       "Choose one of the offered shortcuts", {}, {"true"}, unchanged},
      {"start at login refused", [](FakeShellBridge& s) { s.fail_set_autostart("denied"); },
       R"({"start_at_login":true,"shortcut":"Ctrl+Alt+Space","close_to_tray":false})", 500,
       "Internal error: Unable to change start at login: denied", {}, {"true"}, unchanged},
      {"start at login unreadable", [](FakeShellBridge& s) { s.fail_autostart_enabled("no idea"); },
       R"({"start_at_login":false})", 200, "", {}, {"false"},
       [](const local::Prefs&, const Json& reply) { EXPECT_TRUE(reply["start_at_login"].is_null()); }},
      {"shortcut turned off", nothing, R"({"quick_note_shortcut":false})", 200, "", {std::nullopt}, {},
       [](const local::Prefs& p, const Json& reply) {
         EXPECT_FALSE(p.quick_note_shortcut);
         EXPECT_EQ(reply["quick_note_shortcut"], false);
         EXPECT_EQ(reply["shortcut"], "Win+Alt+N");
       }},
      {"text where a boolean belongs", nothing, R"({"notifications":"false","close_to_tray":1})", 200, "", {}, {},
       unchanged},
      {"empty object", nothing, "{}", 200, "", {}, {}, unchanged},
      {"not an object", nothing, R"(["shortcut","Ctrl+Alt+Space"])", 200, "", {}, {}, unchanged},
      {"booleans", nothing, R"({"close_to_tray":false,"notifications":false,"start_at_login":true})", 200, "", {},
       {"true"},
       [](const local::Prefs& p, const Json& reply) {
         EXPECT_FALSE(p.close_to_tray);
         EXPECT_FALSE(p.notifications);
         EXPECT_EQ(reply["start_at_login"], true);
         EXPECT_EQ(reply["close_to_tray"], false);
       }},
      {"shortcut taken by another app",
       [](FakeShellBridge& s) { s.fail_set_shortcut("Ctrl+Alt+Space is used by another app. Choose other keys."); },
       R"({"shortcut":"Ctrl+Alt+Space"})", 200, "", {"Ctrl+Alt+Space"}, {},
       [](const local::Prefs& p, const Json& reply) {
         EXPECT_EQ(p.quick_note_keys, "Ctrl+Alt+Space");
         EXPECT_EQ(reply["shortcut_error"], "Ctrl+Alt+Space is used by another app. Choose other keys.");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer fresh;
    auto shell = std::make_shared<FakeShellBridge>();
    c.arrange(*shell);
    ASSERT_TRUE(fresh.state().shell.set(shell));
    const auto path = fresh.state().prefs.path();
    std::filesystem::remove(path);
    Reply r = fresh.call("PATCH", "/api/desktop/system", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json reply = body_json(r);
    if (c.status != 200) {
      EXPECT_EQ(reply, Json({{"error", c.error}}));
      EXPECT_FALSE(std::filesystem::exists(path));  // nothing saved
    } else {
      EXPECT_EQ(reply["available"], true);
      EXPECT_EQ(reply.size(), 8u);
      ASSERT_TRUE(std::filesystem::exists(path));  // saved even when nothing changed
      EXPECT_EQ(local::read_prefs(path), fresh.state().prefs.snapshot());
    }
    EXPECT_EQ(shell->calls_of("set_shortcut"), c.shortcuts);
    EXPECT_EQ(shell->calls_of("set_autostart"), c.autostarts);
    c.check(fresh.state().prefs.snapshot(), reply);
  }
}

TEST_F(SystemSettings, AFailedSaveKeepsTheValuesInMemoryAndRegistersNothing) {
  auto shell = with_shell();
  std::filesystem::remove(prefs_path());
  std::filesystem::create_directory(prefs_path());
  Reply r = patch(R"({"shortcut":"Ctrl+Shift+Alt+Space","notifications":false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_json(r)["error"].get<std::string>().rfind("Internal error: ", 0), 0u) << r.body;
  EXPECT_TRUE(shell->calls_of("set_shortcut").empty());
  auto p = server.state().prefs.snapshot();
  EXPECT_EQ(p.quick_note_keys, "Ctrl+Shift+Alt+Space");
  EXPECT_FALSE(p.notifications);
  Reply bad = server.call("PATCH", "/api/desktop/system", {{"Content-Type", "application/json"}}, "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace brantle::testing
