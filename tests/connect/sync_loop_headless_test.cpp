// The background sync loop in the real program: brantle-headless connected
// to the test workspace server (token in the keyring of keyring-session)
// sends a local edit by itself, with nobody asking for a sync.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "local/headless.h"
#include "support/test_workspace_server.h"

namespace brantle::testing {
namespace {

class SyncLoopHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("BRANTLE_DESKTOP_PORT", "0");
    env_.unset("BRANTLE_DESKTOP_RUNTIME");
  }
  EnvGuard env_;
  TempDir tmp_;
};

// Whether some push the server answered carried this title.
bool pushed_title(TestWorkspaceServer& ts, const std::string& title) {
  for (const auto& e : ts.log()) {
    if (e.value("target", "") != "/api/sync/v1/push" || !e.contains("body") || !e.at("body").is_object()) continue;
    if (e.at("body").value("text", "").find(title) != std::string::npos && e.value("status", Json()) == 200)
      return true;
  }
  return false;
}

TEST_F(SyncLoopHeadless, ATitleEditReachesTheServerWithoutAskingForASync) {
  TestWorkspaceServer ts;
  ts.add_account("ann@example.com", "pw-loop", "Ann");
  Headless app(tmp_ / "data");
  Json page = app.json("POST", "/api/pages", 201, R"({"title":"Before"})");
  app.json("POST", "/api/desktop/connect", 200,
           Json{{"server", ts.url()}, {"email", "ann@example.com"}, {"password", "pw-loop"}}.dump());

  const std::string title = "Edited by the loop 5c1e";
  app.json("PATCH", "/api/pages/" + page.at("id").get<std::string>(), 200, Json{{"title", title}}.dump());
  bool arrived = false;
  for (int i = 0; i < 600 && !arrived; ++i) {  // up to a minute; the loop needs about 3 s
    arrived = pushed_title(ts, title);
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(arrived);
}

TEST_F(SyncLoopHeadless, SyncNowOnAStandaloneWorkspaceAnswersTheStatus) {
  Headless app(tmp_ / "data");
  Json status = app.json("POST", "/api/desktop/sync", 200);
  EXPECT_EQ(status.at("mode"), "standalone");
  EXPECT_EQ(status.at("needs_sign_in"), false);
}

}  // namespace
}  // namespace brantle::testing
