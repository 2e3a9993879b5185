// The one path of local edits, trashing, and whole-or-nothing writes.

#include <gtest/gtest.h>

#include <functional>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/local_edits.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using store::SqlValue;

// state() folds everything a local edit can touch into one string: row counts of six tables, the
// stored clock, and the contents of fields, log, pages and outbox. Comparing it before and after a
// write catches any leftover change.
class LocalEdits : public StoreTest {
 protected:
  std::string state() {
    std::string s;
    for (const char* t : {"pages", "fields", "page_docs", "log", "outbox", "history"}) {
      s += std::string(t) + "=" + std::to_string(count(std::string("SELECT count(*) FROM ") + t)) + ";";
    }
    // A missing clock row shows as "-", which differs from any stored clock.
    s += text("SELECT value FROM meta WHERE key='hlc'").value_or("-") + ";";
    s += text("SELECT group_concat(entity_id||field||value||hlc, ',') FROM fields").value_or("") + ";";
    s += text("SELECT group_concat(kind||entity_id||seq, ',') FROM log").value_or("") + ";";
    s += text("SELECT group_concat(id||title||trashed||updated_at, ',') FROM pages").value_or("") + ";";
    s += text("SELECT group_concat(payload, ',') FROM outbox").value_or("");
    return s;
  }
};

// In standalone mode an edit updates the field, the row and the log but queues nothing. The seeded
// field row supplies a base that later local edits keep.
TEST_F(LocalEdits, StandaloneTitleEdit) {
  Uuid page = add_page("old", std::nullopt, 4, false, 1);
  Uuid other = add_page("other");
  exec("INSERT INTO fields(entity_id,field,value,hlc,base_value,base_hlc) VALUES(?1,'title','\"old\"','b','\"old\"','b')",
       {id_text(page)});
  edit(EntityKind::Page, page, "title", Json("new"));
  edit(EntityKind::Page, other, "icon", Json("x"));
  // The second edit of the same title keeps the seeded "old"/"b" base; it does not take the value
  // in between.
  edit(EntityKind::Page, page, "title", Json("newer"));

  auto s = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, page, "title"); });
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->value, Json("newer"));
  // The field's clock equals the clock kept in meta, because this was the latest edit.
  EXPECT_EQ((*s)->hlc, text("SELECT value FROM meta WHERE key='hlc'"));
  EXPECT_EQ((*s)->base_value, Json("old"));
  EXPECT_EQ((*s)->base_hlc, "b");
  EXPECT_EQ(text("SELECT title FROM pages WHERE id=?1", {id_text(page)}), "newer");
  EXPECT_GT(count("SELECT updated_at FROM pages WHERE id=?1", {id_text(page)}), 1);
  EXPECT_EQ(text("SELECT entity_id FROM log ORDER BY seq DESC LIMIT 1"), id_text(page));
  // Two log rows, not three: the page's second edit moves its row to the end instead of adding
  // another.
  EXPECT_EQ(count("SELECT count(*) FROM log"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  // Every edit has a clock of its own, later than the one before.
  EXPECT_LT(*text("SELECT hlc FROM fields WHERE entity_id=?1 AND field='icon'", {id_text(other)}), (*s)->hlc);
}

// apply_local_edit does not need the row to exist: it writes the field and the outbox entry for an
// id that has no page row.
TEST_F(LocalEdits, EditOfAnUnknownItemStillRecordsAndQueues) {
  set_server_mode();
  Uuid ghost = Uuid::new_v4();
  edit(EntityKind::Page, ghost, "title", Json("x"));
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id=?1", {id_text(ghost)}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1", {id_text(ghost)}), 1);
}

// In server mode trashing marks only the page and queues page.trash. A second trash is refused
// with the trash message and leaves state() as it was, and a read-only page is refused by its
// permission.
TEST_F(LocalEdits, TrashPage) {
  set_server_mode();
  Uuid parent = add_page("parent");
  Uuid child = add_page("child", parent);
  ASSERT_TRUE(store().trash_page(parent));
  EXPECT_EQ(count("SELECT trashed FROM pages WHERE id=?1", {id_text(parent)}), 1);
  EXPECT_EQ(count("SELECT trashed FROM pages WHERE id=?1", {id_text(child)}), 0);  // only the page itself
  EXPECT_EQ(text("SELECT op FROM outbox"), "page.trash");

  const std::string before = state();
  auto again = store().trash_page(parent);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(again.error().message, "the page is in the trash");
  EXPECT_EQ(state(), before);

  Uuid readonly = add_page("ro", std::nullopt, 2);
  auto ro = store().trash_page(readonly);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().message, "this account cannot change page " + id_text(readonly));
}

// A statement that fails half-way through a write must take the whole change
// with it: row, fields, document, log, clock and outbox entry.
TEST_F(LocalEdits, FailureMidWriteLeavesNothingBehind) {
  set_server_mode();
  Uuid page = add_page("keep");
  // Every case below must also leave this queued row as it is, including the case that fails while
  // updating it.
  edit(EntityKind::Page, page, "title", Json("queued"));  // an unsent update to fold into

  struct Case {
    const char* name;
    const char* trigger;
    std::function<CoreResult<void>(Store&, const Uuid&)> write;
  };
  const std::vector<Case> cases = {
      {"creation fails at its outbox entry",
       "CREATE TRIGGER boom BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid&) -> CoreResult<void> {
         auto r = s.create_page(std::nullopt, "new");
         if (!r) return fail(r.error());
         return {};
       }},
      {"creation fails at its document",
       "CREATE TRIGGER boom BEFORE INSERT ON page_docs BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid&) -> CoreResult<void> {
         auto r = s.create_page(std::nullopt, "new");
         if (!r) return fail(r.error());
         return {};
       }},
      {"edit fails at its log entry",
       "CREATE TRIGGER boom BEFORE INSERT ON log BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid& p) -> CoreResult<void> {
         auto r = s.set_page_title(p, "changed");
         if (!r) return fail(r.error());
         return {};
       }},
      {"edit fails while folding into the outbox",
       "CREATE TRIGGER boom BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid& p) -> CoreResult<void> {
         auto r = s.set_page_title(p, "changed");
         if (!r) return fail(r.error());
         return {};
       }},
      {"trash fails at its field",
       "CREATE TRIGGER boom BEFORE INSERT ON fields BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid& p) { return s.trash_page(p); }},
      {"move fails at its row",
       "CREATE TRIGGER boom BEFORE UPDATE ON pages BEGIN SELECT RAISE(ABORT,'boom'); END",
       [](Store& s, const Uuid& p) -> CoreResult<void> {
         auto r = s.move_page(p, std::nullopt);
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger raises inside the store's own write, so the failure comes mid-transaction, after
    // earlier statements have already run.
    exec(c.trigger);
    const std::string before = state();
    auto r = c.write(store(), page);
    ASSERT_FALSE(r);
    // Errors raised by SQLite reach the caller as LocalStorage, and the trigger's message is kept
    // in the text.
    EXPECT_EQ(r.error().kind, CoreErrorKind::LocalStorage);
    EXPECT_NE(r.error().message.find("boom"), std::string::npos);
    EXPECT_EQ(state(), before);
    // The trigger is dropped before the next case, so only one is in place at a time.
    exec("DROP TRIGGER boom");
  }
  // The connection is not left inside a transaction.
  ASSERT_TRUE(store().set_page_title(page, "after"));
  EXPECT_EQ(text("SELECT title FROM pages"), "after");
}

}  // namespace
}  // namespace brantle::testing::edits
