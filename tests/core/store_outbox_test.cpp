/*
 * Tests the outbox, the queue of operations a server-mode store keeps for the server: which
 * operations edits produce, how later edits fold into an unsent line, the exact JSON payload
 * texts, the merging of document updates, the listing of queued rows and the strict base64 used
 * for update bytes. ServerWorkspace creates items the way the API would, so creations are queued
 * before the edits under test. Each case gets a fresh workspace and runs its edits first. It then
 * compares the queue as "op field" strings, and only then inspects payloads.
 */
#include "support/yjs_updates.h"
#include "brantle-core/store/page_docs.h"
// The outbox: operations, payload texts and the folding of later edits.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "brantle-core/common/base64.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_changes.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using store::SqlValue;

// A server-mode workspace with helpers that queue creations as the API would.
class ServerWorkspace : public Workspace {
 public:
  // Server mode is what makes edits queue operations; StandaloneQueuesNothing shows a plain
  // Workspace leaving the outbox empty for the same kinds of calls.
  ServerWorkspace() { set_server_mode(); }

  // Goes through the store, which queues the page.create itself in server mode, so callers need no
  // queue_creation for pages.
  Uuid create_page(std::optional<Uuid> parent = std::nullopt, const std::string& title = "") {
    auto id = store().create_page(parent, title);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // A database with its page, both created locally and queued.
  Uuid create_database() {
    // The database's page comes first, so its page.create always precedes database.create in the
    // queue, as every expected list with a database shows.
    Uuid page = create_page();
    Uuid db = Uuid::new_v4();
    // A raw insert queues nothing, which is why the creation is queued by hand on the next line.
    exec("INSERT INTO databases(id,page_id,title) VALUES(?1,?2,'D')", {id_text(db), id_text(page)});
    queue_creation(EntityKind::Database, db);
    return db;
  }

  // A record whose page is inserted locally and whose "record.create" is queued.
  std::pair<Uuid, Uuid> create_record(const Uuid& db) {
    // The record's page is written with insert_local_page inside one write, so no page.create is
    // queued for it and record.create is the only creation that names it.
    Uuid record = Uuid::new_v4(), page = Uuid::new_v4();
    auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
      // The page needs a clock value for its fields; a tick failure aborts the whole write.
      auto hlc = store().clock().tick(c);
      if (!hlc) return fail(hlc.error());
      if (auto i = store::insert_local_page(c, page, std::nullopt, "rec", "*", *hlc); !i) return i;
      if (auto i = c.execute("UPDATE pages SET record_id=?2,database_id=?3 WHERE id=?1",
                             {id_text(page), id_text(record), id_text(db)});
          !i) {
        return fail(i.error());
      }
      if (auto i = c.execute("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
                             {id_text(record), id_text(db), id_text(page)});
          !i) {
        return fail(i.error());
      }
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
    // Queued in its own write after the rows above are committed, because create_payload reads
    // them back.
    queue_creation(EntityKind::Record, record);
    return {record, page};
  }

  Uuid create_comment(const Uuid& page) {
    Uuid c = Uuid::new_v4();
    exec("INSERT INTO comments(id,page_id,body,created_at) VALUES(?1,?2,'hi',1)", {id_text(c), id_text(page)});
    queue_creation(EntityKind::Comment, c);
    return c;
  }

  // Builds the creation payload from the stored rows, taking the parent from what is stored, and
  // appends it with no field. An empty payload means the store would not create this item on its
  // own; here that counts as an error.
  void queue_creation(EntityKind kind, const Uuid& id) {
    auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
      auto p = store::create_payload(c, kind, id, store::ParentChoice::stored());
      if (!p) return fail(p.error());
      if (!*p) return fail(CoreError::invalid_input("no payload"));
      return store::insert_outbox_op(c, id, std::nullopt, std::move(**p));
    });
    // ASSERT inside a void helper only returns from this helper; the calling case goes on.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Renders each line as its op, plus a space and the field when there is one, e.g. "page.update
  // title" for a field edit and "page.create" for a creation.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& l : outbox()) out.push_back(l.op + (l.field ? " " + *l.field : ""));
    return out;
  }
};

using Ops = std::vector<std::string>;

// One row of the folding table: a name for the trace, the edits to run, the expected ops() strings
// and an optional check of the payloads (nullptr for none).
struct FoldCase {
  const char* name;
  // Builds the queue; returns what `check` needs.
  std::function<void(ServerWorkspace&)> run;
  Ops expected;
  std::function<void(ServerWorkspace&, const std::vector<OutboxLine>&)> check;
};

// Built once on first use and shared by every run of the table test.
const std::vector<FoldCase>& fold_cases() {
  static const std::vector<FoldCase> cases = {
      {"two title edits fold into one update",
       [](ServerWorkspace& w) {
         // add_page gives a page the server already has, so edits produce page.update lines rather
         // than folding into a creation.
         Uuid p = w.add_page("t");
         w.edit(EntityKind::Page, p, "title", Json("first"));
         // The second edit rewrites the first line instead of adding one, so one line holds
         // "second".
         w.edit(EntityKind::Page, p, "title", Json("second"));
       },
       {"page.update title"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         Json p = q[0].json();
         EXPECT_EQ(p["value"], "second");
         EXPECT_EQ(p["id"], q[0].id);
         // The payload's hlc is the clock of the last stored title edit.
         EXPECT_EQ(p["hlc"], w.text("SELECT hlc FROM fields WHERE field='title'"));
         // Seq 1 shows the line was rewritten in place rather than deleted and re-added.
         EXPECT_EQ(q[0].seq, 1);
       }},
      {"title edit folds into the unsent creation",
       [](ServerWorkspace& w) {
         Uuid p = w.create_page(std::nullopt, "old");
         // The edit lands in the still-unsent page.create, changing its title and its title clock.
         w.edit(EntityKind::Page, p, "title", Json("new"));
       },
       {"page.create"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         Json p = q[0].json();
         EXPECT_EQ(p["title"], "new");
         EXPECT_EQ(p["clocks"]["title"], w.text("SELECT hlc FROM fields WHERE field='title'"));
         // Only the edited field's clock moves; the icon keeps the creation's clock.
         EXPECT_NE(p["clocks"]["icon"], p["clocks"]["title"]);  // only the edited clock moves
       }},
      {"trash of an unsent page is its own operation",
       [](ServerWorkspace& w) {
         Uuid p = w.create_page();
         // Trashing is never folded into the creation, so two lines remain.
         w.edit(EntityKind::Page, p, "trashed", Json(true));
       },
       {"page.create", "page.trash trashed"},
       nullptr},
      {"trash then restore leave one restore in the trash's place",
       [](ServerWorkspace& w) {
         Uuid p = w.add_page("t");
         // Trash, then a title edit, then a restore: the restore takes over the trash line at seq
         // 1, and the title edit stays after it.
         w.edit(EntityKind::Page, p, "trashed", Json(true));
         w.edit(EntityKind::Page, p, "title", Json("x"));
         w.edit(EntityKind::Page, p, "trashed", Json(false));
       },
       {"page.restore trashed", "page.update title"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[0].seq, 1);
         // A restore carries no field or value: only its id, op and page id, keys in byte order.
         EXPECT_EQ(q[0].payload, R"({"id":")" + q[0].id + R"(","op":"page.restore","page_id":")" +
                                     q[0].entity_id + R"("})");
       }},
      {"move of an unsent page folds and keeps its visibility",
       [](ServerWorkspace& w) {
         Uuid parent = w.add_page("server parent");
         // The page is created top level and then moved under a page the server knows, so the move
         // can fold into the creation.
         Uuid p = w.create_page();
         w.edit(EntityKind::Page, p, "parent_id", id_json(parent));
       },
       {"page.create"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         Json p = q[0].json();
         EXPECT_EQ(p["parent_id"], w.text("SELECT id FROM pages WHERE title='server parent'"));
         // Visibility set at creation survives the folded move.
         EXPECT_EQ(p["visibility"], "private");
         // Filtered on a non-null value, because both pages may have a stored parent_id row and
         // only the moved one is non-null.
         EXPECT_EQ(p["clocks"]["parent_id"], w.text("SELECT hlc FROM fields WHERE field='parent_id' AND "
                                                    "value<>'null'"));
       }},
      {"title of a record's page is queued beside the unsent record creation",
       [](ServerWorkspace& w) {
         Uuid db = w.create_database();
         auto [record, page] = w.create_record(db);
         // The title belongs to the record's page, not the record, so it is its own page.update;
         // the queued record.create keeps the title "rec" it was built with.
         w.edit(EntityKind::Page, page, "title", Json("renamed"));
       },
       {"page.create", "database.create", "record.create", "page.update title"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) { EXPECT_EQ(q[2].json()["title"], "rec"); }},
      {"property edit folds into the unsent record creation",
       [](ServerWorkspace& w) {
         Uuid db = w.create_database();
         auto [record, page] = w.create_record(db);
         // Record properties are stored as "p:" fields; an unsent record.create folds them in.
         w.edit(EntityKind::Record, record, "p:status", Json("done"));
       },
       {"page.create", "database.create", "record.create"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         Json p = q[2].json();
         // Inside properties the "p:" prefix is dropped, so "p:status" becomes "status".
         EXPECT_EQ(p["properties"], Json::parse(R"({"status":"done"})"));
         EXPECT_EQ(p["clocks"]["p:status"], w.text("SELECT hlc FROM fields WHERE field='p:status'"));
         // The clocks keep the prefixed key and also hold the title clock from creation.
         EXPECT_TRUE(p["clocks"].contains("title"));
       }},
      {"property edit of a sent record is a record.set named by the property id",
       [](ServerWorkspace& w) {
         Uuid db = w.create_database();
         auto [record, page] = w.create_record(db);
         // Marking all lines sent stops any later edit from folding into them.
         w.mark_all_sent();
         w.edit(EntityKind::Record, record, "p:status", Json::parse("[1,2]"));
       },
       {"page.create", "database.create", "record.create", "record.set p:status"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         Json p = q[3].json();
         // The line's field stays "p:status" but the payload names the property id "status".
         EXPECT_EQ(p["field"], "status");
         EXPECT_EQ(p["value"], Json::parse("[1,2]"));
         EXPECT_EQ(p["record_id"], q[3].entity_id);
       }},
      {"database fields fold into the unsent creation, or update once sent",
       [](ServerWorkspace& w) {
         Uuid db = w.create_database();
         // Folds into the unsent database.create; after mark_all_sent the title edit becomes a
         // separate database.update.
         w.edit(EntityKind::Database, db, "description", Json("folded"));
         w.mark_all_sent();
         w.edit(EntityKind::Database, db, "title", Json("T2"));
       },
       {"page.create", "database.create", "database.update title"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[1].json()["description"], "folded");
         Json u = q[2].json();
         EXPECT_EQ(u["database_id"], q[2].entity_id);
         EXPECT_EQ(u["field"], "title");
         EXPECT_EQ(u["value"], "T2");
       }},
      {"comment body folds; resolving and deleting are their own operations",
       [](ServerWorkspace& w) {
         Uuid page = w.add_page("p");
         Uuid c = w.create_comment(page);
         // The body folds into comment.create; resolving becomes a comment.update, and the two
         // "deleted" edits end as one comment.delete line.
         w.edit(EntityKind::Comment, c, "body", Json("edited"));
         w.edit(EntityKind::Comment, c, "resolved", Json(true));
         w.edit(EntityKind::Comment, c, "deleted", Json(false));
         w.edit(EntityKind::Comment, c, "deleted", Json(true));
       },
       {"comment.create", "comment.update resolved", "comment.delete deleted"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[0].json()["body"], "edited");
         EXPECT_EQ(q[1].payload, R"({"comment_id":")" + q[1].entity_id + R"(","id":")" + q[1].id +
                                     R"(","op":"comment.update","resolved":true})");
         // A delete carries only the comment id, the line id and the op.
         EXPECT_EQ(q[2].payload, R"({"comment_id":")" + q[2].entity_id + R"(","id":")" + q[2].id +
                                     R"(","op":"comment.delete"})");
       }},
      {"comment body of a sent comment is a comment.update carrying the body",
       [](ServerWorkspace& w) {
         Uuid page = w.add_page("p");
         Uuid c = w.create_comment(page);
         w.mark_all_sent();
         // Once the creation is sent, a body edit is a comment.update whose payload has a "body"
         // key.
         w.edit(EntityKind::Comment, c, "body", Json("b2"));
       },
       {"comment.create", "comment.update body"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[1].payload, R"({"body":"b2","comment_id":")" + q[1].entity_id + R"(","id":")" + q[1].id +
                                     R"(","op":"comment.update"})");
       }},
      {"an edit after the operation was taken queues a second one",
       [](ServerWorkspace& w) {
         Uuid p = w.add_page("t");
         w.edit(EntityKind::Page, p, "icon", Json("a"));
         w.mark_all_sent();
         // The first line is sent, so "b" goes to a new line while the sent line keeps "a".
         w.edit(EntityKind::Page, p, "icon", Json("b"));
       },
       {"page.update icon", "page.update icon"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[0].json()["value"], "a");
         EXPECT_EQ(q[1].json()["value"], "b");
         EXPECT_EQ(q[0].sent, 1);
         EXPECT_EQ(q[1].sent, 0);
       }},
      {"fields the server is not told about queue nothing",
       [](ServerWorkspace& w) {
         Uuid p = w.add_page("t");
         // Page permission, a record title, a comment author name and database views are not sent
         // to the server. Three of the ids are random, so they are not tied to any stored row.
         w.edit(EntityKind::Page, p, "permission", Json(1));
         w.edit(EntityKind::Record, Uuid::new_v4(), "title", Json("x"));
         w.edit(EntityKind::Comment, Uuid::new_v4(), "author_name", Json("x"));
         w.edit(EntityKind::Database, Uuid::new_v4(), "views", Json::array());
       },
       {},
       nullptr},
      // Parents first: a creation never names a parent created later in the queue.
      {"move under a parent created later is queued after the parent's creation",
       [](ServerWorkspace& w) {
         Uuid child = w.create_page(std::nullopt, "child");
         Uuid parent = w.create_page(std::nullopt, "parent");
         // The child's creation comes before the parent's, so folding the move into it would name
         // a parent the server does not have yet. The move is queued as a separate update after
         // the parent's creation.
         w.edit(EntityKind::Page, child, "parent_id", id_json(parent));
       },
       {"page.create", "page.create", "page.update parent_id"},
       [](ServerWorkspace&, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[0].json()["parent_id"], nullptr);  // the creation keeps its top-level place
         EXPECT_EQ(q[2].json()["value"], q[1].entity_id);
         // The separate move is for the child and points at the parent created at index 1.
         EXPECT_EQ(q[2].entity_id, q[0].entity_id);
       }},
      {"a later move of that page rewrites the separate move, not the creation",
       [](ServerWorkspace& w) {
         Uuid server_parent = w.add_page("on server");
         Uuid child = w.create_page(std::nullopt, "child");
         Uuid parent = w.create_page(std::nullopt, "parent");
         w.edit(EntityKind::Page, child, "parent_id", id_json(parent));
         // The move to a server-known parent rewrites the separate update in place; the creation
         // still says top level.
         w.edit(EntityKind::Page, child, "parent_id", id_json(server_parent));
       },
       {"page.create", "page.create", "page.update parent_id"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[0].json()["parent_id"], nullptr);
         EXPECT_EQ(q[2].json()["value"], w.text("SELECT id FROM pages WHERE title='on server'"));
       }},
      {"an unsent move ahead of the new parent's creation moves behind it",
       [](ServerWorkspace& w) {
         Uuid page = w.add_page("on server");
         Uuid p1 = w.create_page(std::nullopt, "p1");
         // Trace: p1's creation is seq 1 and this move is seq 2; p2's creation then takes seq 3.
         w.edit(EntityKind::Page, page, "parent_id", id_json(p1));
         Uuid p2 = w.create_page(std::nullopt, "p2");
         // Rewriting the seq-2 move to name p2 would leave it ahead of p2's creation at seq 3, so
         // it is moved behind it and gets seq 4.
         w.edit(EntityKind::Page, page, "parent_id", id_json(p2));
       },
       {"page.create", "page.create", "page.update parent_id"},
       [](ServerWorkspace& w, const std::vector<OutboxLine>& q) {
         EXPECT_EQ(q[1].json()["title"], "p2");
         EXPECT_EQ(q[2].json()["value"], w.text("SELECT id FROM pages WHERE title='p2'"));
         EXPECT_EQ(q[2].seq, 4);
       }},
      {"move under a record's page whose record creation is later",
       [](ServerWorkspace& w) {
         Uuid child = w.create_page(std::nullopt, "child");
         Uuid db = w.create_database();
         auto [record, page] = w.create_record(db);
         // The target page is created by record.create, which comes after the child's creation, so
         // the move must wait behind record.create.
         w.edit(EntityKind::Page, child, "parent_id", id_json(page));
       },
       {"page.create", "page.create", "database.create", "record.create", "page.update parent_id"},
       nullptr},
  };
  return cases;
}

// Every case runs in a fresh workspace, so seqs start over each time.
TEST(OutboxFolding, Table) {
  for (const auto& c : fold_cases()) {
    SCOPED_TRACE(c.name);
    ServerWorkspace w;
    c.run(w);
    EXPECT_EQ(w.ops(), c.expected);
    auto q = w.outbox();
    // Every payload's "id" must equal its line id.
    for (const auto& line : q) EXPECT_EQ(line.json()["id"], line.id);
    // The check runs only when the queue has the expected length, so its fixed indexes such as
    // q[3] stay in range even when the ops comparison failed.
    if (c.check && q.size() == c.expected.size()) c.check(w, q);
  }
}

// Every creation, made as the API makes it and then edited in every field
// that folds into it, still has exactly the keys of its operation on the
// wire: a server that checks them refuses anything else.
TEST(OutboxFolding, FoldedCreationsKeepTheirOperationsKeys) {
  using Keys = std::set<std::string>;
  // Collects the top-level keys of an object, for exact comparison against a key set.
  auto keys_of = [](const Json& o) {
    Keys k;
    for (auto it = o.begin(); it != o.end(); ++it) k.insert(it.key());
    return k;
  };
  // One creation kind: edits that must all fold, the exact payload keys, the exact clock keys if
  // the op has clocks, and values that must show the edits.
  struct Case {
    const char* name;
    // Creates the item through the store, edits it; answers its id.
    std::function<Uuid(ServerWorkspace&)> run;
    Keys keys;
    std::optional<Keys> clocks;  // none: the operation has no "clocks"
    Json values;                 // members the folded edits must have set
  };
  // A single text property "status", used by both the database and record cases.
  const Json schema = Json::parse(R"([{"id":"status","name":"Status","type":"text"}])");
  const std::vector<Case> cases{
      {"page.create, top level",
       [](ServerWorkspace& w) {
         // A top-level creation carries "visibility", unlike one created under a parent.
         Uuid p = w.create_page(std::nullopt, "old");
         w.edit(EntityKind::Page, p, "title", Json("T"));
         w.edit(EntityKind::Page, p, "icon", Json("I"));
         return p;
       },
       {"clocks", "icon", "id", "op", "page_id", "parent_id", "title", "visibility"},
       Keys{"icon", "parent_id", "title"},
       {{"title", "T"}, {"icon", "I"}, {"parent_id", nullptr}, {"visibility", "private"}}},
      {"page.create, moved under a page the server knows",
       [](ServerWorkspace& w) {
         Uuid parent = w.add_page("server parent");
         Uuid p = w.create_page(parent, "old");
         w.edit(EntityKind::Page, p, "title", Json("T"));
         w.edit(EntityKind::Page, p, "icon", Json("I"));
         // The creation was made with a parent, so it has no "visibility" key. Moving to top level
         // and back folds into parent_id without adding one.
         w.edit(EntityKind::Page, p, "parent_id", Json(nullptr));
         w.edit(EntityKind::Page, p, "parent_id", id_json(parent));
         return p;
       },
       {"clocks", "icon", "id", "op", "page_id", "parent_id", "title"},
       Keys{"icon", "parent_id", "title"},
       {{"title", "T"}, {"icon", "I"}}},
      {"database.create",
       [schema](ServerWorkspace& w) {
         // The store's own create_database queues database.create in server mode, so only one line
         // must exist for the id.
         auto db = w.store().create_database("D", schema, std::nullopt, std::nullopt);
         EXPECT_TRUE(db) << db.error().text();
         w.edit(EntityKind::Database, *db, "title", Json("T"));
         w.edit(EntityKind::Database, *db, "description", Json("about"));
         w.edit(EntityKind::Database, *db, "schema", Json::parse(R"([{"id":"n","name":"N","type":"number"}])"));
         return *db;
       },
       {"clocks", "database_id", "description", "id", "op", "page_id", "schema", "title"},
       Keys{"description", "schema", "title"},
       {{"title", "T"}, {"description", "about"}, {"schema", Json::parse(R"([{"id":"n","name":"N","type":"number"}])")}}},
      {"record.create",
       [schema](ServerWorkspace& w) {
         auto db = w.store().create_database("D", schema, std::nullopt, std::nullopt);
         EXPECT_TRUE(db) << db.error().text();
         auto rec = w.store().create_record(*db, "R", Json{{"status", "open"}});
         EXPECT_TRUE(rec) << rec.error().text();
         w.edit(EntityKind::Record, *rec, "p:status", Json("done"));
         // "p:extra" is not in the schema, yet it is folded into properties as "extra" with its
         // clock.
         w.edit(EntityKind::Record, *rec, "p:extra", Json(3));
         return *rec;
       },
       {"clocks", "database_id", "id", "op", "page_id", "properties", "record_id", "title"},
       Keys{"p:extra", "p:status", "title"},
       {{"title", "R"}, {"properties", {{"status", "done"}, {"extra", 3}}}}},
      {"comment.create",
       [](ServerWorkspace& w) {
         Uuid page = w.create_page(std::nullopt, "p");
         auto c = w.store().create_comment(page, std::nullopt, "first");
         EXPECT_TRUE(c) << c.error().text();
         w.edit(EntityKind::Comment, *c, "body", Json("second"));
         // Two body edits fold into one comment.create holding the last body. This creation has no
         // clocks.
         w.edit(EntityKind::Comment, *c, "body", Json("third"));
         return *c;
       },
       {"body", "comment_id", "id", "op", "page_id", "parent_id"},
       std::nullopt,
       {{"body", "third"}, {"parent_id", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerWorkspace w;
    const Uuid id = c.run(w);
    std::vector<OutboxLine> mine;
    // Filters by entity id, so lines for other items (such as the database page) are ignored.
    for (const auto& line : w.outbox()) {
      if (line.entity_id == id_text(id)) mine.push_back(line);
    }
    // Exactly one line for the item shows every edit folded into the creation.
    ASSERT_EQ(mine.size(), 1u) << "every edit folds into the creation";
    EXPECT_EQ(mine[0].field, std::nullopt);
    const Json p = mine[0].json();
    EXPECT_EQ(keys_of(p), c.keys) << p.dump();
    if (c.clocks) {
      ASSERT_TRUE(p.contains("clocks") && p["clocks"].is_object()) << p.dump();
      EXPECT_EQ(keys_of(p["clocks"]), *c.clocks);
      // Each folded field carries the clock of its last edit.
      for (auto it = p["clocks"].begin(); it != p["clocks"].end(); ++it) {
        // A record's title lives on its page, so its clock is read from the page id in the
        // payload. Every other clock belongs to the item itself.
        const std::string owner = it.key() == "title" && p["op"] == "record.create" ? p.value("page_id", "")
                                                                                     : id_text(id);
        EXPECT_EQ(*it, w.text("SELECT hlc FROM fields WHERE entity_id=?1 AND field=?2", {owner, it.key()}))
            << it.key();
      }
    }
    for (auto it = c.values.begin(); it != c.values.end(); ++it) EXPECT_EQ(p[it.key()], *it) << it.key();
  }
}

TEST(OutboxFolding, RewriteKeepsIdSeqAndCreatedAt) {
  ServerWorkspace w;
  Uuid p = w.add_page("t");
  w.edit(EntityKind::Page, p, "title", Json("a"));
  // A created_at no insert would give makes any reset by the rewrite visible.
  w.exec("UPDATE outbox SET created_at=7");
  auto before = w.outbox();
  w.edit(EntityKind::Page, p, "title", Json("b"));
  auto after = w.outbox();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].seq, before[0].seq);
  EXPECT_EQ(after[0].created_at, 7);
  // The rewrite changes only the payload; id, seq and created_at stay the same.
  EXPECT_NE(after[0].payload, before[0].payload);
}

TEST(OutboxFolding, StandaloneQueuesNothing) {
  // A plain workspace: no server mode.
  Workspace w;
  Uuid p = w.add_page("t");
  w.edit(EntityKind::Page, p, "title", Json("x"));
  w.edit(EntityKind::Page, p, "trashed", Json(true));
  auto created = w.store().create_page(std::nullopt, "new");
  ASSERT_TRUE(created);
  std::vector<std::uint8_t> update{1, 2, 3};
  // Even a document update queues nothing outside server mode.
  auto doc = store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, p, update); });
  ASSERT_TRUE(doc);
  EXPECT_EQ(w.count("SELECT count(*) FROM outbox"), 0);
}

// Payloads are compact JSON with keys in byte order, e.g. field, hlc, id, op, page_id, value for a
// page.update.
TEST(OutboxPayloads, KeysInByteOrderCompact) {
  ServerWorkspace w;
  Uuid p = w.add_page("t");
  w.edit(EntityKind::Page, p, "title", Json("T"));
  auto q = w.outbox();
  ASSERT_EQ(q.size(), 1u);
  std::string hlc = *w.text("SELECT hlc FROM fields");
  EXPECT_EQ(q[0].payload, R"({"field":"title","hlc":")" + hlc + R"(","id":")" + q[0].id +
                              R"(","op":"page.update","page_id":")" + id_text(p) + R"(","value":"T"})");

  // Created under p, so the payload has a parent_id string and no visibility.
  Uuid created = w.create_page(p, "child");
  q = w.outbox();
  ASSERT_EQ(q.size(), 2u);
  // One tick creates the page, so the icon, parent_id and title clocks all equal the title's
  // clock.
  std::string c = *w.text("SELECT hlc FROM fields WHERE entity_id=?1 AND field='title'", {id_text(created)});
  EXPECT_EQ(q[1].payload, R"({"clocks":{"icon":")" + c + R"(","parent_id":")" + c + R"(","title":")" + c +
                              R"("},"icon":"📄","id":")" + q[1].id + R"(","op":"page.create","page_id":")" +
                              id_text(created) + R"(","parent_id":")" + id_text(p) + R"(","title":"child"})");
  EXPECT_EQ(q[1].field, std::nullopt);
}

// Shows that insert_outbox_op works without server mode, and that it replaces any "id" in the
// payload with a fresh UUID.
TEST(OutboxPayloads, InsertGivesAFreshIdAndTakesTheOpFromThePayload) {
  Workspace w;
  Uuid item = Uuid::new_v4();
  auto r = store::write(w.store(), [&](store::Connection& c) -> CoreResult<void> {
    // The op column is copied from the payload's "op"; the given field "x" is stored beside it.
    if (auto i = store::insert_outbox_op(c, item, "x", Json{{"id", "old"}, {"op", "page.update"}}); !i) return i;
    return store::insert_outbox_op(c, item, std::nullopt, Json{{"op", 5}});
  });
  ASSERT_TRUE(r) << r.error().text();
  auto q = w.outbox();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0].id, "old");
  EXPECT_TRUE(Uuid::parse(q[0].id));
  EXPECT_EQ(q[0].payload, R"({"id":")" + q[0].id + R"(","op":"page.update"})");
  EXPECT_EQ(q[0].field, "x");
  EXPECT_EQ(q[0].sent, 0);
  // New lines start unsent with a positive created_at.
  EXPECT_GT(q[0].created_at, 0);
  // A non-text "op" leaves the op column empty rather than failing.
  EXPECT_EQ(q[1].op, "");  // an "op" that is not a text
  EXPECT_EQ(q[1].field, std::nullopt);
}

TEST(OutboxPayloads, CreatePayloadOfExistingItems) {
  ServerWorkspace w;
  Uuid parent = w.add_page("parent");
  Uuid page = w.add_page("no fields", parent);
  // Builds a payload in a read transaction; an empty optional means no creation payload, and the
  // read must not fail either way.
  auto payload = [&](EntityKind k, const Uuid& id, store::ParentChoice choice) {
    auto r = store::read(w.store(), [&](store::Connection& c) { return store::create_payload(c, k, id, choice); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  };
  // No fields stored: title "", icon "📄" and empty clocks.
  auto p = payload(EntityKind::Page, page, store::ParentChoice::stored());
  ASSERT_TRUE(p);
  EXPECT_EQ(json_dump(*p), R"({"clocks":{"icon":"","parent_id":"","title":""},"icon":"📄","op":"page.create",)"
                           R"("page_id":")" + id_text(page) + R"(","parent_id":null,"title":"","visibility":"private"})");
  // An explicit parent choice sets parent_id and drops "visibility".
  p = payload(EntityKind::Page, page, store::ParentChoice::of(parent));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["parent_id"], id_text(parent));
  EXPECT_FALSE(p->contains("visibility"));

  // Once a parent_id field is stored, the stored choice uses it and its clock is no longer empty.
  w.edit(EntityKind::Page, page, "parent_id", id_json(parent));
  p = payload(EntityKind::Page, page, store::ParentChoice::stored());
  EXPECT_EQ((*p)["parent_id"], id_text(parent));
  EXPECT_NE((*p)["clocks"]["parent_id"], "");

  // Not created on their own, or missing.
  Uuid record_page = w.add_page("rec");
  // A page that belongs to a record is created through its record, so it gets no page.create
  // payload.
  w.exec("UPDATE pages SET record_id=?2 WHERE id=?1", {id_text(record_page), id_text(Uuid::new_v4())});
  EXPECT_FALSE(payload(EntityKind::Page, record_page, store::ParentChoice::stored()));
  // Unknown ids of every kind give no payload without failing.
  EXPECT_FALSE(payload(EntityKind::Page, Uuid::new_v4(), store::ParentChoice::none()));
  EXPECT_FALSE(payload(EntityKind::Database, Uuid::new_v4(), store::ParentChoice::none()));
  EXPECT_FALSE(payload(EntityKind::Record, Uuid::new_v4(), store::ParentChoice::none()));
  Uuid comment = Uuid::new_v4();
  w.exec("INSERT INTO comments(id,page_id,parent_id,body,deleted,created_at) VALUES(?1,?2,'x','b',1,1)",
         {id_text(comment), id_text(page)});
  // A deleted comment gives no creation payload.
  EXPECT_FALSE(payload(EntityKind::Comment, comment, store::ParentChoice::none()));
  w.exec("UPDATE comments SET deleted=0");
  // After undeleting, the body comes from the stored field ("body") rather than the row's 'b', and
  // parent_id from the row.
  w.edit(EntityKind::Comment, comment, "body", Json("body"));
  auto cp = payload(EntityKind::Comment, comment, store::ParentChoice::none());
  ASSERT_TRUE(cp);
  EXPECT_EQ(json_dump(*cp), R"({"body":"body","comment_id":")" + id_text(comment) +
                                R"(","op":"comment.create","page_id":")" + id_text(page) +
                                R"(","parent_id":"x"})");
}

TEST(OutboxPayloads, RecordCreatePayloadFailsOnABadPropertyValue) {
  ServerWorkspace w;
  Uuid db = w.create_database();
  auto [record, page] = w.create_record(db);
  // A property field whose stored value text is 'nope' makes building the record.create fail with
  // InvalidData instead of skipping it.
  w.exec("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:z','nope','h')", {id_text(record)});
  auto r = store::read(w.store(),
      [&](store::Connection& c) { return store::create_payload(c, EntityKind::Record, record, {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidData);
}

TEST(OutboxDocuments, FirstUpdateQueuesAnOperationWithTheEpoch) {
  ServerWorkspace w;
  Uuid page = w.create_page();
  // The epoch is read from the page's stored document; the outbox is cleared so the update is the
  // only line.
  w.exec("UPDATE page_docs SET epoch='ep1'");
  w.exec("DELETE FROM outbox");
  std::vector<std::uint8_t> update{1, 2, 3, 250};
  auto r = store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, page, update); });
  ASSERT_TRUE(r) << r.error().text();
  auto q = w.outbox();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].op, "page.document");
  EXPECT_EQ(q[0].field, "doc");
  // The update bytes are base64 encoded in the payload, and the line's field is "doc".
  EXPECT_EQ(q[0].payload, R"({"epoch":"ep1","id":")" + q[0].id + R"(","op":"page.document","page_id":")" +
                              id_text(page) + R"(","update":"AQID+g=="})");

  // Without a stored document the epoch is null.
  Uuid other = w.add_page("no doc");
  r = store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, other, update); });
  ASSERT_TRUE(r);
  // A page with no stored document gives a null epoch rather than an error.
  EXPECT_EQ(w.outbox()[1].json()["epoch"], nullptr);
}

TEST(OutboxDocuments, ACorruptQueuedUpdateFailsAndRollsBack) {
  ServerWorkspace w;
  Uuid page = w.add_page("p");
  // A queued document line whose update text is not valid base64.
  w.exec("INSERT INTO outbox(id,op,entity_id,field,payload,created_at) VALUES('q','page.document',?1,'doc',?2,1)",
         {id_text(page), std::string(R"({"update":"not base64!"})")});
  std::vector<std::uint8_t> update{0, 0};
  auto r = store::write(w.store(), [&](store::Connection& c) -> CoreResult<void> {
    if (auto e = c.execute("UPDATE pages SET title='saved doc'"); !e) return fail(e.error());
    // The new update must be combined with the queued one, so decoding it fails inside the
    // caller's write.
    return store::queue_doc_update(c, page, update);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::PageDocument);
  EXPECT_EQ(r.error().message, "corrupt queued update");
  // The whole write rolls back, including the caller's title change, and the corrupt line is left
  // as it was.
  EXPECT_EQ(w.text("SELECT title FROM pages"), "p");  // the caller's save rolled back with it
  EXPECT_EQ(w.text("SELECT payload FROM outbox"), R"({"update":"not base64!"})");
}

TEST(OutboxDocuments, AnUpdateThatCannotBeCombinedLeavesTheQueueAlone) {
  ServerWorkspace w;
  Uuid page = w.add_page("p");
  std::vector<std::uint8_t> first{0, 0};
  // The first update queues a document line that later updates are combined with.
  ASSERT_TRUE(store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, page, first); }));
  auto before = w.outbox();
  std::vector<std::uint8_t> garbage{0xFF, 0xFF, 0xFF};
  auto r = store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, page, garbage); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::PageDocument);
  // Matched on a message prefix with rfind at position 0, since the rest of the message may vary.
  EXPECT_EQ(r.error().message.rfind("unable to combine updates", 0), 0u) << r.error().message;
  auto after = w.outbox();
  ASSERT_EQ(after.size(), 1u);
  // The failed combine leaves the earlier line's payload untouched.
  EXPECT_EQ(after[0].payload, before[0].payload);
}

TEST(OutboxDocuments, TwoYjsUpdatesFoldIntoOneMergedUpdate) {
  ServerWorkspace w;
  Uuid page = w.add_page("p");
  // Two editors (two client ids) each add paragraphs.
  auto a = testing::paragraphs_update(11, {"from a"});
  auto b = testing::paragraphs_update(22, {"from b", "more b"});
  ASSERT_TRUE(store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, page, a); }));
  ASSERT_TRUE(store::write(w.store(), [&](store::Connection& c) { return store::queue_doc_update(c, page, b); }));
  auto q = w.outbox();
  // The second update folds into the first line instead of adding a second one.
  ASSERT_EQ(q.size(), 1u);
  auto payload = Json::parse(q[0].payload);
  auto bytes = base64_decode(payload["update"].get<std::string>());
  ASSERT_TRUE(bytes);
  // The merged bytes are decoded back to plain text to prove both editors' paragraphs survived.
  auto text = doc_plain_text(*bytes);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find("from a"), std::string::npos) << *text;
  EXPECT_NE(text->find("from b\nmore b"), std::string::npos) << *text;
}

TEST(OutboxListing, RowsNameTheItemsPage) {
  ServerWorkspace w;
  Uuid page = w.create_page(std::nullopt, "Home");
  Uuid db = w.create_database();
  auto [record, record_page] = w.create_record(db);
  Uuid comment = w.create_comment(page);
  Uuid orphan = Uuid::new_v4();
  // A comment id with no stored row still queues a comment.update, but no page can be found for
  // it.
  w.edit(EntityKind::Comment, orphan, "resolved", Json(true));  // no row: no page
  w.edit(EntityKind::Page, record_page, "title", Json("Task"));

  // Trace of the 7 rows: page.create (Home), the database's page.create, database.create,
  // record.create, comment.create, the orphan's comment.update and the page.update of the record's
  // title.
  auto rows = w.store().list_outbox(200);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 7u);
  EXPECT_EQ((*rows)[0].op, "page.create");
  EXPECT_EQ((*rows)[0].page_id, page);
  EXPECT_EQ((*rows)[0].title, "Home");
  EXPECT_EQ((*rows)[2].op, "database.create");
  EXPECT_EQ((*rows)[2].page_id, w.store().get_database(db).value()->page_id);
  EXPECT_EQ((*rows)[3].entity_id, record);
  EXPECT_EQ((*rows)[3].page_id, record_page);
  // The row shows the page's current title "Task", not the "rec" stored in the record.create
  // payload.
  EXPECT_EQ((*rows)[3].title, "Task");
  EXPECT_EQ((*rows)[4].entity_id, comment);
  EXPECT_EQ((*rows)[4].page_id, page);
  EXPECT_EQ((*rows)[5].entity_id, orphan);
  // The orphan's row has neither a page nor a title.
  EXPECT_FALSE((*rows)[5].page_id);
  EXPECT_FALSE((*rows)[5].title);

  // The limit caps the rows returned, while outbox_count still counts all 7.
  auto two = w.store().list_outbox(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  auto n = w.store().outbox_count();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7);

  // An entity id that is not a UUID makes the whole listing fail rather than skip the row.
  w.exec("UPDATE outbox SET entity_id='bad' WHERE seq=1");
  rows = w.store().list_outbox(200);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "invalid ID bad");
}

TEST(OutboxBase64, RoundTripAndStrictDecoding) {
  // Lengths 0 to 6 cover every remainder mod 3, so each padding form is encoded and decoded.
  for (std::size_t n = 0; n < 7; ++n) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  // Each text breaks the strict rules: wrong padding length, leftover bits in the last character,
  // whitespace, '=' in the middle, data after the padding or a non-standard alphabet.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v Yg==", "Zm=vYg==", "Z===", "Zm9vYg==Zm9v", "Zm-_"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // An empty text decodes successfully.
  EXPECT_TRUE(base64_decode(""));
}

}  // namespace
}  // namespace brantle::testing::edits
