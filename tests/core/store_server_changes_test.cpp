/*
 * Tests how a store in server mode takes in changes from the server: remote field values merged
 * against local values and queued operations, remote deletions and sweeps that raise issues when
 * local work would be lost, local purges, the issue list, and a few row readers. The fixture opens
 * a fresh workspace file in a temporary directory and helpers create server-known pages, apply one
 * remote field, or read a field's state, each inside its own read or write. Tests act through the
 * store's methods and then check the tables directly with count queries.
 */
#include <gtest/gtest.h>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/server_changes.h"
#include "brantle-core/store/sync_rows.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using testing::TempDir;

// Two distinct clocks, so a case can give an incoming value either the same clock as the stored
// field or a different one; the tests always use kServerHlc as the incoming clock.
const std::string kServerHlc = "1800000000000.00000.0000000000000000000000000000abcd";
const std::string kLocalHlc = "1700000000000.00002.0000000000000000000000000000beef";

class ServerChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test runs with the meta key mode set to server before any row is written.
    store_ = *open_store(dir_ / "workspace.db");
    ASSERT_TRUE(store::write(*store_, [](Connection& c) { return store::set_meta(c, "mode", "server"); }));
  }

  // Reads the single integer a query yields; every caller passes a count(*) query, which always
  // returns exactly one row.
  std::int64_t count(const std::string& sql, std::vector<store::SqlValue> params = {}) {
    return store::read(*store_, [&](Connection& c) {
      return std::get<std::int64_t>(**c.query_value(sql, params));
    });
  }

  // A page known to the server with a title field acknowledged at kLocalHlc.
  Uuid server_page(const std::string& title, std::int64_t seen = 1) {
    // The row is inserted with on_server=1 and the given seen value (the sweep tests pass 4 and
    // 5), then its title field is written as acknowledged, so the field's base equals its value at
    // kLocalHlc.
    Uuid id = Uuid::new_v4();
    auto r = store::write(*store_, [&](Connection& c) -> CoreResult<void> {
      if (auto e = c.execute("INSERT INTO pages(id,title,on_server,seen,created_at,updated_at) VALUES(?1,?2,1,?3,1,1)",
                             {id_text(id), title, seen});
          !e) {
        return fail(e.error());
      }
      return store::write_field(c, id, "title", Json(title), kLocalHlc, true);
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return id;
  }

  // Applies one remote field value in its own write transaction, so a failure rolls back only this
  // change.
  CoreResult<void> apply(EntityKind kind, const Uuid& id, const std::string& field, const Json& v,
                         const std::string& hlc) {
    return store::write(*store_,
        [&](Connection& c) { return store::apply_remote_field(c, kind, id, field, v, hlc); });
  }

  FieldState field(const Uuid& id, const std::string& f) {
    return **store::read(*store_, [&](Connection& c) { return store::read_field_state(c, id, f); });
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// The local rename queues one outbox operation; marking it sent shows that a sent but
// unacknowledged operation still keeps the server value out of the visible title.
TEST_F(ServerChanges, PendingLocalChangeMovesOnlyTheBase) {
  Uuid page = server_page("Old");
  ASSERT_TRUE(store_->set_page_title(page, "Local"));
  ASSERT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1", {id_text(page)}), 1);
  // Sent or not, the operation still protects the local value.
  ASSERT_TRUE(store::write(*store_, [](Connection& c) { return c.execute("UPDATE outbox SET sent=1"); }));
  ASSERT_TRUE(apply(EntityKind::Page, page, "title", Json("Server"), kServerHlc));
  FieldState f = field(page, "title");
  EXPECT_EQ(f.value, Json("Local"));
  EXPECT_EQ(f.base_value, Json("Server"));
  EXPECT_EQ(f.base_hlc, kServerHlc);
  EXPECT_EQ(store_->get_page(page)->value().title, "Local");
}

// A locally created page has a pending creation, so the remote icon only moves the field's base
// and the page keeps the icon it was created with.
TEST_F(ServerChanges, PendingCreationMovesOnlyTheBase) {
  auto page = store_->create_page(std::nullopt, "Mine");
  ASSERT_TRUE(page);
  ASSERT_TRUE(apply(EntityKind::Page, *page, "icon", Json("X"), kServerHlc));
  FieldState f = field(*page, "icon");
  EXPECT_NE(f.value, Json("X"));
  EXPECT_EQ(f.base_value, Json("X"));
  EXPECT_EQ(store_->get_page(*page)->value().icon, "\xF0\x9F\x93\x84");
}

// Each case stores a title field (or none), applies an incoming value, and checks that the field
// always ends at the incoming value, clock and base, with history rows only where a different
// value was replaced.
TEST_F(ServerChanges, MergeCases) {
  struct Case {
    const char* name;
    Json stored;         // null: no field row
    // Passed as the acknowledged flag to write_field.
    bool stored_acked;   // base set to the stored value
    std::string stored_hlc;
    Json incoming;
    std::string incoming_hlc;
    // Expected rows in history for this entity after the apply.
    int history_rows;
  } cases[] = {
      {"same value and clock: no write", Json("T"), true, kServerHlc, Json("T"), kServerHlc, 0},
      {"same value, new clock: no history", Json("T"), true, kLocalHlc, Json("T"), kServerHlc, 0},
      {"same value and clock, no base yet", Json("T"), false, kServerHlc, Json("T"), kServerHlc, 0},
      {"different value: overwritten", Json("Mine"), true, kLocalHlc, Json("Theirs"), kServerHlc, 1},
      {"integer vs float differ", Json(1), true, kLocalHlc, Json(1.0), kServerHlc, 1},
      {"no row: created", Json(), false, "", Json("New"), kServerHlc, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid id = Uuid::new_v4();
    ASSERT_TRUE(store::write(*store_, [&](Connection& conn) -> CoreResult<void> {
      std::string title = c.stored.is_string() ? c.stored.get<std::string>() : "";
      if (auto e = conn.execute("INSERT INTO pages(id,title,on_server,created_at,updated_at) VALUES(?1,?2,1,1,1)",
                                {id_text(id), title});
          !e) {
        return fail(e.error());
      }
      if (c.stored.is_null()) return {};
      return store::write_field(conn, id, "title", c.stored, c.stored_hlc, c.stored_acked);
    }));
    // Example: the first case stores "T" acknowledged at kServerHlc and receives "T" at
    // kServerHlc, so no write is allowed; the second differs in clock and the third has no base
    // yet, so both must write.
    bool expect_no_write = c.stored_acked && c.stored_hlc == c.incoming_hlc && json_same(c.stored, c.incoming);
    if (expect_no_write) {
      // Any write to fields would trip this trigger.
      ASSERT_TRUE(store::write(*store_, [](Connection& conn) {
        // The trigger catches UPDATE only and is dropped right after the apply, so the checks and
        // later cases can write to fields again.
        return conn.exec_batch(
            "CREATE TRIGGER no_field_write BEFORE UPDATE ON fields BEGIN SELECT RAISE(ABORT, 'written'); END;");
      }));
    }
    auto r = apply(EntityKind::Page, id, "title", c.incoming, c.incoming_hlc);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (expect_no_write) {
      ASSERT_TRUE(store::write(*store_, [](Connection& conn) { return conn.exec_batch("DROP TRIGGER no_field_write"); }));
    }
    FieldState f = field(id, "title");
    EXPECT_TRUE(json_same(f.value, c.incoming));
    EXPECT_EQ(f.hlc, c.incoming_hlc);
    EXPECT_TRUE(f.base_value && json_same(*f.base_value, c.incoming));
    EXPECT_EQ(f.base_hlc, c.incoming_hlc);
    // The integer case shows the comparison is by JSON type: Json(1) and Json(1.0) are not
    // json_same, so the stored 1 is recorded as overwritten.
    EXPECT_EQ(count("SELECT count(*) FROM history WHERE entity_id=?1", {id_text(id)}), c.history_rows);
    if (c.history_rows) {
      // The one history row holds the replaced local value and its clock, marked local and
      // overwritten.
      store::read(*store_, [&](Connection& conn) {
        auto st = conn.prepare("SELECT value,hlc,source,outcome FROM history WHERE entity_id=?1");
        EXPECT_TRUE(st->bind(1, id_text(id)));
        EXPECT_TRUE(*st->step());
        EXPECT_EQ(st->column_text(0), json_dump(c.stored));
        EXPECT_EQ(st->column_text(1), c.stored_hlc);
        EXPECT_EQ(st->column_text(2), "local");
        EXPECT_EQ(st->column_text(3), "overwritten");
        return 0;
      });
    }
    // Only string values can be compared with the page's title column, which must follow the
    // applied field.
    if (c.incoming.is_string()) {
      EXPECT_EQ(store_->get_page(id)->value().title, c.incoming.get<std::string>());
    }
  }
}

// Two queued operations (title and icon) on one page with a document must give a single issue, not
// one per operation.
TEST_F(ServerChanges, RemoteDeletionWithQueuedOperationsRaisesOneIssue) {
  Uuid page = server_page("Plan");
  ASSERT_TRUE(store::write(*store_, [&](Connection& c) {
    return c.execute("INSERT INTO page_docs(page_id,state,text) VALUES(?1,X'0000','body text')", {id_text(page)});
  }));
  ASSERT_TRUE(store_->set_page_title(page, "Plan B"));
  ASSERT_TRUE(store_->set_page_icon(page, "X"));
  ASSERT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1", {id_text(page)}), 2);

  ASSERT_TRUE(store::write(*store_, [&](Connection& c) {
    return store::remove_entity(c, EntityKind::Page, page, kReasonDeletedOnServer);
  }));
  auto issues = store_->list_issues();
  ASSERT_TRUE(issues);
  ASSERT_EQ(issues->size(), 1u);
  const IssueRow& i = issues->front();
  EXPECT_EQ(i.reason, "This item was deleted on the server");
  EXPECT_EQ(i.entity_id, page);
  // The saved local copy joins the local title and the document text with a newline.
  EXPECT_EQ(i.local_copy, std::optional<std::string>("Plan B\nbody text"));
  EXPECT_TRUE(i.op == "page.update");
  // The removal clears every row of the page: queued operations, the page, its fields and its
  // document.
  for (const char* sql : {"SELECT count(*) FROM outbox WHERE entity_id=?1", "SELECT count(*) FROM pages WHERE id=?1",
                          "SELECT count(*) FROM fields WHERE entity_id=?1",
                          "SELECT count(*) FROM page_docs WHERE page_id=?1"}) {
    EXPECT_EQ(count(sql, {id_text(page)}), 0) << sql;
  }

  // A page with no queued operations is removed without raising an issue, so the count stays at
  // one.
  Uuid quiet = server_page("Quiet");
  ASSERT_TRUE(store::write(*store_, [&](Connection& c) {
    return store::remove_entity(c, EntityKind::Page, quiet, kReasonDeletedOnServer);
  }));
  EXPECT_EQ(store_->list_issues()->size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE id=?1", {id_text(quiet)}), 0);
}

TEST_F(ServerChanges, PurgeRemovesWithoutIssue) {
  auto page = store_->create_page(std::nullopt, "Refused");
  ASSERT_TRUE(page);
  // Purging the page it created locally leaves no issue, no queued operation and no document
  // behind.
  ASSERT_TRUE(store::write(*store_, [&](Connection& c) { return store::purge_entity_local(c, EntityKind::Page, *page); }));
  EXPECT_TRUE(store_->list_issues()->empty());
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM page_docs"), 0);
  EXPECT_FALSE(store_->get_page(*page)->has_value());
}

TEST_F(ServerChanges, SweepRemovesUnseenInKindOrderAndLeavesLocalItems) {
  ASSERT_TRUE(store::write(*store_, [](Connection& c) {
    // The triggers log each deletion in a table whose autoincrement key gives the order the sweep
    // deleted in.
    return c.exec_batch(
        "CREATE TABLE removed(n INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT);"
        "CREATE TRIGGER rp AFTER DELETE ON pages BEGIN INSERT INTO removed(kind) VALUES('page'); END;"
        "CREATE TRIGGER rd AFTER DELETE ON databases BEGIN INSERT INTO removed(kind) VALUES('database'); END;"
        "CREATE TRIGGER rr AFTER DELETE ON records BEGIN INSERT INTO removed(kind) VALUES('record'); END;"
        "CREATE TRIGGER rc AFTER DELETE ON comments BEGIN INSERT INTO removed(kind) VALUES('comment'); END;");
  }));
  Uuid old_page = server_page("old", 4);
  Uuid fresh_page = server_page("fresh", 5);
  // Made through the store, not as a server row, so the sweep must leave it.
  auto local_page = store_->create_page(std::nullopt, "local");
  ASSERT_TRUE(local_page);
  Uuid db = Uuid::new_v4(), rec = Uuid::new_v4(), com = Uuid::new_v4();
  ASSERT_TRUE(store::write(*store_, [&](Connection& c) -> CoreResult<void> {
    // Seen values: old_page 4, fresh_page 5, database 3, record 4, comment 0; sweeping with 5 is
    // expected to remove the four rows whose seen is below 5.
    if (auto e = c.execute("INSERT INTO databases(id,page_id,on_server,seen) VALUES(?1,?2,1,3)", {id_text(db), id_text(old_page)}); !e) return fail(e.error());
    if (auto e = c.execute("INSERT INTO records(id,database_id,page_id,on_server,seen,created_at) VALUES(?1,?2,?3,1,4,1)",
                           {id_text(rec), id_text(db), id_text(fresh_page)}); !e) return fail(e.error());
    if (auto e = c.execute("INSERT INTO comments(id,page_id,on_server,seen,created_at) VALUES(?1,?2,1,0,1)",
                           {id_text(com), id_text(fresh_page)}); !e) return fail(e.error());
    return {};
  }));
  // A queued change on the swept page gives it an issue.
  ASSERT_TRUE(store_->set_page_title(old_page, "old, edited"));

  auto removed = store_->sweep_unseen(5);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 4);
  std::vector<std::string> order;
  store::read(*store_, [&](Connection& c) {
    auto st = c.prepare("SELECT kind FROM removed ORDER BY n");
    while (*st->step()) order.push_back(st->column_text(0));
    return 0;
  });
  // Children go before the rows they point at: comment, record, database, then page.
  EXPECT_EQ(order, (std::vector<std::string>{"comment", "record", "database", "page"}));
  EXPECT_TRUE(store_->get_page(fresh_page)->has_value());
  EXPECT_TRUE(store_->get_page(*local_page)->has_value());
  // Only old_page had a queued change, so it alone gets the no-access issue.
  auto issues = *store_->list_issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].reason, "You no longer have access to this item");
  EXPECT_EQ(issues[0].entity_id, old_page);
}

TEST_F(ServerChanges, SweepIsAllOrNothing) {
  Uuid good = server_page("good", 1);
  ASSERT_TRUE(store::write(*store_, [](Connection& c) {
    // A server page whose id is not a UUID, with seen below the sweep value, makes the sweep fail
    // while parsing it.
    return c.execute("INSERT INTO pages(id,on_server,seen,created_at,updated_at) VALUES('zzz-not-a-uuid',1,1,1,1)");
  }));
  auto r = store_->sweep_unseen(9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid ID zzz-not-a-uuid");
  // The failed sweep removed nothing, so the valid page with seen 1 is still there.
  EXPECT_TRUE(store_->get_page(good)->has_value());
}

TEST_F(ServerChanges, ListIssuesNewestFirstWithoutDismissed) {
  ASSERT_TRUE(store::write(*store_, [](Connection& c) {
    return c.exec_batch(
        "INSERT INTO issues(id,change_id,op,entity_id,reason,local_copy,at,dismissed) VALUES"
        "('00000000-0000-4000-8000-000000000001','00000000-0000-4000-8000-0000000000c1','page.update',"
        "'00000000-0000-4000-8000-0000000000e1','r1',NULL,100,0),"
        "('00000000-0000-4000-8000-000000000002','00000000-0000-4000-8000-0000000000c2','comment.create',"
        "'00000000-0000-4000-8000-0000000000e2','r2','copy',300,0),"
        "('00000000-0000-4000-8000-000000000003','00000000-0000-4000-8000-0000000000c3','page.update',"
        "'00000000-0000-4000-8000-0000000000e3','r3',NULL,200,1);");
  }));
  auto issues = store_->list_issues();
  ASSERT_TRUE(issues);
  // The dismissed issue is left out and the other two come newest first by at: 300, then 100.
  ASSERT_EQ(issues->size(), 2u);
  EXPECT_EQ((*issues)[0].reason, "r2");
  EXPECT_EQ((*issues)[0].local_copy, std::optional<std::string>("copy"));
  EXPECT_EQ((*issues)[0].op, "comment.create");
  EXPECT_EQ((*issues)[0].at, 300);
  EXPECT_EQ((*issues)[1].reason, "r1");
  EXPECT_FALSE((*issues)[1].local_copy);

  // One unparsable entity id fails the whole list with the same invalid ID error the sweep gives.
  ASSERT_TRUE(store::write(*store_, [](Connection& c) {
    return c.execute("UPDATE issues SET entity_id='bad' WHERE reason='r1'");
  }));
  auto bad = store_->list_issues();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid ID bad");
}

TEST(OpEntityKind, Names) {
  struct Case {
    const char* op;
    EntityKind kind;
  } cases[] = {{"record.set", EntityKind::Record},   {"comment.delete", EntityKind::Comment},
               {"database.update", EntityKind::Database}, {"page.create", EntityKind::Page},
               {"database", EntityKind::Database},    {"recordx.set", EntityKind::Page},
               {"", EntityKind::Page}};
  // The kind is taken from the text before the first dot, or the whole text when there is none; an
  // unknown name such as recordx or the empty string falls back to Page.
  for (const auto& c : cases) EXPECT_EQ(op_entity_kind(c.op), c.kind) << c.op;
}

TEST_F(ServerChanges, Readers) {
  Uuid page = server_page("p");
  store::read(*store_, [&](Connection& c) {
    auto st = c.prepare("SELECT epoch,revision FROM pages WHERE id=?1");
    EXPECT_TRUE(st->bind(1, id_text(page)));
    // A fresh server page has no epoch yet, so the text part is empty and the revision is 0; a
    // query that finds no row yields an error.
    auto row = store::query_text_and_int(*st);
    EXPECT_TRUE(row);
    EXPECT_FALSE(row->first);
    EXPECT_EQ(row->second, 0);
    auto missing = c.prepare("SELECT epoch,revision FROM pages WHERE id='none'");
    EXPECT_FALSE(store::query_text_and_int(*missing));
    auto docs = c.prepare(store::kSyncDocRowsQuery);
    // A page on the server without a document row is still listed, with no state.
    auto rows = store::collect_sync_rows(*docs);
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);  // on the server, no document yet
    EXPECT_EQ(rows->front().page_id, id_text(page));
    EXPECT_FALSE(rows->front().state);
    return 0;
  });
}

}  // namespace
}  // namespace brantle
