// The background sync loop on a virtual clock, against the test workspace
// server: when cycles start (quiet period, 60 s deadline, network policy, a
// change during a cycle), and the one notice that follows a cycle.

#include <gtest/gtest.h>

#include "apps/desktop/local/desktop/credentials.h"
#include "local/sync_loop_fixture.h"

namespace brantle::testing {
namespace {

using SyncLoop = SyncLoopFixture;

TEST_F(SyncLoop, OneEditRunsACycleThreeSecondsLater) {
  ASSERT_TRUE(loop_waits(1));
  EXPECT_EQ(last_deadline(), 60s);

  std::string page = new_page("Plan");
  ASSERT_TRUE(loop_waits(2));
  EXPECT_EQ(last_deadline(), 3s);
  clock().advance(2999ms);
  EXPECT_EQ(clock().waits().size(), 2u);
  EXPECT_EQ(cycles(), 0u);

  clock().advance(1ms);
  ASSERT_TRUE(loop_waits(3));
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(last_deadline(), 63s);  // the next periodic run counts from this one
  EXPECT_EQ(value("SELECT on_server FROM pages WHERE id=?1", {page}), "1");
}

TEST_F(SyncLoop, ASteadyStreamOfEditsPostponesTheCycle) {
  ASSERT_TRUE(loop_waits(1));
  std::string page = new_page("Draft");
  std::size_t waits = 2;
  ASSERT_TRUE(loop_waits(waits));
  // An edit every 2 s for a minute: the 60 s deadline passes unwatched.
  for (int i = 1; i <= 30; ++i) {
    clock().advance(2s);
    set_title(page, "Draft " + std::to_string(i));
    ASSERT_TRUE(loop_waits(++waits)) << i;
    EXPECT_EQ(last_deadline(), clock().elapsed() + 3s);
  }
  EXPECT_EQ(clock().elapsed(), 60s);
  EXPECT_EQ(cycles(), 0u);

  clock().advance(3s);
  ASSERT_TRUE(loop_waits(++waits));
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);  // the last title went out
}

TEST_F(SyncLoop, WithoutEditsTheNetworkPolicyDecidesEachMinute) {
  struct Case {
    SyncNetwork network;
    std::size_t cycles_after_three_minutes;
  };
  for (const Case& c : {Case{SyncNetwork::Manual, 0}, Case{SyncNetwork::WifiOnly, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.network));
    TearDown();
    SetUp();
    set_settings(c.network);
    // The loop puts the connection back to unmetered before it asks.
    store().set_connection_kind(ConnectionKind::Cellular);
    ASSERT_TRUE(loop_waits(1));
    for (std::size_t minute = 1; minute <= 3; ++minute) {
      clock().advance(60s);
      ASSERT_TRUE(loop_waits(minute + 1));
      EXPECT_EQ(last_deadline(), (minute + 1) * 60s);  // it still wakes every minute
    }
    EXPECT_EQ(cycles(), c.cycles_after_three_minutes);
  }
}

TEST_F(SyncLoop, ThePeriodCountsFromTheStartOfTheCycle) {
  ASSERT_TRUE(loop_waits(1));
  delay("/api/sync/v1/bootstrap", 300);
  clock().advance(60s);
  ASSERT_TRUE(in_flight("/api/sync/v1/bootstrap"));
  clock().advance(10s);  // the cycle takes ten seconds
  ASSERT_TRUE(loop_waits(2));
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(last_deadline(), 120s);
}

TEST_F(SyncLoop, AnEditDuringACycleRunsAnotherCycleAfterIt) {
  std::string page = new_page("Minutes");
  ASSERT_TRUE(loop_waits(2));
  delay("/api/sync/v1/bootstrap", 300);
  clock().advance(3s);
  ASSERT_TRUE(in_flight("/api/sync/v1/bootstrap"));
  set_title(page, "Minutes, edited");
  clock().advance(5s);  // the cycle ends at 8 s
  // The signal stayed pending: the quiet period starts as the cycle ends.
  ASSERT_TRUE(loop_waits(4));
  EXPECT_EQ(cycles(), 1u);
  EXPECT_EQ(clock().waits()[2], 63s);  // the deadline set before the cycle...
  EXPECT_EQ(last_deadline(), 11s);     // ...and the quiet period as it ended
  clock().advance(3s);
  ASSERT_TRUE(loop_waits(5));
  EXPECT_EQ(cycles(), 2u);
}

// ---- The notice after a cycle

TEST_F(SyncLoop, RefusedChangesAreAnnouncedOnce) {
  struct Case {
    int refused;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  const std::vector<Case> cases = {
      {3, {{"The server refused changes", "3 changes were refused. See More → Sync and server → Sync issues."}}},
      {1, {{"The server refused a change", "See More → Sync and server → Sync issues. Your text is kept there."}}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    TearDown();
    SetUp();
    set_settings(SyncNetwork::Manual);  // only the test's own cycles run
    std::string first;
    for (int i = 0; i < 3; ++i) first = new_page("Page " + std::to_string(i));
    if (c.refused == 3) {
      ts().add_fault(Json{{"method", "POST"},
                          {"path", "/api/sync/v1/push"},
                          {"op", "page.create"},
                          {"action", {{"type", "force"}, {"status", "rejected"}, {"reason", "no"}}}});
    } else if (c.refused == 1) {
      force(change_id("page.create", first), {{"status", "rejected"}, {"reason", "no"}});
    }
    sync_and_notify(false);  // the policy refuses: no cycle, so no notice
    EXPECT_TRUE(shown().empty());
    sync_and_notify(true);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(count("SELECT COUNT(*) FROM issues WHERE dismissed=0"), c.refused);
  }
}

TEST_F(SyncLoop, FewerIssuesAfterTheCycleShowNothing) {
  set_settings(SyncNetwork::Manual);
  std::string page = new_page("Refused");
  force(change_id("page.create", page), {{"status", "rejected"}});
  sync_and_notify(true);
  ASSERT_EQ(shown().size(), 1u);
  std::string issue = value("SELECT id FROM issues").value_or("");

  // The issue is dismissed while the next cycle runs.
  delay("/api/sync/v1/bootstrap", 300);
  std::thread cycle([&] { sync_and_notify(true); });
  ASSERT_TRUE(in_flight("/api/sync/v1/bootstrap"));
  EXPECT_EQ(call("DELETE", "/api/desktop/issues/" + issue).status, 204);
  cycle.join();
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(SyncLoop, ALostSignInIsAnnouncedInsteadOfTheIssues) {
  set_settings(SyncNetwork::Manual);
  std::string page = new_page("Refused");
  force(change_id("page.create", page), {{"status", "rejected"}});
  // The push refuses the creation, then the server stops taking the token.
  ts().add_fault(Json{{"method", "GET"},
                      {"path", "/api/sync/v1/pull"},
                      {"action", {{"type", "reply"}, {"status", 401}, {"json", {{"error", "revoked"}}}}}});
  sync_and_notify(true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM issues WHERE dismissed=0"), 1);
  const std::vector<std::pair<std::string, std::string>> lost = {
      {"Brantle stopped syncing",
       "Sign in again under More → Sync and server. Your changes are kept on this computer."}};
  EXPECT_EQ(shown(), lost);

  // Still signed out after the next cycle: no second notice.
  ts().revoke_token(device_.token);
  sync_and_notify(true);
  EXPECT_EQ(shown(), lost);
  EXPECT_EQ(status().at("needs_sign_in"), true);
}

TEST_F(SyncLoop, NoNoticeAfterSignOut) {
  set_settings(SyncNetwork::Manual);
  auto entry = local::credential_entry(store(), app().credentials(), local::kCredentialService);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(app().credentials().remove(entry->service, entry->account).has_value());
  sync_and_notify(true);
  EXPECT_EQ(status().at("needs_sign_in"), true);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(cycles(), 0u);
}

}  // namespace
}  // namespace brantle::testing
