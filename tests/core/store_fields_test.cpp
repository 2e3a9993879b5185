// The field layer: values with clocks and bases, row projection, log,
// history, issues and the page permission check.

#include <gtest/gtest.h>

#include "brantle-core/store/fields.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using store::SqlValue;

// Fixture for calls into the field layer that each need a write transaction of their own.
class StoreFields : public StoreTest {
 protected:
  // Runs `f(conn)` inside a write transaction and expects it to succeed.
  template <typename F>
  auto in_txn(F&& f) {
    // The result is returned as well, so a test can look at a value its callback produced.
    auto r = store::write(store(), std::forward<F>(f));
    EXPECT_TRUE(r) << r.error().text();
    return r;
  }
};

// Traces one field's value and base. set_field_base on a missing row seeds both of them. A local
// write (last argument false) changes only value and hlc. A later base update leaves the local
// value alone. An acknowledged write (true) moves value and base together.
TEST_F(StoreFields, LocalWriteKeepsTheBaseAcknowledgedWriteSetsIt) {
  Uuid id = Uuid::new_v4();
  in_txn([&](store::Connection& c) { return store::set_field_base(c, id, "title", Json("server"), "h1"); });
  auto s = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "title"); });
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->value, Json("server"));  // a new row takes the base as its value
  EXPECT_EQ((*s)->base_hlc, "h1");

  in_txn([&](store::Connection& c) { return store::write_field(c, id, "title", Json("mine"), "h2", false); });
  s = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "title"); });
  EXPECT_EQ((*s)->value, Json("mine"));
  EXPECT_EQ((*s)->hlc, "h2");
  EXPECT_EQ((*s)->base_value, Json("server"));
  EXPECT_EQ((*s)->base_hlc, "h1");

  in_txn([&](store::Connection& c) { return store::set_field_base(c, id, "title", Json("server2"), "h3"); });
  s = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "title"); });
  EXPECT_EQ((*s)->value, Json("mine"));  // only the base moves
  EXPECT_EQ((*s)->base_value, Json("server2"));

  in_txn([&](store::Connection& c) { return store::write_field(c, id, "title", Json("acked"), "h4", true); });
  s = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "title"); });
  EXPECT_EQ((*s)->value, Json("acked"));
  EXPECT_EQ((*s)->base_value, Json("acked"));
  EXPECT_EQ((*s)->base_hlc, "h4");
}

// A first local write leaves base_value and base_hlc NULL, and the JSON is stored without spaces
// and with its keys in sorted order.
TEST_F(StoreFields, NewLocalFieldHasNoBaseAndStoredJsonIsCompact) {
  Uuid id = Uuid::new_v4();
  in_txn([&](store::Connection& c) {
    return store::write_field(c, id, "p:x", Json::parse(R"({"b": 1, "a": [true]})"), "h", false);
  });
  EXPECT_EQ(text("SELECT value FROM fields WHERE entity_id=?1", {id_text(id)}), R"({"a":[true],"b":1})");
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE base_value IS NULL AND base_hlc IS NULL"), 1);
  // An absent field is a successful read that holds an empty optional, not an error.
  auto missing = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "other"); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Stored JSON that does not parse is reported as InvalidData, not as a missing field.
  exec("UPDATE fields SET value='{' WHERE entity_id=?1", {id_text(id)});
  auto bad = store::read(store(), [&](store::Connection& c) { return store::read_field_state(c, id, "p:x"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CoreErrorKind::InvalidData);
}

// apply_field_to_row copies a field value into the matching column of the entity's row. Values of
// the wrong type are not refused: as the checks below show, a non-boolean becomes false and a
// non-string becomes an empty string.
TEST_F(StoreFields, ProjectionOntoRows) {
  Uuid page = add_page("t", Uuid::new_v4(), 4, false, 1);
  auto apply = [&](EntityKind k, const Uuid& id, const char* field, const Json& v) {
    in_txn([&](store::Connection& c) { return store::apply_field_to_row(c, k, id, field, v); });
  };
  apply(EntityKind::Page, page, "icon", Json("*"));
  // add_page seeded updated_at with 1, so a value still at 1 shows the icon change left it alone.
  EXPECT_EQ(count("SELECT updated_at FROM pages"), 1);  // only a title moves updated_at
  apply(EntityKind::Page, page, "title", Json(nullptr));
  EXPECT_EQ(text("SELECT title FROM pages"), "");
  EXPECT_GT(count("SELECT updated_at FROM pages"), 1);
  apply(EntityKind::Page, page, "parent_id", Json(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE parent_id IS NULL"), 1);
  apply(EntityKind::Page, page, "trashed", Json(true));
  EXPECT_EQ(count("SELECT trashed FROM pages"), 1);
  // A number is not taken as true, so trashed goes back to 0.
  apply(EntityKind::Page, page, "trashed", Json(1));
  EXPECT_EQ(count("SELECT trashed FROM pages"), 0);
  // Neither a field name in different case nor permission is projected: title stays empty and
  // permission keeps the 4 it was created with.
  apply(EntityKind::Page, page, "Title", Json("case matters"));
  apply(EntityKind::Page, page, "permission", Json(1));
  EXPECT_EQ(text("SELECT title FROM pages"), "");
  EXPECT_EQ(count("SELECT permission FROM pages"), 4);

  auto [db, dbpage] = add_database("D");
  apply(EntityKind::Database, db, "schema", Json::parse(R"([{"type":"text","id":"a"}])"));
  // The schema column is stored as compact JSON with sorted keys, the same as field values.
  EXPECT_EQ(text("SELECT schema FROM databases"), R"([{"id":"a","type":"text"}])");
  apply(EntityKind::Database, db, "description", Json(5));
  EXPECT_EQ(text("SELECT description FROM databases"), "");

  Uuid comment = Uuid::new_v4();
  exec("INSERT INTO comments(id,page_id,body,created_at) VALUES(?1,?2,'b',1)", {id_text(comment), id_text(page)});
  apply(EntityKind::Comment, comment, "body", Json("new"));
  apply(EntityKind::Comment, comment, "resolved", Json(true));
  // A string is not a boolean, so deleted ends as 0 even though the text is "yes".
  apply(EntityKind::Comment, comment, "deleted", Json("yes"));
  EXPECT_EQ(text("SELECT body FROM comments"), "new");
  EXPECT_EQ(count("SELECT resolved FROM comments"), 1);
  EXPECT_EQ(count("SELECT deleted FROM comments"), 0);

  apply(EntityKind::Record, Uuid::new_v4(), "p:a", Json(1));  // no column: nothing, no error
}

// touch_log keeps one log row per item; touching an item again gives it a newer seq instead of a
// second row. So three touches of two items leave two rows, with the page last.
TEST_F(StoreFields, TouchLogMovesTheItemToTheEnd) {
  Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  in_txn([&](store::Connection& c) -> CoreResult<void> {
    if (auto r = store::touch_log(c, EntityKind::Page, a); !r) return r;
    if (auto r = store::touch_log(c, EntityKind::Comment, b); !r) return r;
    return store::touch_log(c, EntityKind::Page, a);
  });
  EXPECT_EQ(count("SELECT count(*) FROM log"), 2);
  EXPECT_EQ(text("SELECT entity_id FROM log ORDER BY seq DESC LIMIT 1"), id_text(a));
  EXPECT_EQ(text("SELECT kind FROM log WHERE entity_id=?1", {id_text(b)}), "comment");
}

// entity_text joins the title, a newline and the document text. A record borrows the text of its
// page, and an unknown page or comment gives no text.
TEST_F(StoreFields, EntityText) {
  Uuid page = add_page("Title");
  auto txt = [&](EntityKind k, const Uuid& id) {
    auto r = store::read(store(), [&](store::Connection& c) { return store::entity_text(c, k, id); });
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  EXPECT_EQ(txt(EntityKind::Page, page), "Title\n");
  exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'0000','body text')", {id_text(page)});
  EXPECT_EQ(txt(EntityKind::Page, page), "Title\nbody text");
  Uuid record = Uuid::new_v4();
  exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
       {id_text(record), id_text(Uuid::new_v4()), id_text(page)});
  EXPECT_EQ(txt(EntityKind::Record, record), "Title\nbody text");
  EXPECT_EQ(txt(EntityKind::Page, Uuid::new_v4()), std::nullopt);
  EXPECT_EQ(txt(EntityKind::Comment, Uuid::new_v4()), std::nullopt);
}

// has_pending_change matches an outbox row with the same entity and field, and also any creation
// row for the entity, whether or not that row was sent.
TEST_F(StoreFields, PendingChangeIncludesAnUnsentOrSentCreation) {
  Uuid id = Uuid::new_v4();
  auto pending = [&](const char* field) {
    auto r = store::read(store(), [&](store::Connection& c) { return store::has_pending_change(c, id, field); });
    return r && *r;
  };
  EXPECT_FALSE(pending("title"));
  exec("INSERT INTO outbox(id,op,entity_id,field,payload,created_at) VALUES('a','page.update',?1,'icon','{}',1)",
       {id_text(id)});
  EXPECT_TRUE(pending("icon"));
  EXPECT_FALSE(pending("title"));
  // This row has field NULL and sent=1, yet it still makes title count as pending.
  exec("INSERT INTO outbox(id,op,entity_id,field,payload,sent,created_at) VALUES('b','page.create',?1,NULL,'{}',1,1)",
       {id_text(id)});
  EXPECT_TRUE(pending("title"));
}

// A missing page gives NotFound. Otherwise the page's permission must be at least the level asked
// for, and only after that is the trash flag checked. So a read-only trashed page reports ReadOnly
// at level 3 but the trash at level 2.
TEST_F(StoreFields, PermissionCheckOrderAndTexts) {
  Uuid ok = add_page("ok");
  Uuid readonly_trashed = add_page("ro", std::nullopt, 2, true);
  Uuid trashed = add_page("t", std::nullopt, 4, true);
  Uuid missing = Uuid::new_v4();
  struct Case {
    Uuid id;
    std::int64_t level;
    std::optional<CoreErrorKind> kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ok, 3, std::nullopt, ""},
      {ok, 4, std::nullopt, ""},
      {ok, 5, CoreErrorKind::ReadOnly, "this account cannot change page " + id_text(ok)},
      {readonly_trashed, 3, CoreErrorKind::ReadOnly, "this account cannot change page " + id_text(readonly_trashed)},
      {readonly_trashed, 2, CoreErrorKind::InvalidInput, "the page is in the trash"},
      {trashed, 3, CoreErrorKind::InvalidInput, "the page is in the trash"},
      {missing, 3, CoreErrorKind::NotFound, "page " + id_text(missing)},
  };
  for (const auto& c : cases) {
    auto r = store::read(store(), [&](store::Connection& conn) { return store::check_page_writable(conn, c.id, c.level); });
    if (!c.kind) {
      EXPECT_TRUE(r) << c.message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// record_page_id reads the page column of a record row; an unknown record is NotFound, with the
// text "record " followed by its id.
TEST_F(StoreFields, RecordPageId) {
  Uuid record = Uuid::new_v4(), page = Uuid::new_v4();
  exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
       {id_text(record), id_text(Uuid::new_v4()), id_text(page)});
  auto r = store::read(store(), [&](store::Connection& c) { return store::record_page_id(c, record); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, page);
  Uuid other = Uuid::new_v4();
  r = store::read(store(), [&](store::Connection& c) { return store::record_page_id(c, other); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "record " + id_text(other));
}

// insert_history stores the value as JSON text, with source 'local' and a positive time. Each
// insert_issue call gets its own id, so two issues for one change stay separate. A missing local
// copy is stored as NULL.
TEST_F(StoreFields, HistoryAndIssues) {
  Uuid item = Uuid::new_v4(), change = Uuid::new_v4();
  in_txn([&](store::Connection& c) -> CoreResult<void> {
    if (auto r = store::insert_history(c, item, "title", Json("old"), "h", "overwritten"); !r) return r;
    if (auto r = store::insert_issue(c, change, "page.update", item, "Refused", std::string("copy")); !r) return r;
    return store::insert_issue(c, change, "page.update", item, "Again", std::nullopt);
  });
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE value='\"old\"' AND source='local' AND outcome='overwritten' "
                  "AND at>0"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM issues WHERE change_id=?1 AND dismissed=0", {id_text(change)}), 2);
  EXPECT_EQ(count("SELECT count(*) FROM issues WHERE local_copy IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM issues"), 2);
}

}  // namespace
}  // namespace brantle::testing::edits
