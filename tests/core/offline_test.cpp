/*
 * Tests which pages stay available offline. is_offline_target decides from rows in the offline
 * table (pinned, favorite, my work, recent), an optional whole-workspace flag, and a bounded walk
 * up parent_id links that also matches teamspaces. set_pinned, replace_offline_set, touch_recent
 * and list_offline keep and read those rows, and each reason changes only its own rows. The
 * fixture opens a fresh store for each test; add_page inserts bare pages rows, and the other
 * helpers wrap raw SQL and single reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store(dir_ / "workspace.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }

  void add_page(const Uuid& id, std::optional<Uuid> parent = std::nullopt, std::optional<Uuid> teamspace = std::nullopt) {
    // An absent parent or teamspace is bound as SQL NULL.
    store::SqlValue p = std::monostate{}, t = std::monostate{};
    if (parent) p = id_text(*parent);
    if (teamspace) t = id_text(*teamspace);
    auto r = store::write(*store_, [&](store::Connection& c) {
      return c.execute("INSERT INTO pages(id,parent_id,teamspace_id,created_at,updated_at) VALUES(?1,?2,?3,0,0)",
                       {id_text(id), p, t});
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Runs a statement of the test's own (seeding rows, setting times).
  void sql(std::string_view text, const std::vector<store::SqlValue>& params = {}) {
    auto r = store::write(*store_, [&](store::Connection& c) { return c.execute(text, params); });
    ASSERT_TRUE(r) << r.error().text();
  }

  std::optional<std::int64_t> int_value(std::string_view text, const std::vector<store::SqlValue>& params) {
    auto v = store::read(*store_, [&](store::Connection& c) { return c.query_value(text, params); });
    EXPECT_TRUE(v);
    // Yields nullopt when the read fails, finds no row, or the value is not an integer.
    if (!v || !v->has_value() || !std::holds_alternative<std::int64_t>(**v)) return std::nullopt;
    return std::get<std::int64_t>(**v);
  }

  // Passes whole straight to is_offline_target, independent of the saved settings.
  bool offline(const Uuid& page, bool whole = false) {
    auto r = store::read(*store_, [&](store::Connection& c) { return is_offline_target(c, page, whole); });
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }

  std::vector<OfflineEntry> entries() {
    auto r = store_->list_offline();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<OfflineEntry>{};
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(OfflineTest, WholeWorkspaceKeepsEveryPageAlsoOneWithoutARow) {
  Uuid page = Uuid::new_v4();
  EXPECT_FALSE(offline(page));
  // The whole-workspace flag covers even a page that has no pages row.
  EXPECT_TRUE(offline(page, true));

  EXPECT_FALSE(*store_->is_available_offline(page));
  Settings s;
  s.offline_whole_workspace = true;
  ASSERT_TRUE(store_->save_settings(s));
  // is_available_offline reads the whole-workspace flag from the saved settings instead.
  EXPECT_TRUE(*store_->is_available_offline(page));
}

TEST_F(OfflineTest, IsAvailableOfflinePassesOnABrokenSettingsRow) {
  // '{}' cannot be read as settings, so the call reports InvalidData rather than answering false.
  sql("INSERT INTO meta(key,value) VALUES('settings','{}')");
  auto r = store_->is_available_offline(Uuid::new_v4());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidData);
}

TEST_F(OfflineTest, AncestorWalkExaminesThePageAndSixtyThreeAncestors) {
  // chain[0] is the page, chain[k] its k-th ancestor.
  std::vector<Uuid> chain;
  // 65 pages; each one's parent is the next in the chain, and chain[64] has none.
  for (int i = 0; i <= 64; ++i) chain.push_back(Uuid::new_v4());
  for (int i = 0; i <= 64; ++i) add_page(chain[i], i < 64 ? std::optional<Uuid>(chain[i + 1]) : std::nullopt);

  ASSERT_TRUE(store_->set_pinned(chain[64], true));
  // The walk covers the page plus 63 ancestors, 64 pages in all: chain[64] is 63 steps from
  // chain[1] but 64 from chain[0].
  EXPECT_FALSE(offline(chain[0])) << "the 64th ancestor is beyond the walk";
  EXPECT_TRUE(offline(chain[1]));

  ASSERT_TRUE(store_->set_pinned(chain[63], true));
  EXPECT_TRUE(offline(chain[0]));
}

TEST_F(OfflineTest, TeamspacesAndFavoritesCoverPagesBelowThem) {
  Uuid team = Uuid::new_v4();
  Uuid in_team = Uuid::new_v4(), below_team_page = Uuid::new_v4();
  // Only in_team carries the teamspace id; below_team_page is covered by way of its parent.
  add_page(in_team, std::nullopt, team);
  add_page(below_team_page, in_team);  // carries no teamspace of its own

  Uuid fav = Uuid::new_v4(), below_fav = Uuid::new_v4(), elsewhere = Uuid::new_v4();
  add_page(fav);
  add_page(below_fav, fav);
  add_page(elsewhere);

  EXPECT_FALSE(offline(in_team));
  ASSERT_TRUE(store_->set_pinned(team, true));
  EXPECT_TRUE(offline(in_team));
  EXPECT_TRUE(offline(below_team_page));

  // Favoriting fav also covers below_fav, but not an unrelated page.
  ASSERT_TRUE(store_->replace_offline_set({fav}, OfflineReason::Favorite));
  EXPECT_TRUE(offline(below_fav));
  EXPECT_FALSE(offline(elsewhere));
}

TEST_F(OfflineTest, OnlyTheRecentPageItselfCounts) {
  Uuid opened = Uuid::new_v4(), child = Uuid::new_v4();
  add_page(opened);
  add_page(child, opened);
  ASSERT_TRUE(store_->touch_recent(opened));
  EXPECT_TRUE(offline(opened));
  // A recent row covers only the opened page, unlike pins, favorites and teamspaces.
  EXPECT_FALSE(offline(child));
}

TEST_F(OfflineTest, ParentLoopEndsAfterTheBoundedWalk) {
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  // a and b are each other's parent; the bounded walk stops instead of looping.
  add_page(a, b);
  add_page(b, a);
  EXPECT_FALSE(offline(a));
  ASSERT_TRUE(store_->set_pinned(b, true));
  EXPECT_TRUE(offline(a));
}

TEST_F(OfflineTest, PageWithoutARowIsFoundByItsOwnRow) {
  Uuid ghost = Uuid::new_v4();
  // With no pages row, the walk still checks the page's own id against the offline rows.
  ASSERT_TRUE(store_->set_pinned(ghost, true));
  EXPECT_TRUE(offline(ghost));
}

TEST_F(OfflineTest, PinningAFavoriteKeepsItsTimeAndUnpinningRemovesTheRow) {
  Uuid page = Uuid::new_v4();
  ASSERT_TRUE(store_->replace_offline_set({page}, OfflineReason::Favorite));
  sql("UPDATE offline SET added_at=5 WHERE target_id=?1", {id_text(page)});

  // Pinning a favorite changes the row's reason to pinned but keeps its added_at of 5.
  ASSERT_TRUE(store_->set_pinned(page, true));
  EXPECT_EQ(entries(), (std::vector<OfflineEntry>{{page, OfflineReason::Pinned}}));
  EXPECT_EQ(int_value("SELECT added_at FROM offline WHERE target_id=?1", {id_text(page)}), 5);

  ASSERT_TRUE(store_->set_pinned(page, false));
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(store_->set_pinned(page, false)) << "unpinning without a row is no error";

  ASSERT_TRUE(store_->replace_offline_set({page}, OfflineReason::Favorite));
  EXPECT_EQ(entries(), (std::vector<OfflineEntry>{{page, OfflineReason::Favorite}}));
}

TEST_F(OfflineTest, ReplacingOneReasonLeavesTheOthers) {
  Uuid pin = Uuid::new_v4(), fav1 = Uuid::new_v4(), fav2 = Uuid::new_v4(), work = Uuid::new_v4();
  ASSERT_TRUE(store_->set_pinned(pin, true));
  // fav1 is listed twice and pin already has a pinned row: the result is 4 rows (pin, fav1, fav2,
  // work), and pin keeps its pinned reason.
  ASSERT_TRUE(store_->replace_offline_set({fav1, fav2, fav1, pin}, OfflineReason::Favorite));
  ASSERT_TRUE(store_->replace_offline_set({work}, OfflineReason::MyWork));
  EXPECT_EQ(entries().size(), 4u) << "a target listed twice is stored once; the pin stays a pin";

  // Replacing favorites with an empty set removes only the favorite rows.
  ASSERT_TRUE(store_->replace_offline_set({}, OfflineReason::Favorite));
  auto left = entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(std::find(left.begin(), left.end(), OfflineEntry{pin, OfflineReason::Pinned}), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), OfflineEntry{work, OfflineReason::MyWork}), left.end());
}

TEST_F(OfflineTest, PageOnBothListsKeepsTheFirstReasonUntilThatListDropsIt) {
  Uuid page = Uuid::new_v4();
  ASSERT_TRUE(store_->replace_offline_set({page}, OfflineReason::Favorite));
  // The page already has a favorite row, so the my-work set does not change its reason.
  ASSERT_TRUE(store_->replace_offline_set({page}, OfflineReason::MyWork));
  EXPECT_EQ(entries(), (std::vector<OfflineEntry>{{page, OfflineReason::Favorite}}));

  // Clearing favorites deletes the page's row even though my work listed it, until my work is
  // replaced again.
  ASSERT_TRUE(store_->replace_offline_set({}, OfflineReason::Favorite));
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(store_->replace_offline_set({page}, OfflineReason::MyWork));
  EXPECT_EQ(entries(), (std::vector<OfflineEntry>{{page, OfflineReason::MyWork}}));
}

TEST_F(OfflineTest, ListingIsOldestFirstAndReadsUnknownReasonsAsPins) {
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
  // Ordered by added_at: b (10), c (20), a (30); the unknown reason 'something' reads as Pinned.
  sql("INSERT INTO offline(target_id,reason,added_at) VALUES(?1,'recent',30),(?2,'something',10),(?3,'my_work',20)",
      {id_text(a), id_text(b), id_text(c)});
  EXPECT_EQ(entries(), (std::vector<OfflineEntry>{
                           {b, OfflineReason::Pinned}, {c, OfflineReason::MyWork}, {a, OfflineReason::Recent}}));

  // A single target id that is not a UUID fails the whole listing with InvalidInput and names the
  // bad id.
  sql("INSERT INTO offline(target_id,reason,added_at) VALUES('not-an-id','pinned',40)");
  auto r = store_->list_offline();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message, "invalid ID not-an-id");
}

TEST_F(OfflineTest, RecentKeepsTheTwentyLatestPages) {
  std::vector<Uuid> pages;
  for (int i = 0; i < 20; ++i) {
    pages.push_back(Uuid::new_v4());
    // Times far in the past, distinct and ordered: pages[0] is the oldest.
    sql("INSERT INTO recent(page_id,opened_at) VALUES(?1,?2)", {id_text(pages[i]), std::int64_t{1000 + i}});
  }
  // Opening the oldest again moves it to the front instead of adding a row.
  ASSERT_TRUE(store_->touch_recent(pages[0]));
  EXPECT_EQ(int_value("SELECT count(*) FROM recent", {}), 20);
  EXPECT_GT(*int_value("SELECT opened_at FROM recent WHERE page_id=?1", {id_text(pages[0])}), 1019);

  // The 21st distinct page pushes out the one opened longest ago, now pages[1].
  Uuid newest = Uuid::new_v4();
  // A 21st distinct page goes past the limit of 20, and the page with the oldest opened_at, now
  // pages[1], is dropped.
  ASSERT_TRUE(store_->touch_recent(newest));
  EXPECT_EQ(int_value("SELECT count(*) FROM recent", {}), 20);
  EXPECT_EQ(int_value("SELECT count(*) FROM recent WHERE page_id=?1", {id_text(pages[1])}), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM recent WHERE page_id=?1", {id_text(pages[0])}), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM recent WHERE page_id=?1", {id_text(newest)}), 1);
}

}  // namespace
}  // namespace brantle
