// The cycle's server lists (favorites and my work as offline targets, at
// most every 900 s), its second push, and the server's notifications shown
// after a completed cycle; against the test workspace server, with the
// cycle's clock virtual.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>

#include "apps/desktop/local/prefs.h"
#include "local/sync_loop_fixture.h"

namespace brantle::testing {
namespace {

// Gives each test a fresh loop fixture on the manual policy, so the server sees list, pull and
// push requests only from cycles a test forces. The helpers read results from two sides: the local
// offline API and the workspace server's request log.
class SyncLists : public SyncLoopFixture {
 protected:
  void SetUp() override {
    SyncLoopFixture::SetUp();
    // The loop stays out of the way: only the tests' forced cycles run.
    set_settings(SyncNetwork::Manual);
  }
  // Sums the requests of both list paths. A refresh that asks both adds 2. One whose favorites
  // request fails adds only 1, since my work is then not asked.
  std::size_t list_requests() { return logged("/api/favorites").size() + logged("/api/my-work").size(); }
  // Offline targets as id -> reason, as GET /api/desktop/offline lists them.
  std::map<std::string, std::string> offline() {
    // Keyed by page id, and the tests compare the whole map, so any extra or missing target fails
    // them.
    std::map<std::string, std::string> out;
    const Json reply = ok("GET", "/api/desktop/offline");
    for (const auto& item : reply.at("items")) {
      out[item.at("id").get<std::string>()] = item.at("reason").get<std::string>();
    }
    return out;
  }
  // Seeds a page on the workspace server, owned by the test account, and answers its id.
  std::string server_page(const std::string& title) {
    return ts().seed_page(Json{{"owner", account_.user_id}, {"title", title}}).at("id").get<std::string>();
  }
  // Makes a GET of this path answer 500 with the error down. The tests rely on it answering one
  // request: the cycle after it asks again and succeeds.
  void fail_next(const std::string& path) {
    ts().add_fault(Json{{"method", "GET"},
                        {"path", path},
                        {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "down"}}}}}});
  }
};

TEST_F(SyncLists, FavoritesAndMyWorkBecomeOfflineTargets) {
  const std::string a = server_page("A"), b = server_page("B"), c = server_page("C");
  const std::string pinned = new_page("Pinned here");
  ok("PUT", "/api/desktop/offline/" + pinned);
  // Favorites may name one page_id or a page_ids list. The repeated a gives one target, x (which
  // no page has) gives none, and the pinned page keeps its pinned reason instead of becoming a
  // favorite.
  ts().set_favorites(Json{{"items", {{{"page_id", a}}, {{"page_ids", {b, "x", a}}}, {{"page_id", pinned}}}}});
  ts().set_my_work(Json{{"tasks", {{{"page_id", c}}}}});

  ASSERT_TRUE(run_cycle(true).has_value());
  const std::map<std::string, std::string> want = {
      {a, "favorite"}, {b, "favorite"}, {c, "my_work"}, {pinned, "pinned"}};
  EXPECT_EQ(offline(), want);
  // Asked before the bootstrap, so the pull already fetches their documents.
  ASSERT_EQ(logged("/api/my-work").size(), 1u);
  // seq orders the server's log entries, so the smaller seq came first.
  EXPECT_LT(logged("/api/my-work")[0].at("seq"), logged("/api/sync/v1/bootstrap")[0].at("seq"));
}

TEST_F(SyncLists, RefreshedAtMostEvery900Seconds) {
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(list_requests(), 2u);
  // 899 s after the first refresh the lists are not yet due, so the count stays at 2.
  clock().advance(899s);
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(list_requests(), 2u);
  // At exactly 900 s they are due, so both lists are asked and the count reaches 4.
  clock().advance(1s);
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(list_requests(), 4u);
}

TEST_F(SyncLists, AFailedRequestKeepsItsTargets) {
  const std::string a = server_page("A"), b = server_page("B"), c = server_page("C");
  ts().set_favorites(Json{{"items", {{{"page_id", a}}}}});
  ts().set_my_work(Json{{"tasks", {{{"page_id", c}}}}});
  ASSERT_TRUE(run_cycle(true).has_value());
  ASSERT_EQ(offline(), (std::map<std::string, std::string>{{a, "favorite"}, {c, "my_work"}}));

  // My work fails: the favorites are replaced, the my-work targets stay,
  // and the refresh counts as done.
  ts().set_favorites(Json{{"items", {{{"page_id", b}}}}});
  // Had this empty reply been served, c would lose its my_work target. The fault below makes the
  // request fail instead, so c must survive.
  ts().set_my_work(Json::array());
  fail_next("/api/my-work");
  clock().advance(900s);
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(offline(), (std::map<std::string, std::string>{{b, "favorite"}, {c, "my_work"}}));
  // One second later nothing is asked: the failed my-work request still counted as a refresh, so
  // the next one waits another 900 s.
  clock().advance(1s);
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(list_requests(), 4u);

  // The favorites fail: nothing changes, my work is not asked, and the next
  // cycle tries again.
  ts().set_favorites(Json{{"items", {{{"page_id", a}}}}});
  fail_next("/api/favorites");
  clock().advance(900s);
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(offline(), (std::map<std::string, std::string>{{b, "favorite"}, {c, "my_work"}}));
  // Only the favorites request went out: 4 + 1 = 5.
  EXPECT_EQ(list_requests(), 5u);
  // Without any clock advance both lists are asked again (5 + 2 = 7): a failed favorites request
  // leaves the refresh due.
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(list_requests(), 7u);
  // My work now answers the empty array set earlier, so c's target goes and only a remains, as a
  // favorite.
  EXPECT_EQ(offline(), (std::map<std::string, std::string>{{a, "favorite"}}));
}

TEST_F(SyncLists, NotAskedWhileTheWholeWorkspaceIsOfflineOrThePolicySaysNo) {
  struct Case {
    const char* name;
    bool whole;
    bool forced;
  };
  // Two ways to skip the lists: the whole workspace offline with a forced cycle, and the manual
  // policy with an unforced one.
  for (const Case& c : {Case{"whole workspace offline", true, true}, Case{"manual, unforced", false, false}}) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case. SetUp resets the policy to manual, so the case's whole-workspace
    // flag is applied after it.
    TearDown();
    SetUp();
    set_settings(SyncNetwork::Manual, c.whole);
    // The cycle returns a value even when the policy refuses it; only the request count shows that
    // nothing was asked.
    ASSERT_TRUE(run_cycle(c.forced).has_value());
    EXPECT_EQ(list_requests(), 0u);
  }
}

// The first cycle pushes the new page. The second has its pull held 500 ms, so an edit can land
// while the pull is being answered.
TEST_F(SyncLists, AnEditDuringThePullGoesOutInTheSameCycle) {
  std::string page = new_page("Agenda");
  ASSERT_TRUE(run_cycle(true).has_value());
  delay("/api/sync/v1/pull", 500);
  std::thread cycle([&] { EXPECT_TRUE(run_cycle(true).has_value()); });
  // Waiting until the pull is in flight puts the edit after the cycle's first push and before its
  // second.
  ASSERT_TRUE(in_flight("/api/sync/v1/pull"));
  set_title(page, "Agenda, edited");
  const std::string edit = change_id("page.update", page);
  cycle.join();

  auto pulls = logged("/api/sync/v1/pull");
  auto pushes_logged = logged("/api/sync/v1/push");
  ASSERT_FALSE(pushes_logged.empty());
  // The last push follows the last pull in the server log and carries only the edit, which leaves
  // the outbox empty.
  EXPECT_GT(pushes_logged.back().at("seq"), pulls.back().at("seq"));
  EXPECT_EQ(pushes().back(), std::vector<std::string>{edit});
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// ---- The server's notifications

class SyncNotifications : public SyncLists {
 protected:
  // The file behind the prefs store; the notification tests compare it byte for byte to learn
  // whether a cycle saved.
  std::filesystem::path prefs_file() { return app().state().prefs.path(); }
  void set_mark(std::optional<std::string> mark) {
    ASSERT_TRUE(app().state().prefs.update([&](local::Prefs& p) { p.notices_seen_at = mark; }).has_value());
  }
  // Reads the in-memory prefs, which can differ from the file when a save fails.
  std::optional<std::string> mark() { return app().state().prefs.snapshot().notices_seen_at; }
};

// One inbox entry whose body is about plus the title, the pair the test's seen helper expects.
Json item(const std::string& at, const std::string& title, bool read = false) {
  return Json{{"body", "about " + title}, {"created_at", at}, {"read", read}, {"title", title}};
}

TEST_F(SyncNotifications, ShownAfterACompletedCycle) {
  using Shown = std::vector<std::pair<std::string, std::string>>;
  auto seen = [](const std::string& title) { return std::pair<std::string, std::string>(title, "about " + title); };
  // The mark most rows start from; item times are compared with it as instants, not as text.
  const std::string m = "2026-01-01T11:00:00Z";
  struct Row {
    const char* name;
    std::optional<std::string> mark;
    Json inbox;
    // Title and body pairs the shell received during the row. An empty title text stays empty,
    // while a missing or non-text title shows the fallback title, and a missing or non-text body
    // shows as empty.
    Shown shown;
    std::optional<std::string> mark_after;  // none: unchanged, desktop.json untouched
  };
  // Rules traced by the rows: 12:00:00.5+01:00 is 11:00:00.5 UTC, the newest item, so it becomes
  // the mark in the reply's own text. Read items are not shown but still move the mark. Up to
  // three new items show oldest first; four or more show the oldest two plus a summary of the rest
  // (five gives 3 more). No mark or an unreadable one shows nothing and only sets the mark. Items
  // without a T-form time text are skipped.
  const std::vector<Row> rows = {
      {"first look", std::nullopt,
       Json::array({item("2026-01-01T10:00:00Z", "ten"), item("2026-01-01T12:00:00.5+01:00", "eleven")}), {},
       "2026-01-01T12:00:00.5+01:00"},
      {"three unread, one read", m,
       Json::array({item("2026-01-01T12:00:00Z", "b"), item("2026-01-01T11:30:00Z", "a"),
                    item("2026-01-01T13:00:00Z", "read", true), item("2026-01-01T12:30:00Z", "c")}),
       {seen("a"), seen("b"), seen("c")}, "2026-01-01T13:00:00Z"},
      {"five unread", m,
       Json::array({item("2026-01-01T15:00:00Z", "e"), item("2026-01-01T12:00:00Z", "a"),
                    item("2026-01-01T14:00:00Z", "d"), item("2026-01-01T12:30:00Z", "b"),
                    item("2026-01-01T13:00:00Z", "c")}),
       {seen("a"), seen("b"),
        {"More in Brantle", "3 more notifications. Open Inbox in Brantle on the web to see them."}},
       "2026-01-01T15:00:00Z"},
      {"four unread", m,
       Json::array({item("2026-01-01T12:00:00Z", "a"), item("2026-01-01T12:30:00Z", "b"),
                    item("2026-01-01T13:00:00Z", "c"), item("2026-01-01T14:00:00Z", "d")}),
       {seen("a"), seen("b"),
        {"More in Brantle", "2 more notifications. Open Inbox in Brantle on the web to see them."}},
       "2026-01-01T14:00:00Z"},
      {"at the mark's instant", m, Json::array({item("2026-01-01T12:00:00+01:00", "same")}), {}, std::nullopt},
      {"same instant, other offset", "2026-01-01T10:00:00Z",
       Json::array({item("2026-01-01T12:00:00+02:00", "same")}), {}, std::nullopt},
      {"empty and missing titles", m,
       Json::array({Json{{"created_at", "2026-01-01T12:00:00Z"}, {"title", ""}, {"body", "x"}},
                    Json{{"created_at", "2026-01-01T12:30:00Z"}},
                    Json{{"created_at", "2026-01-01T12:45:00Z"}, {"title", 7}, {"body", false}}}),
       {{"", "x"}, {"Brantle", ""}, {"Brantle", ""}}, "2026-01-01T12:45:00Z"},
      {"reply is an object", m, Json{{"items", Json::array({item("2026-01-01T12:00:00Z", "a")})}}, {},
       std::nullopt},
      {"items without a usable time", m,
       Json::array({7, Json{{"title", "no time"}}, item("yesterday", "words"), item("2026-01-01 12:00:00Z", "space"),
                     Json{{"created_at", 1767268800}, {"title", "number"}}}),
       {}, std::nullopt},
      {"unreadable mark", "not a time", Json::array({item("2026-01-01T12:00:00Z", "a")}), {},
       "2026-01-01T12:00:00Z"},
      {"first look, empty inbox", std::nullopt, Json::array(), {}, "2026-05-04T03:02:01.250+00:00"},
  };
  // Rows share one fixture, but each sets its own starting mark and rewrites the prefs file. An
  // item exactly at the mark's instant, in any offset, is not new.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_mark(row.mark);
    // A file the program would not write: any save would show.
    const std::string hand_written = local::prefs_to_text(app().state().prefs.snapshot()) + "\n";
    // The appended newline makes the file differ from anything a save writes, so a byte-for-byte
    // match below proves no save happened.
    write_file(prefs_file(), hand_written);
    ts().set_notifications(row.inbox);
    // The shell's list grows across rows, so only entries after this count belong to this row.
    const std::size_t before = shown().size();

    ASSERT_TRUE(run_cycle(true).has_value());
    Shown now = shown();
    EXPECT_EQ(Shown(now.begin() + static_cast<std::ptrdiff_t>(before), now.end()), row.shown);
    if (row.mark_after) {
      EXPECT_EQ(mark(), row.mark_after);
      // Reads the file back to confirm the new mark was saved, not only held in memory.
      EXPECT_EQ(local::read_prefs(prefs_file()).notices_seen_at, row.mark_after);
    } else {
      EXPECT_EQ(mark(), row.mark);
      EXPECT_EQ(read_file(prefs_file()), hand_written);
    }
  }
}

TEST_F(SyncNotifications, NotAskedForWhenOffOrAfterAnIncompleteCycle) {
  struct Case {
    const char* name;
    bool notifications;
    bool forced;
    bool fail_bootstrap;
  };
  // Three ways to skip the notifications request: the pref off, an unforced cycle refused by the
  // manual policy, and a cycle whose bootstrap fails.
  for (const Case& c : {Case{"notifications off", false, true, false}, Case{"refused by the policy", true, false, false},
                        Case{"failed cycle", true, true, true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = logged("/api/notifications").size();
    ASSERT_TRUE(app().state().prefs.update([&](local::Prefs& p) { p.notifications = c.notifications; }).has_value());
    if (c.fail_bootstrap) fail_next("/api/sync/v1/bootstrap");
    (void)run_cycle(c.forced);
    EXPECT_EQ(logged("/api/notifications").size(), asked);
    EXPECT_EQ(mark(), std::nullopt);
  }
  // Back on, a completed cycle asks.
  ASSERT_TRUE(app().state().prefs.update([](local::Prefs& p) { p.notifications = true; }).has_value());
  ASSERT_TRUE(run_cycle(true).has_value());
  // Exactly one request, since none of the three cases above asked.
  EXPECT_EQ(logged("/api/notifications").size(), 1u);
}

TEST_F(SyncNotifications, AFailedSaveKeepsTheMarkInMemory) {
  // desktop.json cannot be replaced: its name is taken by a folder.
  std::filesystem::remove(prefs_file());
  // A directory at the prefs path makes the save fail while the cycle itself still succeeds.
  std::filesystem::create_directory(prefs_file());
  ts().set_notifications(Json::array({item("2026-01-01T10:00:00Z", "ten")}));
  ASSERT_TRUE(run_cycle(true).has_value());
  EXPECT_EQ(mark(), "2026-01-01T10:00:00Z");
  EXPECT_TRUE(std::filesystem::is_directory(prefs_file()));
  // std::filesystem::remove deletes an empty directory, so this takes the folder away again.
  std::filesystem::remove(prefs_file());
}

}  // namespace
}  // namespace brantle::testing
