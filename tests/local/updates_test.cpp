// Updates in the local API: the status object, run_update_check's
// bookkeeping, the periodic check on a virtual clock, and the check and
// install routes through the real update service against an update site on
// loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/local/http/timer.h"
#include "apps/desktop/local/updates.h"
#include "apps/desktop/platform/updater.h"
#include "local/fake_shell.h"
#include "local/loop_clock.h"
#include "local/support.h"
#include "local/update_site.h"
#include "brantle-core/client/server_client.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeShellBridge;
using testing::LoopClock;
using testing::TestServer;

constexpr const char* kNoFeature = R"({"error":"This feature is not available in the desktop app"})";
const UpdateInfo k021{"0.2.1", "Faster sync", "2026-12-01T10:00:00Z"};

nlohmann::json body_of(const testing::Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Polls `done` for up to 10 s, so a fault fails the test instead of hanging it.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

std::expected<std::optional<UpdateInfo>, std::string> check_now(TestServer& server) {
  return asio::co_spawn(server.state().runtime.executor(), run_update_check(server.shared()), asio::use_future).get();
}

TEST(UpdateStatus, RightAfterStartAndWithoutAShell) {
  TestServer server;
  // No shell: the status says so, and the actions are not there.
  EXPECT_EQ(server.get("/api/desktop/update").body, R"({"available":false})");
  for (const char* path : {"/api/desktop/update/check", "/api/desktop/update/install"}) {
    auto r = server.call("POST", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, kNoFeature) << path;
  }
  auto result = check_now(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Updates are not available here");

  auto shell = std::make_shared<FakeShellBridge>();
  server.state().shell.set(shell);
  auto r = server.get("/api/desktop/update");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"available":true,"checked_at":null,"checking":false,"error":null,"installing":false,"update":null,"version":"0.2.0"})");

  // A shell that is not available reads like none.
  shell->set_available(false);
  EXPECT_EQ(server.get("/api/desktop/update").body, R"({"available":false})");
  EXPECT_EQ(server.call("POST", "/api/desktop/update/check").status, 404);
  EXPECT_EQ(server.call("POST", "/api/desktop/update/install").status, 404);
  result = check_now(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Updates are not available here");
  EXPECT_TRUE(shell->calls_of("check_update").empty());
  auto s = server.state().update_state.snapshot();
  EXPECT_FALSE(s.checked_at || s.error || s.update || s.notified_version);
}

TEST(UpdateCheck, RecordsEachOutcomeAndReportsAVersionOnce) {
  TestServer server;
  auto shell = std::make_shared<FakeShellBridge>();
  server.state().shell.set(shell);

  shell->set_check_result(std::optional<UpdateInfo>(k021));
  auto first = check_now(server);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, k021);
  auto s = server.state().update_state.snapshot();
  EXPECT_EQ(s.update, k021);
  EXPECT_EQ(s.notified_version, "0.2.1");
  EXPECT_TRUE(s.checked_at);
  EXPECT_FALSE(s.checking);

  // Found again: not new.
  auto again = check_now(server);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A failure keeps what was found and sets the error.
  shell->set_check_result(std::unexpected(std::string("Unable to check for updates: offline")));
  auto failed = check_now(server);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to check for updates: offline");
  s = server.state().update_state.snapshot();
  EXPECT_EQ(s.update, k021);
  EXPECT_EQ(s.error, "Unable to check for updates: offline");

  // Nothing newer: update null, error cleared.
  shell->set_check_result(std::optional<UpdateInfo>{});
  auto none = check_now(server);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto body = body_of(server.get("/api/desktop/update"));
  EXPECT_TRUE(body["update"].is_null());
  EXPECT_TRUE(body["error"].is_null());
  EXPECT_TRUE(body["checked_at"].is_string());

  // A later version is new again.
  shell->set_check_result(std::optional<UpdateInfo>(UpdateInfo{"0.2.2", std::nullopt, std::nullopt}));
  auto newer = check_now(server);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version, "0.2.2");
}

// A shell whose check tasks wait for the test's word, each finding the next
// version (0.2.1, 0.2.2, ...).
class GatedShell : public FakeShellBridge {
 public:
  UpdateCheckTask check_update() override {
    FakeShellBridge::check_update();
    return [this]() -> std::expected<std::optional<UpdateInfo>, std::string> {
      std::unique_lock hold(mu_);
      int mine = ++started_;
      cv_.notify_all();
      cv_.wait(hold, [&] { return opened_ >= mine; });
      return std::optional<UpdateInfo>(UpdateInfo{"0.2." + std::to_string(mine), std::nullopt, std::nullopt});
    };
  }
  int started() {
    std::lock_guard hold(mu_);
    return started_;
  }
  void open_one() {
    std::lock_guard hold(mu_);
    ++opened_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int opened_ = 0;
};

TEST(UpdateCheck, TwoChecksAtOnceRunOneAfterTheOther) {
  TestServer server;
  auto shell = std::make_shared<GatedShell>();
  server.state().shell.set(shell);

  auto a = std::async(std::launch::async, [&] { return server.call("POST", "/api/desktop/update/check"); });
  ASSERT_TRUE(eventually([&] { return shell->started() == 1; }));
  // While it runs, the status answers at once and shows it.
  EXPECT_EQ(body_of(server.get("/api/desktop/update"))["checking"], true);
  auto asked = shell->calls_of("is_available").size();
  auto b = std::async(std::launch::async, [&] { return server.call("POST", "/api/desktop/update/check"); });
  // The second request has reached its handler ...
  ASSERT_TRUE(eventually([&] { return shell->calls_of("is_available").size() > asked; }));
  // ... and waits for the lock: given a moment, its task still has not started.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shell->started(), 1);

  shell->open_one();
  auto ra = body_of(a.get());
  EXPECT_EQ(ra["update"]["version"], "0.2.1");
  EXPECT_EQ(ra["checking"], false);
  ASSERT_TRUE(eventually([&] { return shell->started() == 2; }));
  shell->open_one();
  auto rb = body_of(b.get());
  EXPECT_EQ(rb["update"]["version"], "0.2.2");
  EXPECT_EQ(rb["checking"], false);
}

// ---- The periodic check

struct Watched {
  // The clock outlives the server; its waits are the runtime's timers, so the
  // never-ending task goes down with the runtime.
  LoopClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  TestServer server;
  std::shared_ptr<FakeShellBridge> shell = std::make_shared<FakeShellBridge>();

  void start(bool with_shell = true) {
    if (with_shell) server.state().shell.set(shell);
    asio::co_spawn(server.state().runtime.executor(), watch_updates_on(server.shared(), clock), asio::detached);
    ASSERT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  }
  // Moves the clock and waits until the task sleeps again after `checks` checks in all.
  void advance(std::chrono::seconds d, std::size_t checks) {
    clock.advance(d);
    ASSERT_TRUE(eventually([&] { return shell->calls_of("check_update").size() == checks && clock.waiting() == 1; }))
        << shell->calls_of("check_update").size();
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& [title, body] : shell->notifications()) out.push_back(title);
    return out;
  }
};

TEST(WatchUpdates, NotifiesANewVersionOnceFromTheFirstPassOn) {
  Watched w;
  w.shell->set_check_result(std::optional<UpdateInfo>(k021));
  w.start();
  w.advance(19s, 0);
  EXPECT_TRUE(w.titles().empty());
  w.advance(1s, 1);
  ASSERT_EQ(w.shell->notifications().size(), 1u);
  EXPECT_EQ(w.shell->notifications()[0],
            std::make_pair(std::string("Brantle 0.2.1 is available"),
                           std::string("Install it under More \u2192 Sync and server \u2192 Updates.")));
  // 12 hours after the end of the pass: the same version, no notification.
  w.advance(43199s, 1);
  w.advance(1s, 2);
  EXPECT_EQ(w.titles().size(), 1u);
  // A failing pass notifies nothing.
  w.shell->set_check_result(std::unexpected(std::string("Unable to check for updates: offline")));
  w.advance(43200s, 3);
  EXPECT_EQ(w.titles().size(), 1u);
  EXPECT_EQ(w.server.state().update_state.snapshot().error, "Unable to check for updates: offline");
}

TEST(WatchUpdates, AVersionFirstReportedByARequestedCheckIsNotNotified) {
  Watched w;
  w.start();
  w.shell->set_check_result(std::optional<UpdateInfo>(k021));
  EXPECT_EQ(w.server.call("POST", "/api/desktop/update/check").status, 200);
  w.advance(20s, 2);
  EXPECT_TRUE(w.titles().empty());
  // Notifications turned off in the settings: a new version shows nothing either.
  w.server.state().prefs.update([](Prefs& p) { p.notifications = false; });
  w.shell->set_check_result(std::optional<UpdateInfo>(UpdateInfo{"0.2.2", std::nullopt, std::nullopt}));
  w.advance(43200s, 3);
  EXPECT_TRUE(w.titles().empty());
  EXPECT_EQ(w.server.state().update_state.snapshot().notified_version, "0.2.2");
}

TEST(WatchUpdates, WithoutAnAvailableShellEveryPassIsSkipped) {
  Watched w;
  w.shell->set_available(false);
  w.start();
  for (std::size_t pass = 1; pass <= 2; ++pass) {
    w.clock.advance(pass == 1 ? kFirstUpdateCheck : kUpdateCheckInterval);
    // The pass asked the shell, found it unavailable and sleeps again.
    ASSERT_TRUE(eventually([&] { return w.shell->calls_of("is_available").size() >= pass && w.clock.waiting() == 1; }));
  }
  EXPECT_TRUE(w.shell->calls_of("check_update").empty());
  auto s = w.server.state().update_state.snapshot();
  EXPECT_FALSE(s.checked_at || s.error || s.update || s.checking);
}

// ---- The routes with the real update service

// The shell's update tasks over the real service, installing over a target
// file of the test's instead of the running program, and without a restart.
// Like the real shell's, each task owns references of its own (the pending
// update, the target), so a task copied or destroyed wrongly shows.
class ServiceShell : public FakeShellBridge {
 public:
  explicit ServiceShell(std::filesystem::path target) : target_(std::move(target)) {}
  UpdateCheckTask check_update() override {
    FakeShellBridge::check_update();
    return [slot = pending_]() -> std::expected<std::optional<UpdateInfo>, std::string> {
      auto found = platform::check_for_update({"https://updates.brantle.invalid/desktop/latest.json", ""}, "0.2.0");
      if (!found) return std::unexpected(found.error());
      slot->with([&](std::optional<platform::PendingUpdate>& p) { p = *found; });
      if (!*found) return std::optional<UpdateInfo>{};
      return (*found)->info;
    };
  }
  UpdateInstallTask install_update() override {
    FakeShellBridge::install_update();
    return [slot = pending_, target = target_]() -> std::expected<void, std::string> {
      auto pending = slot->snapshot();
      if (!pending) return std::unexpected(std::string("Check for updates first"));
      return platform::install_package(*pending, testing::pubkey_setting(), target);
    };
  }

 private:
  std::filesystem::path target_;
  std::shared_ptr<Guarded<std::optional<platform::PendingUpdate>>> pending_ =
      std::make_shared<Guarded<std::optional<platform::PendingUpdate>>>();
};

struct Site {
  testing::EnvGuard env;
  testing::UpdateSite site;
  testing::TempDir dir;
  std::filesystem::path target = dir / "brantle";
  TestServer server;
  std::shared_ptr<ServiceShell> shell = std::make_shared<ServiceShell>(target);

  Site() {
    env.set("BRANTLE_DESKTOP_UPDATE_URL", site.manifest_url());
    client::set_test_trust_anchor(site.ca());
    testing::put_bytes(target, "old program");
    ::chmod(target.c_str(), 0755);
    server.state().shell.set(shell);
  }
  ~Site() { client::set_test_trust_anchor(""); }
  nlohmann::json check() {
    auto r = server.call("POST", "/api/desktop/update/check");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
};

TEST(UpdateRoutes, ChecksRecordWhatTheSiteOffers) {
  Site s;
  std::string sig = s.site.put_package("brantle-0.2.1", "new program");
  s.site.put_manifest("0.2.1", "brantle-0.2.1", sig);
  auto found = s.check();
  EXPECT_EQ(found["update"], (nlohmann::json{{"version", "0.2.1"}, {"notes", "Faster sync"}, {"date", "2026-12-01T10:00:00Z"}}));
  EXPECT_TRUE(found["error"].is_null());
  EXPECT_TRUE(found["checked_at"].is_string());

  // A numeric pub_date: no date.
  s.site.put_manifest("0.2.1", "brantle-0.2.1", sig, 1764583200);
  EXPECT_TRUE(s.check()["update"]["date"].is_null());

  // The site gone: the error, and the earlier update stays.
  s.env.set("BRANTLE_DESKTOP_UPDATE_URL", "https://127.0.0.1:" + std::to_string(testing::free_port()) + "/desktop/latest.json");
  auto failed = s.check();
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Unable to check for updates: ")) << failed;
  EXPECT_EQ(failed["update"]["version"], "0.2.1");

  struct Case {
    std::string url;
    std::string error;
  };
  const Case refused[] = {
      {"not a url", "relative URL without a base"},
      {"http://127.0.0.1:1/desktop/latest.json", "the update address must use https"},
  };
  for (const auto& c : refused) {
    s.env.set("BRANTLE_DESKTOP_UPDATE_URL", c.url);
    auto r = s.check();
    EXPECT_EQ(r["error"], c.error) << c.url;
    EXPECT_EQ(r["update"]["version"], "0.2.1") << c.url;
  }

  // The running version offered: nothing to update.
  s.env.set("BRANTLE_DESKTOP_UPDATE_URL", s.site.manifest_url());
  s.site.put_manifest("0.2.0", "brantle-0.2.1", sig);
  auto none = s.check();
  EXPECT_TRUE(none["update"].is_null());
  EXPECT_TRUE(none["error"].is_null());

  // A manifest that is not one: the reason, the state kept.
  s.site.put_manifest_text("{\"version\": \"0.2.1\"}");
  auto bad = s.check();
  EXPECT_EQ(bad["error"], "Unable to check for updates: the manifest has no package for linux-x86_64");
  EXPECT_TRUE(bad["update"].is_null());
}

TEST(UpdateRoutes, InstallNeedsAnUpdateAndReportsFailures) {
  Site s;
  auto before = s.server.call("POST", "/api/desktop/update/install");
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, R"({"error":"There is no update to install"})");

  std::string sig = s.site.put_package("brantle-0.2.1", "new program");
  s.site.put_manifest("0.2.1", "missing-package", sig);
  s.check();
  auto r = s.server.call("POST", "/api/desktop/update/install");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"Unable to install the update: Download request failed with status: 404 Not Found"})");
  auto status = body_of(s.server.get("/api/desktop/update"));
  EXPECT_EQ(status["installing"], false);
  EXPECT_EQ(status["error"], "Download request failed with status: 404 Not Found");
  EXPECT_EQ(testing::file_bytes(s.target), "old program");

  // A flipped byte on the site: refused, nothing installed.
  s.site.put_manifest("0.2.1", "brantle-0.2.1", sig);
  s.check();
  testing::put_bytes(s.site.root() / "pkg/brantle-0.2.1", "new progrbm");
  r = s.server.call("POST", "/api/desktop/update/install");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"Unable to install the update: the package's signature does not match"})");
  EXPECT_EQ(testing::file_bytes(s.target), "old program");
  EXPECT_EQ(body_of(s.server.get("/api/desktop/update"))["installing"], false);

  // The real package: installed; without a restart the route answers the status.
  s.site.put_package("brantle-0.2.1", "new program");
  r = s.server.call("POST", "/api/desktop/update/install");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["installing"], false);
  EXPECT_EQ(testing::file_bytes(s.target), "new program");
}

}  // namespace
}  // namespace brantle::local
