/*
 * Covers restoring trashed pages and listing pages through the store fixture. restore_page clears
 * only the given page's trashed flag and always writes a fresh trashed=false field stamp, even for
 * a live page; in server mode it queues one page.restore line. It refuses unknown pages with
 * NotFound and permission levels below 3 with ReadOnly, leaving rows and fields untouched.
 * list_child_pages and list_pages skip trashed pages, child lists also skip record pages, and both
 * order by the updated time that add_page takes last.
 */
#include <gtest/gtest.h>

#include "brantle-core/store/ids.h"
#include "core/store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using PageRestore = StoreTest;

TEST_F(PageRestore, TakesOnlyThePageOutOfTheTrashAndQueuesIt) {
  set_server_mode();
  Uuid parent = add_page("parent");
  // The child is trashed on its own before the parent is.
  Uuid child = add_page("child", parent, 4, true);
  ASSERT_TRUE(store().trash_page(parent));
  mark_all_sent();  // the trash went out; the restore is a change of its own

  ASSERT_TRUE(store().restore_page(parent));
  EXPECT_EQ(count("SELECT trashed FROM pages WHERE id=?1", {id_text(parent)}), 0);
  EXPECT_EQ(count("SELECT trashed FROM pages WHERE id=?1", {id_text(child)}), 1);  // sub-pages keep theirs
  auto lines = outbox();
  // The trash line stays listed after mark_all_sent, so the restore is the second line, tied to
  // the trashed field.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].op, "page.restore");
  EXPECT_EQ(lines[1].field, "trashed");
}

TEST_F(PageRestore, APageNotInTheTrashRecordsTheChangeAgain) {
  Uuid page = add_page("live");
  // add_page writes no fields, so the first restore creates the trashed field. The second must
  // restamp it with a larger clock, even though the page was never trashed.
  ASSERT_TRUE(store().restore_page(page));
  auto first = text("SELECT hlc FROM fields WHERE entity_id=?1 AND field='trashed'", {id_text(page)});
  ASSERT_TRUE(first);
  ASSERT_TRUE(store().restore_page(page));
  auto second = text("SELECT hlc FROM fields WHERE entity_id=?1 AND field='trashed'", {id_text(page)});
  EXPECT_LT(*first, *second);
  EXPECT_EQ(text("SELECT value FROM fields WHERE entity_id=?1 AND field='trashed'", {id_text(page)}), "false");
}

TEST_F(PageRestore, Refusals) {
  Uuid missing = Uuid::new_v4();
  auto none = store().restore_page(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CoreErrorKind::NotFound);
  EXPECT_EQ(none.error().message, "page " + id_text(missing));

  // Levels 2, 0 and -1 are all read-only for a restore, while level 3, below, is enough.
  for (std::int64_t level : {std::int64_t{2}, std::int64_t{0}, std::int64_t{-1}}) {
    SCOPED_TRACE(level);
    Uuid page = add_page("commenter", std::nullopt, level, true);
    auto ro = store().restore_page(page);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().kind, CoreErrorKind::ReadOnly);
    EXPECT_EQ(ro.error().message, "this account cannot change page " + id_text(page));
    EXPECT_EQ(count("SELECT trashed FROM pages WHERE id=?1", {id_text(page)}), 1);  // nothing changed
    // A refused restore also writes no field for the page.
    EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id=?1", {id_text(page)}), 0);
  }
  Uuid editor = add_page("editor", std::nullopt, 3, true);
  EXPECT_TRUE(store().restore_page(editor));
}

TEST_F(PageRestore, ListsOfLiveAndChildPages) {
  Uuid parent = add_page("parent", std::nullopt, 4, false, 1);
  Uuid b = add_page("b", parent, 4, false, 3);
  Uuid a = add_page("a", parent, 4, false, 2);
  add_page("trashed", parent, 4, true, 4);
  Uuid record = add_page("record", parent, 4, false, 5);
  // Giving the page a record_id makes it a record page, which the child list leaves out and
  // list_pages keeps.
  exec("UPDATE pages SET record_id=?1 WHERE id=?2", {id_text(Uuid::new_v4()), id_text(record)});

  auto children = store().list_child_pages(parent);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 2u);
  // a was added after b but has the smaller updated time, so the order follows that time, not
  // insertion order.
  EXPECT_EQ((*children)[0].id, a);  // oldest first
  EXPECT_EQ((*children)[1].id, b);
  // An unknown parent gives an empty list, not an error.
  EXPECT_TRUE(store().list_child_pages(Uuid::new_v4())->empty());

  auto live = store().list_pages();
  ASSERT_TRUE(live);
  std::vector<std::string> titles;
  for (const auto& p : *live) titles.push_back(p.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"parent", "a", "b", "record"}));
}

}  // namespace
}  // namespace brantle::testing::edits
