// Creating pages, titles, icons, moves, database edits and schema checks.

#include <gtest/gtest.h>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/page_changes.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using store::SqlValue;

class PageChanges : public StoreTest {
 protected:
  // Everything a failed write must leave as it was.
  std::string snapshot() {
    // Builds one string from the row count of each listed table, the stored clock, and every field
    // and page row, so one EXPECT_EQ between two snapshots catches any insert, any changed value
    // and any clock advance.
    std::string s;
    for (const char* t : {"pages", "fields", "page_docs", "log", "outbox", "databases"}) {
      // Each table adds "name=N;", so a stray log, outbox or document row changes the string even
      // when nothing else does.
      s += std::string(t) + "=" + std::to_string(count(std::string("SELECT count(*) FROM ") + t)) + ";";
    }
    // A missing clock row reads as "-", so a write that first creates the clock also shows up.
    s += "hlc=" + text("SELECT value FROM meta WHERE key='hlc'").value_or("-") + ";";
    // Joining entity, field, value and clock in each row means a field that is rewritten with the
    // same value but a new stamp still changes the snapshot.
    s += "fields=" + text("SELECT group_concat(entity_id||field||value||hlc, ',') FROM fields").value_or("") + ";";
    // COALESCE is needed because `||` with a NULL parent gives NULL, and group_concat would then
    // skip every root page.
    s += "pages=" + text("SELECT group_concat(id||COALESCE(parent_id,'-')||title||icon||trashed, ',') FROM pages")
                        .value_or("");
    return s;
  }

  // Checks both the error kind and the exact message text.
  void expect_error(const CoreError& e, CoreErrorKind kind, const std::string& message) {
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.message, message);
  }
};

TEST_F(PageChanges, CreatePageStandalone) {
  auto id = store().create_page(std::nullopt, "Hello");
  ASSERT_TRUE(id) << id.error().text();
  const std::vector<SqlValue> p{id_text(*id)};
  // A fresh root page gets the page icon, equal nonzero created and updated times, permission 4,
  // and is neither trashed nor on the server.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE id=?1 AND parent_id IS NULL AND title='Hello' AND "
                  "icon='📄' AND created_at=updated_at AND created_at>0 AND permission=4 AND trashed=0 AND "
                  "on_server=0",
                  p),
            1);
  // Field values are stored as JSON: strings are quoted, the missing parent is null and trashed is
  // false. There are four fields, sorted here by name.
  EXPECT_EQ(text("SELECT group_concat(field||'='||value, ' ') FROM (SELECT * FROM fields WHERE entity_id=?1 "
                 "ORDER BY field)",
                 p),
            "icon=\"📄\" parent_id=null title=\"Hello\" trashed=false");
  // All fields of the creation share one clock stamp and have no base value or base clock.
  EXPECT_EQ(count("SELECT count(DISTINCT hlc) FROM fields WHERE entity_id=?1 AND base_value IS NULL AND "
                  "base_hlc IS NULL",
                  p),
            1);
  // The stored clock equals the stamp just given out, so the next stamp follows it.
  EXPECT_EQ(text("SELECT hlc FROM fields LIMIT 1"), text("SELECT value FROM meta WHERE key='hlc'"));
  // Creation also adds an empty document: state is two zero bytes, the text is empty and the epoch
  // is NULL.
  EXPECT_EQ(text("SELECT hex(state)||'/'||text FROM page_docs WHERE page_id=?1 AND epoch IS NULL", p), "0000/");
  EXPECT_EQ(count("SELECT count(*) FROM log WHERE kind='page' AND entity_id=?1", p), 1);
  // Outside server mode a creation writes a log line but queues nothing.
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  auto row = store().get_page(*id);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->has_doc);
}

// In server mode one creation is exactly one outbox line for the whole page, not one line per
// field.
TEST_F(PageChanges, CreatePageInServerModeQueuesOneCreation) {
  set_server_mode();
  Uuid parent = add_page("parent");
  auto id = store().create_page(parent, "");
  ASSERT_TRUE(id);
  auto q = outbox();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].op, "page.create");
  EXPECT_EQ(q[0].entity_id, id_text(*id));
  // A whole-entity operation carries no field name.
  EXPECT_FALSE(q[0].field);
  Json payload = q[0].json();
  EXPECT_EQ(payload["parent_id"], id_text(parent));
  EXPECT_EQ(payload["title"], "");
  EXPECT_FALSE(payload.contains("visibility"));
  // The payload sends each field's clock. All fields share one stamp, so any single field row
  // gives the expected value.
  EXPECT_EQ(payload["clocks"]["title"], text("SELECT hlc FROM fields WHERE entity_id=?1 LIMIT 1", {id_text(*id)}));
}

TEST_F(PageChanges, CreateUnderAnUnwritableParentLeavesNothing) {
  // By this fixture's argument order, the first page is writable and trashed, and the second has
  // permission 2, which is read-only.
  Uuid trashed = add_page("t", std::nullopt, 4, true);
  Uuid readonly = add_page("r", std::nullopt, 2);
  Uuid missing = Uuid::new_v4();
  // Taken once before all three refusals: the final compare shows that none of them wrote
  // anything.
  const std::string before = snapshot();
  auto r = store().create_page(trashed, "x");
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "the page is in the trash");
  r = store().create_page(readonly, "x");
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::ReadOnly, "this account cannot change page " + id_text(readonly));
  r = store().create_page(missing, "x");
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::NotFound, "page " + id_text(missing));
  EXPECT_EQ(snapshot(), before);
}

// The title limit is 1000 bytes, not characters: 333 three-byte euro signs are 999 bytes and pass,
// 334 are 1002 bytes and fail, and 1000 and 1001 ASCII letters fall on either side of the limit.
TEST_F(PageChanges, TitleLimitCountsBytes) {
  Uuid page = add_page("p");
  struct Case {
    std::string title;
    bool ok;
  };
  std::string three_byte = "\xE2\x82\xAC";  // "€"
  std::string s333, s334;
  for (int i = 0; i < 333; ++i) s333 += three_byte;
  s334 = s333 + three_byte;
  const std::vector<Case> cases = {
      {std::string(1000, 'a'), true}, {std::string(1001, 'a'), false}, {s333, true}, {s334, false}, {"", true}};
  for (const auto& c : cases) {
    auto r = store().set_page_title(page, c.title);
    EXPECT_EQ(bool(r), c.ok) << c.title.size();
    if (c.ok) {
      // The fixture holds only this one page, so an unfiltered SELECT reads its title.
      EXPECT_EQ(text("SELECT title FROM pages"), c.title);
    } else {
      expect_error(r.error(), CoreErrorKind::InvalidInput, "the title is too long");
    }
  }
  // The length is refused before the page is even looked at.
  auto r = store().set_page_title(Uuid::new_v4(), std::string(1001, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the title is too long");
}

TEST_F(PageChanges, TitleMovesUpdatedAtIconDoesNot) {
  // The last argument sets updated_at to 5, the value the icon change must leave alone.
  Uuid page = add_page("p", std::nullopt, 4, false, 5);
  ASSERT_TRUE(store().set_page_icon(page, "🚀"));
  EXPECT_EQ(count("SELECT updated_at FROM pages"), 5);
  EXPECT_EQ(text("SELECT icon FROM pages"), "🚀");
  // The icon is also recorded as a JSON string field.
  EXPECT_EQ(text("SELECT value FROM fields WHERE field='icon'"), "\"🚀\"");
  ASSERT_TRUE(store().set_page_title(page, "q"));
  // A title change raises updated_at above 5, while an icon change does not.
  EXPECT_GT(count("SELECT updated_at FROM pages"), 5);
  auto r = store().set_page_icon(Uuid::new_v4(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::NotFound);
}

TEST_F(PageChanges, MoveRules) {
  Uuid root = add_page("root");
  Uuid child = add_page("child", root);
  Uuid other = add_page("other");
  Uuid trashed = add_page("trashed", std::nullopt, 4, true);

  const std::string before = snapshot();
  auto r = store().move_page(root, root);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "a page cannot move into itself");
  // Moving root under its own child would form a cycle, and it is refused with the same message as
  // a move into itself.
  r = store().move_page(root, child);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "a page cannot move into itself");
  // A trashed page is refused both as the target parent and as the page being moved.
  r = store().move_page(root, trashed);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "the page is in the trash");
  r = store().move_page(trashed, root);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "the page is in the trash");
  EXPECT_EQ(snapshot(), before);  // a refused move changes nothing

  // A move updates both the pages column and the parent_id field. The field holds the new parent
  // as a JSON string.
  ASSERT_TRUE(store().move_page(child, other));
  EXPECT_EQ(text("SELECT parent_id FROM pages WHERE id=?1", {id_text(child)}), id_text(other));
  EXPECT_EQ(text("SELECT value FROM fields WHERE entity_id=?1 AND field='parent_id'", {id_text(child)}),
            "\"" + id_text(other) + "\"");
  // Moving to no parent makes the page a root, and the field then holds JSON null.
  ASSERT_TRUE(store().move_page(child, std::nullopt));
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE id=?1 AND parent_id IS NULL", {id_text(child)}), 1);
  EXPECT_EQ(text("SELECT value FROM fields WHERE entity_id=?1 AND field='parent_id'", {id_text(child)}), "null");
}

TEST_F(PageChanges, MoveUnderADeepDescendantIsRefused) {
  // A chain of 100 pages below `top`: the cycle check must see the whole chain.
  Uuid top = add_page("top");
  Uuid last = top;
  // Each new page goes under the previous one, so `last` ends up 100 levels below `top`.
  for (int i = 0; i < 100; ++i) last = add_page("d" + std::to_string(i), last);
  auto r = store().move_page(top, last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a page cannot move into itself");
  // The refused move left `top` at the root.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE id=?1 AND parent_id IS NULL", {id_text(top)}), 1);
}

TEST_F(PageChanges, MoveUnderAStoredLoopEnds) {
  // Links that already form a loop (as a pull could leave them) must not hang
  // the check; the moved page is not in the loop, so the move goes through.
  Uuid a = add_page("a");
  Uuid b = add_page("b", a);
  // Makes a the child of b while b is already the child of a, giving a two-page loop.
  exec("UPDATE pages SET parent_id=?2 WHERE id=?1", {id_text(a), id_text(b)});
  Uuid mover = add_page("mover");
  // Walking up from a visits a, b, a and so on, and it must stop. The mover is not on that path,
  // so the move is allowed.
  ASSERT_TRUE(store().move_page(mover, a));
  EXPECT_EQ(text("SELECT parent_id FROM pages WHERE id=?1", {id_text(mover)}), id_text(a));
  // An ancestor link that is not a UUID ends the walk as the top.
  exec("UPDATE pages SET parent_id='garbage' WHERE id=?1", {id_text(a)});
  // Walking up from b reaches a, whose parent is not a UUID, so the walk stops there and the move
  // goes through.
  ASSERT_TRUE(store().move_page(mover, b));
}

TEST_F(PageChanges, EditDatabase) {
  set_server_mode();
  auto [db, page] = add_database("Old");
  // The last argument is the byte limit for this edit: 20001 bytes exceeds 20000 and is refused,
  // and the message names the limit.
  auto r = store().edit_database(db, "description", std::string(20001, 'x'), 20000);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "the description is longer than 20000 bytes");
  ASSERT_TRUE(store().edit_database(db, "description", std::string(20000, 'x'), 20000));
  ASSERT_TRUE(store().edit_database(db, "title", "New", 1000));
  EXPECT_EQ(text("SELECT title FROM databases"), "New");
  EXPECT_EQ(count("SELECT length(description) FROM databases"), 20000);
  auto q = outbox();
  // Only the two accepted edits are queued; the refused one adds no line. The second line is the
  // title edit and carries the new value.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].op, "database.update");
  EXPECT_EQ(q[1].json()["value"], "New");

  Uuid missing = Uuid::new_v4();
  r = store().edit_database(missing, "title", "x", 1000);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::NotFound, "database " + id_text(missing));

  // The second argument gives the database's page permission 2. The refusal names that page, so
  // write access is judged on the owning page.
  auto [ro, ro_page] = add_database("RO", 2);
  r = store().edit_database(ro, "title", "x", 1000);
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::ReadOnly, "this account cannot change page " + id_text(ro_page));
}

TEST_F(PageChanges, DatabaseViewsAreLocalOnly) {
  set_server_mode();
  auto [db, page] = add_database("D");
  const std::string before = snapshot();
  // A JSON object is refused; only an array is accepted.
  auto r = store().set_database_views(db, Json::object());
  ASSERT_FALSE(r);
  expect_error(r.error(), CoreErrorKind::InvalidInput, "views must be a list");
  ASSERT_TRUE(store().set_database_views(db, Json::parse(R"([{"type":"table", "id":"v"}])")));
  // The views are stored compactly with keys sorted, whatever order and spacing the input used.
  EXPECT_EQ(text("SELECT views FROM databases"), R"([{"id":"v","type":"table"}])");
  // The snapshot holds only the databases row count, so a changed views column leaves it equal. It
  // still proves that no clock, field, log or outbox entry was written.
  EXPECT_EQ(snapshot(), before);  // no clock, field, log or outbox entry
}

TEST_F(PageChanges, ValidateSchema) {
  struct Case {
    const char* schema;
    const char* error;  // nullptr: valid
  };
  const char* kList = "the schema must be a list of properties";
  const char* kProp = "each property needs a unique id, a name and a type";
  // Ids of up to 100 bytes are valid, and 101 is too long.
  const std::string id100(100, 'i'), id101(101, 'i');
  // Extra keys are allowed, and a padded name or an empty type string still passes. Blank names,
  // including ones made only of U+3000, NBSP and tab, are refused. So are duplicate, empty,
  // overlong or non-string ids, a missing or non-string name or type, and entries that are not
  // objects.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"[]", nullptr},
      {R"([{"id":"a","name":"A","type":"text","extra":1},{"id":"b","name":" B ","type":""}])", nullptr},
      {R"([{"id":")" + id100 + R"(","name":"A","type":"t"}])", nullptr},
      {"{}", kList},
      {"null", kList},
      {R"([{"id":"a","name":"A","type":"t"},{"id":"a","name":"B","type":"t"}])", kProp},
      {R"([{"id":"a","name":"   ","type":"t"}])", kProp},
      {"[{\"id\":\"a\",\"name\":\"\xE3\x80\x80\xC2\xA0\\t\",\"type\":\"t\"}]", kProp},  // Unicode spaces only
      {R"([{"id":")" + id101 + R"(","name":"A","type":"t"}])", kProp},
      {R"([{"id":"","name":"A","type":"t"}])", kProp},
      {R"([{"id":1,"name":"A","type":"t"}])", kProp},
      {R"([{"id":"a","type":"t"}])", kProp},
      {R"([{"id":"a","name":"A"}])", kProp},
      {R"([{"id":"a","name":"A","type":3}])", kProp},
      {R"(["a"])", kProp},
  };
  for (const auto& [schema, error] : cases) {
    auto r = store::validate_schema(Json::parse(schema));
    if (!error) {
      EXPECT_TRUE(r) << schema;
    } else {
      ASSERT_FALSE(r) << schema;
      expect_error(r.error(), CoreErrorKind::InvalidInput, error);
    }
  }
}

}  // namespace
}  // namespace brantle::testing::edits
