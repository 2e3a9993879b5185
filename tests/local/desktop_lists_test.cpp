// The sync screen's lists: issues with dismissal, the queue of waiting
// changes, and the pages kept offline with pinning and unpinning.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "local/pages_fixture.h"

namespace brantle::testing {
namespace {

class DesktopLists : public PagesFixture {
 protected:
  // Setting the meta row's mode to 'server' makes make_page add a page.create entry to the outbox,
  // which the queue test counts on.
  void server_mode() { sql("UPDATE meta SET value='server' WHERE key='mode'", {}); }

  // Each issue gets a fresh id and a fresh change_id, and its op is always 'page.update'; a
  // missing copy is stored as SQL NULL through monostate, and at is in milliseconds, so 1'000
  // reads back as one second past the epoch.
  Uuid issue(const Uuid& entity, const std::string& reason, std::optional<std::string> copy, std::int64_t at) {
    Uuid id = Uuid::new_v4();
    sql("INSERT INTO issues(id,change_id,op,entity_id,reason,local_copy,at) VALUES(?1,?2,'page.update',?3,?4,?5,?6)",
        {id_text(id), id_text(Uuid::new_v4()), id_text(entity), reason,
         copy ? store::SqlValue(*copy) : store::SqlValue(std::monostate{}), at});
    return id;
  }

  // Each outbox row gets an empty JSON payload; only op, entity and created_at (in milliseconds)
  // differ, and created_at sets the queue order the test reads.
  void queue(const std::string& op, const Uuid& entity, std::int64_t at) {
    sql("INSERT INTO outbox(id,op,entity_id,payload,created_at) VALUES(?1,?2,?3,'{}',?4)",
        {id_text(Uuid::new_v4()), op, id_text(entity), at});
  }

  void offline_row(const Uuid& target, const std::string& reason, std::int64_t added_at) {
    sql("INSERT INTO offline(target_id,reason,added_at) VALUES(?1,?2,?3)", {id_text(target), reason, added_at});
  }

  // Sends the method to the per-page offline route, checks the status (200 unless given), and
  // returns the parsed body so callers can compare the state objects.
  Json offline(const std::string& method, const Uuid& id, int status = 200) {
    Reply r = server.call(method, "/api/desktop/offline/" + id.to_string());
    EXPECT_EQ(r.status, status) << method << " " << r.body;
    return body_json(r);
  }
};

TEST_F(DesktopLists, IssuesNewestFirstAndDismissedOnesLeave) {
  EXPECT_EQ(server.get("/api/desktop/issues").body, "[]");
  Uuid page = make_page("P");
  Uuid older = issue(page, "Refused by the server", std::nullopt, 1'000);
  Uuid newer = issue(page, "Dropped by a reset", std::string("Title\nkept text"), 1'700'000'000'123);
  Json list = body_json(server.get("/api/desktop/issues"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], newer.to_string());
  EXPECT_EQ(list[0]["at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(list[0]["local_copy"], "Title\nkept text");
  EXPECT_EQ(list[0]["entity_id"], page.to_string());
  EXPECT_EQ(list[0]["op"], "page.update");
  EXPECT_EQ(list[0]["reason"], "Dropped by a reset");
  EXPECT_EQ(list[1]["id"], older.to_string());
  EXPECT_EQ(list[1]["at"], "1970-01-01T00:00:01.000Z");
  EXPECT_TRUE(list[1]["local_copy"].is_null());
  // Seven keys in all, so an extra field in the reply fails here.
  EXPECT_EQ(list[1].size(), 7u);

  // A dismissal answers 204 with an empty body and hides the issue from the list.
  Reply gone = server.call("DELETE", "/api/desktop/issues/" + newer.to_string());
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  list = body_json(server.get("/api/desktop/issues"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], older.to_string());
  // Unknown and already dismissed ids are no error; the row stays in the table.
  EXPECT_EQ(server.call("DELETE", "/api/desktop/issues/" + Uuid::new_v4().to_string()).status, 204);
  EXPECT_EQ(server.call("DELETE", "/api/desktop/issues/" + newer.to_string()).status, 204);
  // Both rows remain after the dismissals, so dismissing only hides an issue and never deletes it.
  EXPECT_EQ(count("SELECT count(*) FROM issues"), 2);
  // An id that is not a UUID is refused with a plain-text 400, unlike the JSON errors of the
  // offline routes.
  Reply bad = server.call("DELETE", "/api/desktop/issues/nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  // No dismissal wakes the sync loop.
  EXPECT_FALSE(take_changed());
}

TEST_F(DesktopLists, QueueShowsTheFirst200WithTheirPagesAndCountsAll) {
  server_mode();
  EXPECT_EQ(server.get("/api/desktop/queue").body, R"({"changes":[],"total":0})");
  Uuid page = make_page("Home");  // queues its own creation in server mode
  Uuid db_page = make_page("Tasks");
  Uuid db = Uuid::new_v4(), record = Uuid::new_v4(), comment = Uuid::new_v4();
  Uuid record_page = make_page("Task one");
  sql("INSERT INTO databases(id,page_id,title) VALUES(?1,?2,'Tasks')", {id_text(db), id_text(db_page)});
  sql("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
      {id_text(record), id_text(db), id_text(record_page)});
  sql("INSERT INTO comments(id,page_id,body,created_at) VALUES(?1,?2,'hi',1)", {id_text(comment), id_text(page)});
  std::int64_t before = count("SELECT count(*) FROM outbox");
  // The three make_page calls in server mode each queued a page.create, so 3 rows before the
  // explicit ones, and 3 + 4 + 243 = 250 in total.
  ASSERT_EQ(before, 3);
  queue("record.set", record, 5'000);
  queue("comment.create", comment, 5'000);
  queue("database.update", db, 5'000);
  queue("comment.update", Uuid::new_v4(), 5'000);  // its item is gone
  for (int i = 0; i < 243; ++i) queue("page.update", page, 6'000 + i);

  Json q = body_json(server.get("/api/desktop/queue"));
  EXPECT_EQ(q["total"], 250);
  Json changes = q["changes"];
  ASSERT_EQ(changes.size(), 200u);
  // The three page.create rows come first, then the four 5'000 ms entries, each named by its page:
  // record.set by the record's page, comment.create by the comment's page, and database.update by
  // the database's page.
  EXPECT_EQ(changes[0]["op"], "page.create");
  EXPECT_EQ(changes[0]["page_id"], page.to_string());
  EXPECT_EQ(changes[0]["title"], "Home");
  auto expect_page = [&](std::size_t at, const Uuid& id, const std::string& title) {
    SCOPED_TRACE(changes[at].dump());
    EXPECT_EQ(changes[at]["page_id"], id.to_string());
    EXPECT_EQ(changes[at]["title"], title);
  };
  expect_page(3, record_page, "Task one");
  expect_page(4, page, "Home");
  expect_page(5, db_page, "Tasks");
  // The comment.update points at no stored comment, so its page and title come back null and are
  // not dropped.
  EXPECT_TRUE(changes[6]["page_id"].is_null());
  EXPECT_TRUE(changes[6]["title"].is_null());
  EXPECT_EQ(changes[3]["entity_id"], record.to_string());
  EXPECT_EQ(changes[3]["at"], "1970-01-01T00:00:05.000Z");
  // Six keys per change; the payload is not part of the list.
  EXPECT_EQ(changes[3].size(), 6u);
  // In queue order: the last shown is the 200th entry.
  EXPECT_EQ(changes[199]["at"], "1970-01-01T00:00:06.192Z");
}

TEST_F(DesktopLists, OfflineListLeavesTrashOutAndNamesUnknownTargetsWithNulls) {
  Uuid shown = make_page("Shown");
  ASSERT_TRUE(store().set_page_icon(shown, "📌"));
  Uuid trashed = make_page("Binned");
  Uuid teamspace = Uuid::new_v4();
  offline_row(teamspace, "my_work", 1);
  offline_row(shown, "favorite", 2);
  offline_row(trashed, "pinned", 3);
  ASSERT_TRUE(store().trash_page(trashed));

  Json list = body_json(server.get("/api/desktop/offline"));
  EXPECT_EQ(list["whole"], false);
  // The trashed page's row is left out, and the other two follow the added_at order 1 and 2.
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0], (Json{{"icon", nullptr}, {"id", teamspace.to_string()}, {"reason", "my_work"}, {"title", nullptr}}));
  EXPECT_EQ(list["items"][1], (Json{{"icon", "📌"}, {"id", shown.to_string()}, {"reason", "favorite"}, {"title", "Shown"}}));
  // The trashed page still answers, pinned.
  Json state = offline("GET", trashed);
  EXPECT_EQ(state["pinned"], true);

  // Any other stored reason reads as pinned.
  sql("UPDATE offline SET reason='odd' WHERE target_id=?1", {id_text(teamspace)});
  EXPECT_EQ(body_json(server.get("/api/desktop/offline"))["items"][0]["reason"], "pinned");

  // A target id that is not a UUID fails the whole list (the store's
  // invalid-input error), and the page state that reads all rows too.
  sql("INSERT INTO offline(target_id,reason,added_at) VALUES('garbage','pinned',4)", {});
  Reply broken = server.get("/api/desktop/offline");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, R"({"error":"invalid ID garbage"})");
  EXPECT_EQ(server.get("/api/desktop/offline/" + shown.to_string()).body, R"({"error":"invalid ID garbage"})");
}

TEST_F(DesktopLists, PinAndUnpinOnePage) {
  Uuid page = make_page("Notes");
  // The four flags of the state: kept (held offline for any reason), pinned, server mode, and the
  // whole-workspace setting.
  EXPECT_EQ(offline("GET", page), (Json{{"kept", false}, {"pinned", false}, {"server", false}, {"whole", false}}));

  // A favorite's row becomes a pin, and the sync loop is woken.
  offline_row(page, "favorite", 7);
  // A row with reason favorite does not count as a pin.
  EXPECT_EQ(offline("GET", page)["pinned"], false);
  Json pinned = offline("PUT", page);
  EXPECT_EQ(pinned, (Json{{"kept", true}, {"pinned", true}, {"server", false}, {"whole", false}}));
  EXPECT_TRUE(take_changed());
  // count() returns the first column, so this checks that the PUT kept the favorite's added_at of
  // 7 and changed only the reason.
  EXPECT_EQ(count("SELECT added_at FROM offline"), 7);

  // Unpinning a page that is also recent: no pin, still kept; no wake-up.
  ASSERT_EQ(server.get("/api/pages/" + page.to_string()).status, 200);
  Json unpinned = offline("DELETE", page);
  EXPECT_EQ(unpinned["pinned"], false);
  EXPECT_EQ(unpinned["kept"], true);
  EXPECT_FALSE(take_changed());
  // The unpin removes the row entirely, including the favorite it came from.
  EXPECT_EQ(count("SELECT count(*) FROM offline"), 0);
}

TEST_F(DesktopLists, UnknownPagesAndTheWholeWorkspace) {
  Uuid unknown = Uuid::new_v4();
  for (const char* method : {"GET", "PUT"}) {
    // GET and PUT both check that the page exists first, and neither writes a row.
    EXPECT_EQ(offline(method, unknown, 404), Json({{"error", "Not found"}}));
  }
  EXPECT_FALSE(take_changed());
  EXPECT_EQ(count("SELECT count(*) FROM offline"), 0);
  // DELETE checks no page.
  EXPECT_EQ(offline("DELETE", unknown)["pinned"], false);

  Settings s;
  s.offline_whole_workspace = true;
  ASSERT_TRUE(store().save_settings(s));
  server_mode();
  Uuid page = make_page("Any");
  // With the whole workspace kept offline, any page reads as kept even without a row.
  EXPECT_EQ(offline("GET", page), (Json{{"kept", true}, {"pinned", false}, {"server", true}, {"whole", true}}));
  EXPECT_EQ(body_json(server.get("/api/desktop/offline"))["whole"], true);
  // A path id that is not a UUID gets a plain-text 400 here, before any page lookup.
  Reply bad = server.call("PUT", "/api/desktop/offline/1234");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace brantle::testing
