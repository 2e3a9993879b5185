// The desktop status and the sync settings of a standalone workspace:
// brantle-headless on a temporary data folder over loopback, and the saved
// settings and wake-up signal in-process.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "apps/desktop/local/app_state.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/store_internal.h"
#include "local/headless.h"
#include "local/support.h"


namespace brantle::testing {
namespace {

// Checks the desktop status and sync-settings routes. Two tests run the headless binary on a
// temporary data folder with port 0; the others use an in-process TestServer whose state can be
// reached directly. Status and settings replies are compared as exact strings, which pins key
// order and null fields. The settings tests walk a patch table in which each accepted body becomes
// the expected GET reply, and they check that an empty patch writes the settings row and raises
// the changed signal.
TEST(SyncStatus, NewStandaloneWorkspace) {
  TempDir tmp;
  EnvGuard env;
  env.set("BRANTLE_DESKTOP_PORT", "0");
  Headless app(tmp / "data");
  Reply r = app.call("GET", "/api/desktop/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto shown = parse_json(r.body);
  ASSERT_TRUE(shown.has_value());
  std::string device = shown->at("device_id").get<std::string>();
  ASSERT_TRUE(Uuid::parse(device).has_value());
  // The device id is random, so it is read from the reply and spliced into the expected string.
  std::string expected = R"({"connection":"unmetered","data_dir":)" + Json((tmp / "data").string()).dump() +
                         R"(,"device_id":")" + device +
                         R"(","issues":0,"last_error":null,"last_sync_at":null,"mode":"standalone",)"
                         R"("needs_sign_in":false,"paused":false,"pending_changes":0,"policy":"wifi_only",)"
                         R"("server_url":null,"signed_in":false,"syncing":false,"user_name":null,)"
                         R"("workspace_name":"My workspace"})";
  EXPECT_EQ(r.body, expected);
  // In standalone mode the sync route only answers with the same status body.
  Reply synced = app.call("POST", "/api/desktop/sync");
  EXPECT_EQ(synced.status, 200);
  EXPECT_EQ(synced.body, expected);
}

TEST(SyncStatus, SyncSettingsPatchTable) {
  TempDir tmp;
  EnvGuard env;
  env.set("BRANTLE_DESKTOP_PORT", "0");
  Headless app(tmp / "data");
  const std::string defaults =
      R"({"attachments_wifi_only":true,"connection":"unmetered","network":"wifi_only","offline_whole_workspace":false})";
  Reply got = app.call("GET", "/api/desktop/sync-settings");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, defaults);

  const std::string refused = R"({"error":"Choose Wi-Fi only, Wi-Fi and mobile data, or Manual"})";
  const std::string whole =
      R"({"attachments_wifi_only":true,"connection":"unmetered","network":"wifi_only","offline_whole_workspace":true})";
  struct Case {
    std::string body;
    int status;
    std::string reply;  // also what GET answers afterwards (for 400: the settings before)
  };
  // The cases share one app and run in order: after the second case, offline_whole_workspace stays
  // true. A null network keeps the policy. An unknown name or a non-string is refused and changes
  // no field of that body. A wrongly typed attachments_wifi_only, an array or a bare string is
  // accepted without effect.
  const Case cases[] = {
      {"{}", 200, defaults},
      {R"({"network":null,"offline_whole_workspace":true})", 200, whole},
      {R"({"network":"cellular","attachments_wifi_only":false})", 400, refused},
      {R"({"network":5})", 400, refused},
      {R"({"attachments_wifi_only":"false"})", 200, whole},
      {"[]", 200, whole},
      {R"("manual")", 200, whole},
  };
  std::string current = defaults;
  for (const auto& c : cases) {
    Reply r = app.call("PATCH", "/api/desktop/sync-settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    if (c.status == 200) current = c.reply;
    EXPECT_EQ(app.call("GET", "/api/desktop/sync-settings").body, current) << c.body;
  }
  // Not JSON: the HTTP layer's own plain-text refusal.
  Reply bad = app.call("PATCH", "/api/desktop/sync-settings", "{nope");
  // Unparsable JSON is refused before the route, in plain text, and the settings stay unchanged.
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.header("Content-Type").value_or("").find("text/plain"), std::string::npos);
  EXPECT_EQ(app.call("GET", "/api/desktop/sync-settings").body, current);
}

// Whether AppState.changed was signalled since the last look (the sync loop
// is the one that waits on the signal).
bool take_changed(local::AppState& state) { return state.changed.take_signalled(); }

// The settings row is deleted first, so the test shows that a patch changing nothing still writes
// the row and signals the sync loop.
TEST(SyncStatus, EmptyPatchSavesAndWakesTheSyncLoop) {
  TestServer app;
  auto& state = app.state();
  (void)take_changed(state);
  auto removed = store::write(*state.store, [](store::Connection& c) -> CoreResult<void> {
    auto n = c.execute("DELETE FROM meta WHERE key='settings'");
    if (!n) return fail(n.error());
    return {};
  });
  ASSERT_TRUE(removed.has_value());
  Reply r = app.call("PATCH", "/api/desktop/sync-settings", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 200);
  // The PATCH reply equals what a following GET returns.
  EXPECT_EQ(r.body, app.get("/api/desktop/sync-settings").body);
  EXPECT_TRUE(take_changed(state));
  auto saved = store::read(*state.store, [](store::Connection& c) {
    return c.query_value("SELECT count(*) FROM meta WHERE key='settings'");
  });
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ(std::get<std::int64_t>(**saved), 1);
}

// needs_sign_in is shown only in server mode: a standalone workspace reports false whatever is
// recorded.
TEST(SyncStatus, StandaloneIgnoresARecordedSignInNeed) {
  TestServer app;
  app.state().sync_status.lock()->needs_sign_in = true;
  auto shown = parse_json(app.get("/api/desktop/status").body);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->at("needs_sign_in"), false);
}

// A folder name that is not UTF-8 is still answered, with U+FFFD for the
// bytes that are not.
TEST(SyncStatus, DataFolderThatIsNotUtf8) {
  TempDir tmp;
  // 0xFF can never appear in UTF-8, so the reply keeps the valid prefix and puts EF BF BD in its
  // place.
  TestServer app(tmp / "data-\xff");
  Reply r = app.get("/api/desktop/status");
  ASSERT_EQ(r.status, 200) << r.body;
  auto shown = parse_json(r.body);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->at("data_dir"), (tmp / "data-").string() + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brantle::testing
