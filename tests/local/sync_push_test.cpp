// The sync-now route against the test workspace server: batches, the
// status it answers, the network policy, failures of the server and of the
// stored queue, and cycles that never overlap.

#ifdef NODE_EXECUTABLE

#include <thread>

#include "apps/desktop/local/desktop/credentials.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

// Drives the sync-now route against the fixture's test server and checks three sides of each
// cycle: what the route answers, what the local store keeps in its outbox and pages tables, and
// what the server logged or holds. Faults are queued on the server by path before a sync. Helpers
// such as pushes() and queued_ids() then read back the batches received and the changes still
// waiting, so each test can compare them in order. A push that fails or is only partly answered
// leaves the rest queued under the same ids, and the next cycle sends them again.
class SyncPush : public SyncFixture {};

// 250 changes at a batch size of 100 give three pushes of 100, 100 and 50. Joined together, the
// batches must reproduce the queue order read before the sync.
TEST_F(SyncPush, BatchesOfAHundredInQueueOrder) {
  // Connecting queues nothing for an empty workspace; 250 pages queue 250.
  std::int64_t before = status().at("pending_changes").get<std::int64_t>();
  for (int i = 0; i < 250; ++i) new_page("Page " + std::to_string(i));
  EXPECT_EQ(status().at("pending_changes").get<std::int64_t>(), before + 250);
  auto order = queued_ids();

  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.at("pending_changes"), 0);
  EXPECT_EQ(r.body.at("last_error"), nullptr);
  ASSERT_TRUE(r.body.at("last_sync_at").is_string());
  // Only the length of the timestamp string is pinned here, not its format.
  EXPECT_EQ(r.body.at("last_sync_at").get<std::string>().size(), 24u);
  EXPECT_EQ(r.body.at("syncing"), false);

  auto log = ts().log();
  ASSERT_FALSE(log.empty());
  // The server lists come first; the first request of the protocol is the bootstrap.
  std::size_t first = 0;
  while (first < log.size() && !log[first].value("target", "").starts_with("/api/sync/")) ++first;
  // Log entries outside /api/sync/ are skipped first, so this checks the first request of the
  // protocol, not the first request of the whole log.
  ASSERT_LT(first, log.size());
  EXPECT_EQ(log[first].value("target", ""), "/api/sync/v1/bootstrap");
  auto sent = pushes();
  // The third batch, of 50, is checked only through the joined list below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[1].size(), 100u);
  std::vector<std::string> all;
  for (const auto& batch : sent) all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_EQ(all, order);
  // Every page the cycle pushed ends up marked on_server.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE on_server=0"), 0);
}

// At exactly two full batches the loop stops without a third, empty push, and the outbox rows are
// removed, not just marked sent.
TEST_F(SyncPush, ExactlyTwoHundredMakeTwoRequests) {
  for (int i = 0; i < 200; ++i) new_page("P" + std::to_string(i));
  ASSERT_EQ(sync().status, 200);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 100u);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
}

// With the credentials deleted, the route still answers 200 with a status that flags the needed
// sign-in. The empty server log shows that not even the bootstrap was requested.
TEST_F(SyncPush, WithoutATokenNothingIsSent) {
  local::delete_credentials(app().state());
  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body.at("mode"), "server");
  EXPECT_EQ(r.body.at("signed_in"), false);
  EXPECT_EQ(r.body.at("needs_sign_in"), true);
  EXPECT_EQ(r.body.at("paused"), false);
  EXPECT_EQ(r.body.at("syncing"), false);
  EXPECT_TRUE(ts().log().empty());
}

TEST_F(SyncPush, PausedOnlyUnderTheManualPolicy) {
  EXPECT_EQ(status().at("signed_in"), true);
  ok("PATCH", "/api/desktop/sync-settings", R"({"network":"manual"})");
  EXPECT_EQ(status().at("paused"), true);
  ok("PATCH", "/api/desktop/sync-settings", R"({"network":"wifi_and_cellular"})");
  EXPECT_EQ(status().at("paused"), false);
}

// The route forces a cycle, which pushes even under the manual policy. run_cycle(false) is an
// unforced cycle that returns a value without sending a single request.
TEST_F(SyncPush, ManualPolicyStopsOnlyUnforcedCycles) {
  ok("PATCH", "/api/desktop/sync-settings", R"({"network":"manual"})");
  new_page("Forced");
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(pushes().size(), 1u);

  new_page("Waits");
  app().state().sync_status.lock()->last_error = "earlier";
  auto log_before = ts().log().size();
  auto r = run_cycle(false);
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(ts().log().size(), log_before);
  // A cycle skipped under the manual policy still counts as finished: it stamps last_sync_at and
  // clears the earlier error, while the new page stays pending.
  auto s = app().state().sync_status.snapshot();
  EXPECT_TRUE(s.last_sync_at.has_value());
  EXPECT_FALSE(s.last_error.has_value());
  EXPECT_EQ(status().at("pending_changes"), 1);
}

// A 500 on the push passes through to the caller with the server's own body. The change remains
// pending, and its outbox row keeps sent=1.
TEST_F(SyncPush, ServerErrorLeavesTheBatchQueued) {
  new_page("A");
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Json({{"error", "boom"}}));
  Json s = status();
  EXPECT_EQ(s.at("last_error"), "server answered 500: boom");
  EXPECT_EQ(s.at("pending_changes"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 1);
}

// A 2xx push reply that is no JSON object is not the server's answer (a
// captive portal's page, a proxy's): the cycle fails, the batch stays queued
// as if unanswered, and the next cycle sends it again under the same ids.
TEST_F(SyncPush, ReplyThatIsNoObjectLeavesTheBatchQueued) {
  // Two raw bodies (an HTML page and an empty JSON body) and two JSON values that are not objects.
  // Each must become the same 502 error.
  const std::vector<Json> replies{
      {{"type", "raw"}, {"status", 200}, {"content_type", "text/html"}, {"body", "<html><body>Sign in to the Wi-Fi</body></html>"}},
      {{"type", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", ""}},
      {{"type", "reply"}, {"status", 200}, {"json", Json::array()}},
      {{"type", "reply"}, {"status", 201}, {"json", "applied"}},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.dump());
    const std::string page = new_page("Queued");
    const auto ids = queued_ids();
    ASSERT_EQ(ids.size(), 1u);
    // Each fault here covers a single push, since the follow-up sync in the same iteration
    // succeeds.
    ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", reply}});
    const std::size_t pushed_before = pushes().size();
    auto r = sync();
    EXPECT_EQ(r.status, 502) << r.body.dump();
    EXPECT_EQ(r.body, Json({{"error", "the server sent an invalid reply"}}));
    EXPECT_EQ(status().at("last_error"), "server answered 502: the server sent an invalid reply");
    EXPECT_EQ(queued_ids(), ids);
    EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 1);
    EXPECT_EQ(value("SELECT on_server FROM pages WHERE id=?1", {page}), "0");

    ASSERT_EQ(sync().status, 200);
    auto sent = pushes();
    // Two more pushes per iteration: the refused one and the resend, which carries exactly the
    // same ids.
    ASSERT_EQ(sent.size(), pushed_before + 2);
    EXPECT_EQ(sent.back(), ids);
    EXPECT_TRUE(queued_ids().empty());
    EXPECT_EQ(value("SELECT on_server FROM pages WHERE id=?1", {page}), "1");
  }
  // None of the invalid replies leaves a record in the issues table.
  EXPECT_EQ(count("SELECT count(*) FROM issues"), 0);
}

// A 401 is turned into the app's own sign-in message. The token is kept, so signed_in stays true,
// and only needs_sign_in is raised until a good cycle.
TEST_F(SyncPush, RefusedTokenAsksForSignInAndKeepsIt) {
  new_page("A");
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", {{"type", "reply"}, {"status", 401}, {"json", {{"error", "no"}}}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Json({{"error", "Sign in to the server again"}}));
  Json s = status();
  EXPECT_EQ(s.at("needs_sign_in"), true);
  EXPECT_EQ(s.at("last_error"), "the device is not signed in");
  EXPECT_EQ(s.at("signed_in"), true);
  // A later good cycle clears it.
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(status().at("needs_sign_in"), false);
}

// apply_then_close lets the server apply the batch and then drop the connection, so the client
// sees a network error (503) while the server already holds the change. Resending the same ids
// must not duplicate it, which the count of held items checks.
TEST_F(SyncPush, LostReplyIsSentAgainUnderTheSameIds) {
  std::string page = new_page("Twice");
  set_title(page, "Twice");
  auto ids = queued_ids();
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", {{"type", "apply_then_close"}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.body.at("error").get<std::string>().starts_with("network: ")) << r.body.dump();
  EXPECT_EQ(queued_ids(), ids);

  ASSERT_EQ(sync().status, 200);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ids);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM issues"), 0);
  Json server_state = ts().state();
  int held = 0;
  for (const auto& item : server_state["items"]) held += item.value("id", "") == page ? 1 : 0;
  EXPECT_EQ(held, 1);
}

// The server answers only the first five of ten. The cycle's second push of the other five gets
// the same partial answer, so they stay queued. The next sync sends them a third time and clears
// them.
TEST_F(SyncPush, HalfAnsweredBatchGoesOutAgain) {
  for (int i = 0; i < 10; ++i) new_page("H" + std::to_string(i));
  auto ids = queued_ids();
  std::vector<std::string> first(ids.begin(), ids.begin() + 5), rest(ids.begin() + 5, ids.end());
  // Twice: the cycle's second push is answered the same way.
  ts().add_fault(Json{{"path", "/api/sync/v1/push"},
                      {"times", 2},
                      {"action", {{"type", "answer_subset"}, {"ids", first}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(queued_ids(), rest);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 5);
  ASSERT_EQ(sync().status, 200);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], rest);
  EXPECT_EQ(sent[2], rest);
  EXPECT_TRUE(queued_ids().empty());
}

// When results is no array, nothing from the reply is applied, yet the sync answers 200. After the
// second push gets the same answer, all 100 rows stay sent=1 and no page is marked on_server.
TEST_F(SyncPush, ResultsThatAreNoArrayApplyNothingAndEndThePush) {
  for (int i = 0; i < 100; ++i) new_page("R" + std::to_string(i));
  // Twice: the cycle's second push sends the unanswered changes again.
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"times", 2}, {"action", {{"type", "results_object"}}}});
  // The pull would bring the applied pages back; an empty page keeps this to the push.
  ts().add_fault(Json{{"path", "/api/sync/v1/pull"}, {"action", {{"type", "patch"}, {"set", {{"changes", Json::array()}}}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(pushes().size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 100);
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE on_server=1"), 0);
}

// A bootstrap that announces protocol 2 ends the cycle with a 400 before any push, and no outbox
// row is marked.
TEST_F(SyncPush, NewerProtocolStopsBeforeThePush) {
  new_page("A");
  ts().add_fault(Json{{"path", "/api/sync/v1/bootstrap"}, {"action", {{"type", "patch"}, {"set", {{"protocol", 2}}}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json({{"error", "the server speaks sync protocol 2, this app speaks 1"}}));
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 0);
}

// Corrupting only the newest payload fails the whole batch before anything is sent, so not even
// the valid first row is marked.
TEST_F(SyncPush, StoredPayloadThatIsNotJsonMarksNothing) {
  new_page("A");
  new_page("B");
  sql("UPDATE outbox SET payload='{not json' WHERE seq=(SELECT max(seq) FROM outbox)");
  auto r = sync();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.at("error").get<std::string>().starts_with("Internal error: invalid data: ")) << r.body.dump();
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE sent=1"), 0);
  EXPECT_TRUE(pushes().empty());
}

// The push is held for 400 ms, and a second sync starts while the first is in flight. Both must
// answer 200 and leave nothing pending, while the server itself reports any overlap.
TEST_F(SyncPush, CyclesNeverOverlap) {
  new_page("A");
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", {{"type", "delay"}, {"ms", 400}}}});
  JsonReply first, second;
  std::thread a([&] { first = sync(); });
  // Waits until the delayed push is open on the server, so that syncing is true when the second
  // request starts.
  ASSERT_TRUE(wait_for_push_in_flight());
  EXPECT_EQ(status().at("syncing"), true);
  new_page("B");
  std::thread b([&] { second = sync(); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(status().at("syncing"), false);
  EXPECT_EQ(status().at("pending_changes"), 0);
  // TearDown fails the test on an "overlap" violation of the server.
}

}  // namespace
}  // namespace brantle::testing

#endif
