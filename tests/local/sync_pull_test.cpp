// The pull of the sync cycle against the test workspace server: pages of
// changes by cursor, the merge with queued local edits, deletions, the full
// re-pull after an access change with its sweep, and the faults of a server
// that fails half-way or never ends its pull.

#ifdef NODE_EXECUTABLE

#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "apps/desktop/local/desktop/pull.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

// Two accounts share one root page on the workspace server. Pages seeded under it belong to the
// second account and reach the test account only through its permission, so permission changes can
// hide them and change the access epoch.
class SyncPull : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // The second workspace account, owner of the seeded content.
    bob_ = ts().add_account("bob@example.com", "secret", "Bob");
    // Everything seeded under the root is visible to Ann through it.
    root_ = ts().seed_page(Json{{"owner", bob_.user_id}, {"title", "Shared"}}).value("id", "");
    // The permission call answers the access epoch, which the first completed pull must store in
    // meta.
    server_epoch_ = ts().set_permission(root_, account_.user_id, 3);
  }

  // Parents the page under the root by default so the test account can see it; answers an empty id
  // if the reply has none.
  std::string seed_page(const std::string& title, const std::string& parent = "") {
    return ts().seed_page(Json{{"owner", bob_.user_id}, {"parent_id", parent.empty() ? root_ : parent}, {"title", title}})
        .value("id", "");
  }
  // A database with its page under the root; answers {id, page_id}.
  std::pair<std::string, std::string> seed_database(const std::string& title) {
    auto page = seed_page(title);
    // One text column with id status and one task project, which the first test finds in
    // task_projects.
    auto db = ts().seed_database(Json{{"page_id", page},
                                      {"title", title},
                                      {"schema", Json::array({{{"id", "status"}, {"name", "Status"}, {"type", "text"}}})},
                                      {"tasks", Json::array({"Launch"})}})
                  .value("id", "");
    return {db, page};
  }

  // The pull requests the workspace server saw, as targets.
  std::vector<std::string> pull_targets() {
    std::vector<std::string> out;
    // In log order; an entry without a target gives an empty text.
    for (const auto& e : logged("/api/sync/v1/pull")) out.push_back(e.value("target", ""));
    return out;
  }
  std::optional<std::string> meta(const std::string& key) {
    // nullopt when meta has no row for the key, as before the first completed pull.
    return value("SELECT value FROM meta WHERE key=?1", {key});
  }
  // An empty answer to the next push: the server applies nothing and answers
  // none of its changes, so they are still queued when the pull runs.
  void leave_next_push_unanswered() {
    // One call covers the push before the pull. The cycle pushes again after it, so a test that
    // wants the edit still queued after the cycle adds a second fault.
    ts().add_fault(Json{{"method", "POST"},
                        {"path", "/api/sync/v1/push"},
                        {"action", {{"type", "reply"}, {"status", 200}, {"json", {{"results", Json::array()}}}}}});
  }
  Json page_list() { return ok("GET", "/api/pages"); }
  // Page ids to titles from the local API; its size is the number of local pages.
  std::map<std::string, std::string> titles_by_id() {
    std::map<std::string, std::string> out;
    for (const auto& p : page_list()) out[p.value("id", "")] = p.value("title", "");
    return out;
  }
  Json issues() { return ok("GET", "/api/desktop/issues"); }
  // A fatal assertion here returns only from this helper, so the calling test goes on and fails at
  // its later checks.
  void expect_synced() {
    auto r = sync();
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body.at("last_error"), nullptr);
  }

  WorkspaceAccount bob_;
  // Id of the shared root page, the default parent in seed_page.
  std::string root_;
  // Access epoch answered when the root was shared.
  std::int64_t server_epoch_ = 0;
};

TEST_F(SyncPull, FirstPullBringsEverythingInThreePages) {
  // 1,200 items: the root, 2 database pages and 2 databases, 200 records
  // with their pages, 200 comments and 595 plain pages.
  std::vector<std::pair<std::string, std::string>> dbs{seed_database("Tasks"), seed_database("Bugs")};
  std::map<std::string, std::string> record_titles;
  std::vector<std::string> record_pages;
  // Records alternate between the two databases; even indexes go to the first.
  for (int i = 0; i < 200; ++i) {
    const auto& db = dbs[i % 2];
    auto rec = ts().seed_record(Json{{"database_id", db.first},
                                     {"title", "Row " + std::to_string(i)},
                                     {"properties", {{"status", "S" + std::to_string(i)}}}});
    record_titles[rec.value("id", "")] = "Row " + std::to_string(i);
    record_pages.push_back(rec.value("page_id", ""));
  }
  std::map<std::string, std::string> titles;
  for (int i = 0; i < 595; ++i) {
    std::string title = "Page " + std::to_string(i);
    titles[seed_page(title)] = title;
  }
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < 200; ++i) {
    std::string body = "Comment " + std::to_string(i);
    bodies[ts().seed_comment(Json{{"page_id", record_pages[i]}, {"body", body}, {"author_name", "Bob"}})
               .value("id", "")] = body;
  }

  expect_synced();
  auto targets = pull_targets();
  // 1,200 items at a limit of 500 make three pages: 500, 500 and 200.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/api/sync/v1/pull?limit=500&cursor=");
  for (std::size_t i = 1; i < 3; ++i) {
    // Later requests carry the server's cursor percent-encoded. Each of +, / and = must occur and
    // must travel only as %2B, %2F and %3D.
    const std::string prefix = "/api/sync/v1/pull?limit=500&cursor=";
    ASSERT_EQ(targets[i].substr(0, prefix.size()), prefix);
    std::string cursor = targets[i].substr(prefix.size());
    EXPECT_NE(cursor.find("%2B"), std::string::npos) << cursor;
    EXPECT_NE(cursor.find("%2F"), std::string::npos) << cursor;
    EXPECT_NE(cursor.find("%3D"), std::string::npos) << cursor;
    EXPECT_EQ(cursor.find_first_of("+/="), std::string::npos) << cursor;
  }

  auto local = titles_by_id();
  for (const auto& [id, title] : titles) EXPECT_EQ(local[id], title) << id;
  EXPECT_EQ(local[root_], "Shared");
  // Root, two database pages, 200 record pages and 595 plain pages: 798 local pages.
  EXPECT_EQ(local.size(), 1u + 2u + 200u + 595u);

  auto databases = ok("GET", "/api/databases");
  std::size_t rows = 0;
  std::string listings;
  for (const auto& db : dbs) {
    auto shown = ok("GET", "/api/databases/" + db.first);
    EXPECT_EQ(shown.at("schema").size(), 1u) << shown.dump();
    // The task project list given at seeding arrives as stored JSON text.
    EXPECT_EQ(value("SELECT projects FROM task_projects WHERE database_id=?1", {db.first}), R"(["Launch"])");
    auto listed = ok("GET", "/api/databases/" + db.first + "/records");
    // The first 400 characters of each listing go into the failure message below.
    listings += listed.dump().substr(0, 400) + "\n";
    for (const auto& r : listed.at("records")) {
      std::string id = r.value("id", "");
      EXPECT_EQ(r.value("title", ""), record_titles[id]);
      // substr(4) drops the Row prefix, leaving the index that built the status S<n>.
      std::string n = record_titles[id].substr(4);
      EXPECT_EQ(r.at("properties").value("status", ""), "S" + n) << r.dump();
      ++rows;
    }
  }
  EXPECT_EQ(rows, 200u) << listings << count("SELECT count(*) FROM records") << " records stored";
  std::size_t comments = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    for (const auto& c : ok("GET", "/api/pages/" + record_pages[i] + "/comments")) {
      EXPECT_EQ(c.value("body", ""), bodies[c.value("id", "")]);
      ++comments;
    }
  }
  EXPECT_EQ(comments, 200u);

  // A completed first pull stores a non-empty cursor, the server's access epoch and generation 1.
  auto cursor = meta("cursor");
  ASSERT_TRUE(cursor && !cursor->empty());
  EXPECT_EQ(meta("access_epoch"), std::to_string(server_epoch_));
  EXPECT_EQ(meta("generation"), "1");

  // The next sync continues from the stored cursor with one request.
  std::size_t before = targets.size();
  expect_synced();
  targets = pull_targets();
  ASSERT_EQ(targets.size(), before + 1);
  // The only new request is the stored cursor's path; generation stays 1 because no full pull ran.
  EXPECT_EQ(targets.back(), local::pull_path(*cursor));
  EXPECT_EQ(meta("generation"), "1");
}

TEST_F(SyncPull, TheEchoOfOwnPushesChangesNothing) {
  std::vector<std::string> pages{new_page("One"), new_page("Two"), new_page("Three")};
  expect_synced();
  // The pages were pushed once; these edits go out and the pull brings the server's copies of them
  // back.
  for (std::size_t i = 0; i < pages.size(); ++i) set_title(pages[i], "Edited " + std::to_string(i));
  expect_synced();
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  auto local = titles_by_id();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(local[pages[i]], "Edited " + std::to_string(i));
    // SQLite answers 1 when the title's value and hlc both equal their base: the echo set the base
    // and changed nothing else.
    EXPECT_EQ(value("SELECT value=base_value AND hlc=base_hlc FROM fields WHERE entity_id=?1 AND field='title'",
                    {pages[i]}),
              "1");
  }
  // No overwrite is recorded, since the echoed values matched the local ones.
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE outcome='overwritten'"), 0);
}

TEST_F(SyncPull, ServerChangesMergeWithQueuedEdits) {
  auto kept = seed_page("Kept");
  auto taken = seed_page("Taken");
  auto db = seed_database("Tasks");
  auto rec = ts().seed_record(Json{{"database_id", db.first}, {"title", "Row"}, {"properties", {{"status", "Open"}}}});
  auto comment = ts().seed_comment(Json{{"page_id", kept}, {"body", "First"}}).value("id", "");
  expect_synced();

  // Kept gets both a local and a server edit; taken, the record and the comment get server edits
  // only.
  set_title(kept, "Local");
  ts().edit_field(kept, "title", "Server kept");
  ts().edit_field(taken, "title", "Server taken");
  ts().edit_field(rec.value("id", ""), "p:status", "Done");
  ts().edit_field(comment, "body", "Second");
  leave_next_push_unanswered();
  leave_next_push_unanswered();  // the cycle's second push too: the edit stays queued
  expect_synced();

  auto local = titles_by_id();
  // The queued local title of kept wins while its base moves to the server's value, with no
  // history for kept. Taken had nothing queued, so the server's title replaces it and the old one
  // goes to history as overwritten.
  EXPECT_EQ(local[kept], "Local");
  // fields keeps values as JSON texts, so a text value reads back with its quotes.
  EXPECT_EQ(value("SELECT base_value FROM fields WHERE entity_id=?1 AND field='title'", {kept}), R"("Server kept")");
  EXPECT_EQ(local[taken], "Server taken");
  EXPECT_EQ(value("SELECT value FROM history WHERE entity_id=?1 AND outcome='overwritten'", {taken}), R"("Taken")");
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE entity_id=?1", {kept}), 0);

  auto records = ok("GET", "/api/databases/" + db.first + "/records").at("records");
  ASSERT_EQ(records.size(), 1u);
  // With nothing queued locally, the record property and the comment body take the server's
  // values, and the old status goes to history.
  EXPECT_EQ(records[0].at("properties").value("status", ""), "Done");
  EXPECT_EQ(value("SELECT value FROM history WHERE entity_id=?1 AND field='p:status'", {rec.value("id", "")}),
            R"("Open")");
  auto comments = ok("GET", "/api/pages/" + kept + "/comments");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].value("body", ""), "Second");
}

TEST_F(SyncPull, DeletedOnTheServer) {
  auto db = seed_database("Tasks");
  // Of the two records deleted on the server, only the one with a queued property edit yields an
  // issue.
  auto quiet = ts().seed_record(Json{{"database_id", db.first}, {"title", "Quiet"}}).value("id", "");
  auto edited = ts().seed_record(Json{{"database_id", db.first}, {"title", "Edited"}}).value("id", "");
  expect_synced();
  ok("PATCH", "/api/records/" + edited, R"({"properties":{"status":"Mine"}})");

  ts().delete_item(quiet);
  ts().delete_item(edited);
  // The push before the pull answers nothing, so the property edit is still queued when the
  // deletion arrives.
  leave_next_push_unanswered();
  expect_synced();

  EXPECT_TRUE(ok("GET", "/api/databases/" + db.first + "/records").at("records").empty());
  auto list = issues();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0].value("reason", ""), "This item was deleted on the server");
  EXPECT_EQ(list[0].value("entity_id", ""), edited) << list.dump();
  ASSERT_TRUE(list[0].at("local_copy").is_string());
  // The issue keeps a text copy of the local record, starting with its title and a line break.
  EXPECT_EQ(list[0].at("local_copy").get<std::string>().substr(0, 7), "Edited\n");
  // The queued edit of the deleted record leaves the outbox.
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1", {edited}), 0);
}

TEST_F(SyncPull, HiddenPagesGoAfterAFullPull) {
  auto hidden = seed_page("Hidden");
  auto edited = seed_page("Edited");
  auto own = new_page("Own");
  auto stays = seed_page("Stays");
  expect_synced();
  ASSERT_EQ(meta("generation"), "1");
  set_title(edited, "Queued");

  ts().set_permission(hidden, account_.user_id, 0);
  ts().set_permission(edited, account_.user_id, 0);
  // The server leaves this device's own pushed page out of the snapshot too.
  ts().set_permission(own, account_.user_id, 0);
  // The last permission call answers the access epoch the full pull must store.
  auto epoch = ts().set_permission(stays, account_.user_id, 3);
  std::size_t before = pull_targets().size();
  leave_next_push_unanswered();
  expect_synced();

  auto targets = pull_targets();
  ASSERT_GT(targets.size(), before);
  // The changed epoch makes the next pull start from the empty cursor and moves generation from 1
  // to 2.
  EXPECT_EQ(targets[before], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(meta("generation"), "2");
  EXPECT_EQ(meta("access_epoch"), std::to_string(epoch));
  auto local = titles_by_id();
  // Pages missing from the snapshot are swept, this device's own page included; the one with a
  // queued edit is swept as well but leaves an issue.
  EXPECT_EQ(local.count(hidden), 0u);
  EXPECT_EQ(local.count(edited), 0u);
  EXPECT_EQ(local.count(own), 0u);
  EXPECT_EQ(local[stays], "Stays");
  auto list = issues();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0].value("reason", ""), "You no longer have access to this item");
  EXPECT_EQ(list[0].value("entity_id", ""), edited);
}

TEST_F(SyncPull, RaisedAccessEpochAloneKeepsEverything) {
  auto a = seed_page("A");
  auto mine = new_page("Mine");
  expect_synced();
  // Raising the epoch alone forces a full pull, though no page became hidden.
  auto epoch = ts().raise_access_epoch(account_.user_id);
  std::size_t before = pull_targets().size();
  expect_synced();
  auto targets = pull_targets();
  ASSERT_GT(targets.size(), before);
  EXPECT_EQ(targets[before], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(meta("generation"), "2");
  EXPECT_EQ(meta("access_epoch"), std::to_string(epoch));
  auto local = titles_by_id();
  EXPECT_EQ(local[a], "A");
  EXPECT_EQ(local[mine], "Mine");
  EXPECT_EQ(local[root_], "Shared");
  // Every page was seen in the generation 2 snapshot, so the sweep has nothing to remove.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE seen<>2"), 0);
  EXPECT_TRUE(issues().empty());
}

TEST_F(SyncPull, FailedPageOfAnIncrementalPullKeepsThePagesBefore) {
  seed_page("First");
  expect_synced();
  // 600 new pages make the incremental pull two pages: 500 and 100.
  for (int i = 0; i < 600; ++i) seed_page("More " + std::to_string(i));
  // The cycle's second pull request answers 500.
  ts().add_fault(Json{{"method", "GET"},
                      {"path", "/api/sync/v1/pull"},
                      {"nth", 2},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "pull broke"}}}}}});
  std::size_t before = pull_targets().size();
  auto r = sync();
  EXPECT_NE(r.status, 200);
  auto s = status();
  ASSERT_TRUE(s.at("last_error").is_string()) << s.dump();
  EXPECT_NE(s.at("last_error").get<std::string>().find("pull broke"), std::string::npos) << s.dump();
  // The first page's 500 pages were applied, and its cursor stored, before the failure.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE title LIKE 'More %'"), 500);
  auto cursor = meta("cursor");
  ASSERT_TRUE(cursor.has_value());
  // Two requests: the page that succeeded and the one that failed.
  EXPECT_EQ(pull_targets().size(), before + 2);

  ts().clear_faults();
  expect_synced();
  auto targets = pull_targets();
  ASSERT_GT(targets.size(), before + 2);
  // The retry starts at the cursor stored after the first page, not from the beginning.
  EXPECT_EQ(targets[before + 2], local::pull_path(*cursor));
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE title LIKE 'More %'"), 600);
  // An incremental pull, failed or not, leaves generation at 1.
  EXPECT_EQ(meta("generation"), "1");
}

TEST_F(SyncPull, FailedFullPullIsRepeatedWithTheSameGeneration) {
  std::vector<std::string> pages;
  // 700 pages plus the root make a full pull of two pages: 500 and 201.
  for (int i = 0; i < 700; ++i) pages.push_back(seed_page("P " + std::to_string(i)));
  expect_synced();
  auto old_epoch = meta("access_epoch");
  ASSERT_EQ(meta("generation"), "1");

  // The raised epoch makes the next pull a full one, and the fault fails its second page.
  auto epoch = ts().raise_access_epoch(account_.user_id);
  ts().add_fault(Json{{"method", "GET"},
                      {"path", "/api/sync/v1/pull"},
                      {"nth", 2},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "pull broke"}}}}}});
  EXPECT_NE(sync().status, 200);
  // Epoch and generation in meta move only when the full pull completes.
  EXPECT_EQ(meta("access_epoch"), old_epoch);
  EXPECT_EQ(meta("generation"), "1");
  // Nothing is swept before the pull completes: the pages of the second
  // snapshot page were not seen again, and are still there.
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 701);
  // The first snapshot page already marked its 500 pages with generation 2, though meta still says
  // 1.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE seen=2"), 500);

  ts().clear_faults();
  std::size_t before = pull_targets().size();
  expect_synced();
  // The retry starts again from the empty cursor and ends with generation 2, not 3.
  EXPECT_EQ(pull_targets()[before], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(meta("generation"), "2");
  EXPECT_EQ(meta("access_epoch"), std::to_string(epoch));
  // All 701 pages were seen in generation 2, so the sweep removes none.
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE seen=2"), 701);
}

TEST_F(SyncPull, ChangesThatAreNoArrayStillMoveTheCursor) {
  seed_page("Unseen");
  // The patched reply keeps its cursor but turns changes into an object.
  ts().add_fault(Json{{"method", "GET"},
                      {"path", "/api/sync/v1/pull"},
                      {"action", {{"type", "patch"}, {"set", {{"changes", {{"a", 1}}}}}}}});
  expect_synced();
  // No local pages at all: the patched changes applied nothing, not even the root.
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  auto cursor = meta("cursor");
  ASSERT_TRUE(cursor && !cursor->empty());
  expect_synced();
  // The next pull continues from the cursor the patched page stored.
  EXPECT_EQ(pull_targets().back(), local::pull_path(*cursor));
}

// A 2xx pull reply that is no page of the server's (not an object, or an
// object without a text next_cursor) fails the cycle and changes nothing: a
// cursor "" stored from it would make the next pull a snapshot, which never
// tells of the page deleted meanwhile.
TEST_F(SyncPull, ServerDeletionArrivesAfterAnOddPullReply) {
  // Each reply is 2xx but no page: HTML, an empty body, an array, a reply or object without
  // next_cursor, one with has_more but no cursor, and one with a number as cursor.
  const std::vector<Json> replies{
      {{"type", "raw"}, {"status", 200}, {"content_type", "text/html"}, {"body", "<html><body>Sign in to the Wi-Fi</body></html>"}},
      {{"type", "raw"}, {"status", 200}, {"content_type", "application/json"}, {"body", ""}},
      {{"type", "reply"}, {"status", 200}, {"json", Json::array()}},
      {{"type", "reply"}, {"status", 200}, {"json", {{"changes", Json::array()}, {"has_more", false}}}},
      {{"type", "reply"}, {"status", 200}, {"json", Json::object()}},
      {{"type", "patch"}, {"remove", {"next_cursor"}}},
      {{"type", "patch"}, {"set", {{"has_more", true}}}, {"remove", {"next_cursor"}}},
      {{"type", "patch"}, {"set", {{"next_cursor", 5}}}},
  };
  // Each round seeds fresh pages, so it checks only its own ids; each fault answers one pull.
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.dump());
    const std::string gone = seed_page("Deleted later");
    const std::string added = seed_page("Added");
    expect_synced();
    ASSERT_EQ(titles_by_id().count(gone), 1u);
    const auto cursor = meta("cursor");
    const auto generation = meta("generation");
    ts().delete_item(gone);
    const std::string edited = seed_page("Edited on the server");
    ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pull"}, {"action", reply}});

    auto r = sync();
    // The cycle answers 502 with a fixed error text and stores neither cursor nor generation from
    // the odd reply.
    EXPECT_EQ(r.status, 502) << r.body.dump();
    EXPECT_EQ(r.body, Json({{"error", "the server sent an invalid reply"}}));
    EXPECT_EQ(status().at("last_error"), "server answered 502: the server sent an invalid reply");
    EXPECT_EQ(meta("cursor"), cursor);
    EXPECT_EQ(meta("generation"), generation);
    EXPECT_EQ(titles_by_id().count(edited), 0u) << "nothing of the reply was applied";

    // With the fault used up, later syncs pull from the unchanged cursor and so still learn of the
    // deletion.
    for (int i = 0; i < 3; ++i) expect_synced();
    auto local = titles_by_id();
    EXPECT_EQ(local.count(gone), 0u);
    EXPECT_EQ(local[added], "Added");
    EXPECT_EQ(local[edited], "Edited on the server");
  }
  // No issue, since none of the deleted pages had a queued local edit.
  EXPECT_TRUE(issues().empty());
}

// A device that stored the cursor "" (an earlier version did after such a
// reply) pulls a snapshot: a full pull, whose sweep removes what the server
// deleted meanwhile.
TEST_F(SyncPull, StoredEmptyCursorIsAFullPull) {
  const std::string gone = seed_page("Deleted later");
  const std::string stays = seed_page("Stays");
  expect_synced();
  ASSERT_EQ(meta("generation"), "1");
  const auto epoch = meta("access_epoch");
  ts().delete_item(gone);
  // Writes the empty cursor straight into meta, outside any cycle.
  sql("UPDATE meta SET value='' WHERE key='cursor'");

  const std::size_t before = pull_targets().size();
  expect_synced();
  auto targets = pull_targets();
  ASSERT_GT(targets.size(), before);
  // An empty stored cursor means a full pull. It starts from the beginning, moves generation to 2
  // and keeps the unchanged access epoch.
  EXPECT_EQ(targets[before], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(meta("generation"), "2");
  EXPECT_EQ(meta("access_epoch"), epoch);
  // The completed pull stores a non-empty cursor again.
  EXPECT_NE(meta("cursor").value_or(""), "");
  auto local = titles_by_id();
  // The sweep removes the page deleted on the server; the other page and the root stay.
  EXPECT_EQ(local.count(gone), 0u);
  EXPECT_EQ(local[stays], "Stays");
  EXPECT_EQ(local[root_], "Shared");
  EXPECT_TRUE(issues().empty());
}

// A page that sends the pull back to the beginning (next_cursor "" with more
// to come) turns the rest of it into a full pull, sweep included.
TEST_F(SyncPull, MoreFromTheEmptyCursorStartsAFullPull) {
  const std::string gone = seed_page("Deleted later");
  seed_page("A");
  expect_synced();
  const auto cursor = meta("cursor").value_or("");
  seed_page("B");
  // The deletion's tombstone is in the page the fault replaces: only the
  // snapshot after it, and the sweep, can remove the page.
  ts().delete_item(gone);
  // Replaces the first incremental page with an empty page that has more to come from the empty
  // cursor.
  ts().add_fault(Json{{"method", "GET"},
                      {"path", "/api/sync/v1/pull"},
                      {"action", {{"type", "reply"}, {"status", 200},
                                  {"json", {{"changes", Json::array()}, {"has_more", true}, {"next_cursor", ""}}}}}});
  std::size_t before = pull_targets().size();
  expect_synced();
  auto targets = pull_targets();
  ASSERT_GE(targets.size(), before + 2);
  // The first request uses the stored cursor, and the next starts over from the empty one.
  EXPECT_EQ(targets[before], local::pull_path(cursor));
  EXPECT_EQ(targets[before + 1], "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(meta("generation"), "2");
  auto local = titles_by_id();
  // Three pages remain: the root, A and B. The deleted page was swept.
  EXPECT_EQ(local.size(), 3u);
  EXPECT_EQ(local.count(gone), 0u);
  EXPECT_TRUE(issues().empty());
}

TEST_F(SyncPull, RepeatedCursorEndsTheCycle) {
  seed_page("A");
  // Every pull reply repeats its cursor until the faults are cleared.
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pull"}, {"times", "always"},
                      {"action", {{"type", "same_cursor"}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 502) << r.body.dump();
  EXPECT_EQ(r.body.value("error", ""), "the server repeated its pull cursor") << r.body.dump();
  // One request, then a stop, instead of asking for the same cursor again.
  EXPECT_EQ(pull_targets().size(), 1u);
  EXPECT_EQ(status().at("syncing"), false);
  // No access epoch is stored, since no pull completed.
  EXPECT_FALSE(meta("access_epoch").has_value());

  // The same from a stored cursor, after a page of progress.
  ts().clear_faults();
  expect_synced();
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pull"}, {"times", "always"},
                      {"action", {{"type", "same_cursor"}}}});
  std::size_t before = pull_targets().size();
  EXPECT_EQ(sync().status, 502);
  // From a stored cursor too, the repeat ends the cycle after one request.
  EXPECT_EQ(pull_targets().size(), before + 1);

  // The lock was let go: the next sync runs.
  ts().clear_faults();
  expect_synced();
  // The root and A.
  EXPECT_EQ(titles_by_id().size(), 2u);
}

TEST_F(SyncPull, PulledDatabaseKeepsTheLocalViews) {
  auto db = seed_database("Tasks");
  expect_synced();
  auto shown = ok("GET", "/api/databases/" + db.first);
  ASSERT_TRUE(shown.at("views").is_array() && !shown.at("views").empty()) << shown.dump();
  Json views = shown.at("views");
  // The first view is renamed and saved locally before the server changes the database.
  views[0]["name"] = "My view";
  ok("PATCH", "/api/databases/" + db.first, Json{{"views", views}}.dump());

  ts().edit_field(db.first, "title", "Renamed");
  expect_synced();
  shown = ok("GET", "/api/databases/" + db.first);
  EXPECT_EQ(shown.value("title", ""), "Renamed");
  // The pull takes the server's new title but leaves the locally saved views as they were.
  EXPECT_EQ(shown.at("views"), views);
}

TEST(PullPlanning, DecimalTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // parse_decimal_int64 accepts one optional sign and at least one digit across the whole int64
  // range. One past the maximum, blanks, exponents and hex give nullopt.
  const std::vector<Case> cases{
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local::parse_decimal_int64(c.text), c.value) << c.text;
}

TEST(PullPlanning, FullOrFromTheCursor) {
  struct Case {
    const char* name;
    Json bootstrap;
    // Stored cursor, access epoch text and generation text, in that order; any may be absent.
    PullPosition stored;
    bool full;
    std::string cursor;
    std::int64_t generation;
    std::int64_t epoch;
  };
  const Json b7{{"access_epoch", 7}};
  // A full pull happens when the stored cursor is absent or empty, or the stored epoch is absent,
  // no decimal, or differs from the server's. A full pull adds 1 to the stored generation (3 gives
  // 4, unreadable gives 1); an incremental one keeps it. The server's epoch counts only as an
  // int64 integer, else 0, so a stored 0 still matches.
  const std::vector<Case> cases{
      {"first sync", b7, {}, true, "", 1, 7},
      {"same epoch", b7, {"c", "7", "3"}, false, "c", 3, 7},
      {"epoch raised", Json{{"access_epoch", 8}}, {"c", "7", "3"}, true, "", 4, 8},
      {"no stored epoch", b7, {"c", std::nullopt, "3"}, true, "", 4, 7},
      {"stored epoch not a number", b7, {"c", "seven", "3"}, true, "", 4, 7},
      {"generation not a number", b7, {std::nullopt, "7", "abc"}, true, "", 1, 7},
      {"empty stored cursor is a full pull", b7, {"", "+7", "2"}, true, "", 3, 7},
      {"server epoch absent", Json::object(), {"c", "0", "1"}, false, "c", 1, 0},
      {"server epoch not integer", Json{{"access_epoch", 7.0}}, {"c", "0", "1"}, false, "c", 1, 0},
      {"server epoch too large", Json::parse("{\"access_epoch\":9223372036854775808}"), {"c", "0", "1"}, false, "c",
       1, 0},
      {"server epoch as text", Json{{"access_epoch", "7"}}, {"c", "7", "1"}, true, "", 2, 0},
      {"bootstrap no object", Json::array(), {"c", "0", "5"}, false, "c", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = local::plan_pull(c.bootstrap, c.stored);
    EXPECT_EQ(plan.full, c.full);
    EXPECT_EQ(plan.cursor, c.cursor);
    EXPECT_EQ(plan.generation, c.generation);
    EXPECT_EQ(plan.access_epoch, c.epoch);
  }
  // pull_path fixes the limit at 500 and percent-encodes +, / and = in the cursor.
  EXPECT_EQ(local::pull_path(""), "/api/sync/v1/pull?limit=500&cursor=");
  EXPECT_EQ(local::pull_path("a+b/c="), "/api/sync/v1/pull?limit=500&cursor=a%2Bb%2Fc%3D");
}

TEST(PullPlanning, PageMembersByType) {
  // Each member is taken only with the expected type. Otherwise changes is null, next_cursor and
  // server_hlc are empty, and has_more is false.
  auto page = local::read_pull_page(Json{{"changes", {{"a", 1}}}, {"next_cursor", 5}, {"server_hlc", true},
                                         {"has_more", "true"}});
  EXPECT_TRUE(page.changes.is_null());
  EXPECT_EQ(page.next_cursor, "");
  EXPECT_EQ(page.server_hlc, "");
  EXPECT_FALSE(page.has_more);
  page = local::read_pull_page(
      Json{{"changes", Json::array({1})}, {"next_cursor", "n"}, {"server_hlc", "h"}, {"has_more", true}});
  EXPECT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.next_cursor, "n");
  EXPECT_EQ(page.server_hlc, "h");
  EXPECT_TRUE(page.has_more);
  // A reply that is no object reads as having no more pages.
  EXPECT_FALSE(local::read_pull_page(Json("x")).has_more);
}

TEST(PullPlanning, RepliesThatAreNoPage) {
  // Accepted: any object whose next_cursor is a text, even empty, whatever changes and has_more
  // hold; read_pull_page then sorts out their types.
  for (const Json& reply : {Json{{"next_cursor", ""}}, Json{{"next_cursor", "n"}, {"changes", 1}, {"has_more", 1}}}) {
    EXPECT_TRUE(local::check_pull_reply(reply)) << reply.dump();
  }
  // Nothing of these may be applied or stored.
  for (const Json& reply : {Json("x"), Json(nullptr), Json::array(), Json::object(),
                            Json{{"changes", Json::array({1})}, {"has_more", true}},
                            Json{{"changes", Json::array()}, {"next_cursor", 5}},
                            Json{{"next_cursor", nullptr}}}) {
    // Rejected: non-objects, and objects whose next_cursor is missing, a number or null, each with
    // the same 502 error text.
    auto checked = local::check_pull_reply(reply);
    ASSERT_FALSE(checked) << reply.dump();
    EXPECT_EQ(checked.error().text(), "server answered 502: the server sent an invalid reply");
  }
}

}  // namespace
}  // namespace brantle::testing

#endif  // NODE_EXECUTABLE
