// What each answer of the workspace server does to the local store after a
// push: applied, superseded and refused, for field changes, creations and
// document changes, and the page epoch an answer carries.

#ifdef NODE_EXECUTABLE

#include <map>
#include <thread>

#include "brantle-core/common/base64.h"
#include "local/sync_fixture.h"
#include "support/yjs_updates.h"

namespace brantle::testing {
namespace {

class SyncAnswers : public SyncFixture {
 protected:
  // A page that the server knows, with nothing queued.
  std::string synced_page(const std::string& title) {
    std::string page = new_page(title);
    EXPECT_EQ(sync().status, 200);
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
    return page;
  }
  std::optional<std::string> field(const std::string& id, const std::string& name, const std::string& column) {
    return value("SELECT " + column + " FROM fields WHERE entity_id=?1 AND field=?2", {id, name});
  }
  // The server's clock now, as a valid clock text for forced answers.
  std::string server_clock() { return ts().state().value("server_hlc", ""); }
  Json issues() { return ok("GET", "/api/desktop/issues"); }
  std::vector<std::string> history(const std::string& id, const std::string& outcome) {
    return column("SELECT value FROM history WHERE entity_id=?1 AND outcome=?2 ORDER BY id", {id, outcome});
  }
};

TEST_F(SyncAnswers, AppliedCreationsAreAcknowledged) {
  std::string page = new_page("Fresh");
  Json db = ok("POST", "/api/databases", R"({"title":"Tasks","schema":[{"id":"n","name":"N","type":"text"}]})");
  std::string db_id = db.at("id").get<std::string>();
  auto rec = call("POST", "/api/databases/" + db_id + "/records", R"({"title":"Row","properties":{"n":"x"}})");
  ASSERT_EQ(rec.status, 201) << rec.body.dump();
  std::string record = rec.body.at("id").get<std::string>();
  std::string record_page = rec.body.at("page_id").get<std::string>();
  ASSERT_EQ(sync().status, 200);

  EXPECT_EQ(value("SELECT on_server FROM pages WHERE id=?1", {page}), "1");
  EXPECT_EQ(value("SELECT on_server FROM records WHERE id=?1", {record}), "1");
  EXPECT_EQ(value("SELECT on_server FROM pages WHERE id=?1", {record_page}), "1");
  // Every field of the new page is acknowledged with its own value and clock.
  EXPECT_GT(count("SELECT count(*) FROM fields WHERE entity_id=?1", {page}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id=?1 AND (base_hlc IS NOT hlc OR base_value IS NOT value)",
                  {page}),
            0);
  EXPECT_EQ(field(record, "p:n", "base_value"), "\"x\"");
}

TEST_F(SyncAnswers, AppliedTrashAcknowledgesTheFlagOnly) {
  std::string page = synced_page("Bin");
  ASSERT_EQ(call("DELETE", "/api/pages/" + page).status, 204);
  auto hlc_before = field(page, "trashed", "hlc");
  // A pulled "trashed" takes the pull's clock; an empty pull keeps this to the push.
  ts().add_fault(Json{{"path", "/api/sync/v1/pull"}, {"action", {{"type", "patch"}, {"set", {{"changes", Json::array()}}}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(field(page, "trashed", "base_value"), "true");
  EXPECT_EQ(field(page, "trashed", "value"), "true");
  EXPECT_EQ(field(page, "trashed", "hlc"), hlc_before);
  EXPECT_EQ(field(page, "trashed", "base_hlc"), hlc_before);
}

TEST_F(SyncAnswers, SupersededTitleTakesTheServersValue) {
  std::string page = synced_page("Mine");
  set_title(page, "Local");
  std::string hlc = server_clock();
  force(change_id("page.update", page), {{"status", "superseded"}, {"current", {{"value", "Server"}, {"hlc", hlc}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(ok("GET", "/api/pages/" + page).at("title"), "Server");
  EXPECT_EQ(history(page, "superseded"), std::vector<std::string>{"\"Local\""});
  EXPECT_EQ(field(page, "title", "base_hlc"), hlc);
  EXPECT_EQ(field(page, "title", "hlc"), hlc);
}

TEST_F(SyncAnswers, SupersededWhileANewerEditWaitsKeepsTheEdit) {
  std::string page = synced_page("Start");
  set_title(page, "Sent");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string server_hlc = ts().edit_field(page, "title", "Server");  // a later clock wins on the server
  ts().add_fault(Json{{"path", "/api/sync/v1/push"}, {"action", {{"type", "delay"}, {"ms", 300}}}});
  // The cycle's second push carries the newer edit; left unanswered, the
  // edit stays queued as the first push's answer left it.
  ts().add_fault(Json{{"method", "POST"},
                      {"path", "/api/sync/v1/push"},
                      {"action", {{"type", "reply"}, {"status", 200}, {"json", {{"results", Json::array()}}}}}});
  JsonReply r;
  std::thread running([&] { r = sync(); });
  ASSERT_TRUE(wait_for_push_in_flight());
  set_title(page, "Newer");
  running.join();
  ASSERT_EQ(r.status, 200) << r.body.dump();

  EXPECT_EQ(ok("GET", "/api/pages/" + page).at("title"), "Newer");
  Json queue = ok("GET", "/api/desktop/queue");
  ASSERT_EQ(queue.at("total"), 1);
  EXPECT_EQ(queue.at("changes")[0].at("op"), "page.update");
  EXPECT_EQ(field(page, "title", "base_value"), "\"Server\"");
  EXPECT_EQ(field(page, "title", "base_hlc"), server_hlc);
  EXPECT_EQ(field(page, "title", "value"), "\"Newer\"");
}

TEST_F(SyncAnswers, RefusedFieldChanges) {
  // With a base: back to it, the refused value kept in the issue and history.
  std::string page = synced_page("Base");
  set_title(page, "Local");
  std::string refused = change_id("page.update", page);
  force(refused, {{"status", "rejected"}, {"reason", "nope"}});
  ASSERT_EQ(sync().status, 200);
  Json list = issues();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("reason"), "nope");
  EXPECT_EQ(list[0].at("op"), "page.update");
  EXPECT_EQ(list[0].at("change_id"), refused);
  EXPECT_EQ(list[0].at("local_copy"), "Local");
  EXPECT_EQ(ok("GET", "/api/pages/" + page).at("title"), "Base");
  EXPECT_EQ(history(page, "rejected"), std::vector<std::string>{"\"Local\""});

  // Never acknowledged and refused without a reason: the local value stays.
  std::string other = synced_page("Other");
  set_title(other, "Kept");
  sql("UPDATE fields SET base_value=NULL,base_hlc=NULL WHERE entity_id=?1 AND field='title'", {other});
  force(change_id("page.update", other), {{"status", "rejected"}});
  ASSERT_EQ(sync().status, 200);
  list = issues();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("reason"), "The server refused this change");
  EXPECT_EQ(list[0].at("local_copy"), "Kept");
  EXPECT_EQ(ok("GET", "/api/pages/" + other).at("title"), "Kept");
}

TEST_F(SyncAnswers, RefusedCreationsLeaveOnlyTheIssue) {
  std::string page = new_page("Doomed");
  sql("UPDATE page_docs SET text='Body text' WHERE page_id=?1", {page});
  force(change_id("page.create", page), {{"status", "rejected"}});
  ASSERT_EQ(sync().status, 200);
  // One rule answers per request: the record's refusal goes in the next push.
  Json db = ok("POST", "/api/databases", R"({"title":"Tasks","schema":[]})");
  auto rec = call("POST", "/api/databases/" + db.at("id").get<std::string>() + "/records", R"({"title":"Row"})");
  ASSERT_EQ(rec.status, 201);
  std::string record = rec.body.at("id").get<std::string>();
  std::string record_page = rec.body.at("page_id").get<std::string>();
  ts().add_fault(Json{{"path", "/api/sync/v1/push"},
                      {"change_id", change_id("record.create", record)},
                      {"action", {{"type", "force"}, {"status", "rejected"}, {"reason", "no rows"}}}});
  ASSERT_EQ(sync().status, 200);

  EXPECT_EQ(call("GET", "/api/pages/" + page).status, 404);
  EXPECT_EQ(call("GET", "/api/records/" + record).status, 404);
  EXPECT_EQ(call("GET", "/api/pages/" + record_page).status, 404);
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id IN (?1,?2,?3)", {page, record, record_page}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM page_docs WHERE page_id=?1", {page}), 0);
  Json list = issues();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, Json> by_op;
  for (const auto& i : list) by_op[i.at("op").get<std::string>()] = i;
  EXPECT_EQ(by_op["page.create"].at("local_copy"), "Doomed\nBody text");
  EXPECT_EQ(by_op["page.create"].at("reason"), "The server refused this change");
  EXPECT_EQ(by_op["record.create"].at("reason"), "no rows");
  EXPECT_EQ(by_op["record.create"].at("local_copy"), "Row\n");
}

TEST_F(SyncAnswers, RefusedDocumentChangeDropsTheDocument) {
  std::string page = synced_page("Doc");
  auto update = paragraphs_update(77, {"hello"});
  auto saved = store().save_doc_update(*Uuid::parse(page), update);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  std::string change = change_id("page.document", page);
  ASSERT_FALSE(change.empty());
  force(change, {{"status", "rejected"}, {"reason", "too late"}});
  ASSERT_EQ(sync().status, 200);
  Json list = issues();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("local_copy"), "Doc\nhello");
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1", {page}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM page_docs WHERE page_id=?1", {page}), 0);
  EXPECT_EQ(value("SELECT doc_stale FROM pages WHERE id=?1", {page}), "1");
}

TEST_F(SyncAnswers, AnEpochMovesWhateverTheStatus) {
  // The forced answers leave the page off the server: a pull from a stored
  // position (no full pull, so no sweep) leaves it here.
  ASSERT_EQ(sync().status, 200);
  ASSERT_NE(value("SELECT value FROM meta WHERE key='cursor'").value_or(""), "");
  std::string page = new_page("E");
  force(change_id("page.create", page), {{"status", "applied"}, {"epoch", "epoch-one"}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(value("SELECT epoch FROM pages WHERE id=?1", {page}), "epoch-one");
  EXPECT_EQ(value("SELECT epoch FROM page_docs WHERE page_id=?1", {page}), "epoch-one");
  set_title(page, "E2");
  force(change_id("page.update", page), {{"status", "rejected"}, {"epoch", "epoch-two"}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(value("SELECT epoch FROM pages WHERE id=?1", {page}), "epoch-two");
  EXPECT_EQ(value("SELECT epoch FROM page_docs WHERE page_id=?1", {page}), "epoch-two");
}

// A superseded answer to a change without a field value of its own (a
// creation, a document change) writes no stray field or history row.
TEST_F(SyncAnswers, SupersededCreationOrDocumentWritesNoField) {
  std::string page = new_page("Made");
  force(change_id("page.create", page), {{"status", "superseded"}, {"current", {{"value", "X"}, {"hlc", server_clock()}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  ASSERT_EQ(store().save_doc_update(*Uuid::parse(page), paragraphs_update(78, {"text"})).has_value(), true);
  force(change_id("page.document", page), {{"status", "superseded"}, {"current", {{"value", "Y"}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id=?1 AND field IN ('','doc')", {page}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE entity_id=?1", {page}), 0);
  EXPECT_EQ(ok("GET", "/api/pages/" + page).at("title"), "Made");
}

// Operations that carry their value in their name or under the field's own
// key keep that value in the history when superseded.
TEST_F(SyncAnswers, SupersededHistoryKeepsTheSentValue) {
  std::string page = synced_page("Host");
  auto made = call("POST", "/api/pages/" + page + "/comments", R"({"body":"first"})");
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.body.dump();
  std::string comment = made.body.at("id").get<std::string>();
  ASSERT_EQ(sync().status, 200);

  ok("PATCH", "/api/comments/" + comment, R"({"body":"second"})");
  std::string hlc = server_clock();
  force(change_id("comment.update", comment), {{"status", "superseded"}, {"current", {{"value", "theirs"}, {"hlc", hlc}}}});
  ASSERT_EQ(sync().status, 200);
  ASSERT_EQ(call("DELETE", "/api/pages/" + page).status, 204);
  force(change_id("page.trash", page), {{"status", "superseded"}, {"current", {{"value", false}, {"hlc", hlc}}}});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(history(comment, "superseded"), std::vector<std::string>{"\"second\""});
  EXPECT_EQ(history(page, "superseded"), std::vector<std::string>{"true"});
}

}  // namespace
}  // namespace brantle::testing

#endif
