// Pulled changes applied to the store in-process, over crafted server pages:
// the upsert of each kind, the defaults for missing or mistyped members, the
// document-changed flag, the merge of editable fields, skips and deletions.

#ifdef NODE_EXECUTABLE

#include "brantle-core/store/pull_changes.h"
#include "local/sync_fixture.h"

namespace brantle::testing {
namespace {

// The icon a page falls back to when the server's data has none or a non-string icon.
constexpr const char* kIcon = "\xF0\x9F\x93\x84";  // U+1F4C4
// Clock of the whole page of changes; any field written without its own clock in data.clocks is
// stamped with it.
constexpr const char* kHlc = "server-clock-1";

// Calls the store's apply_pull_page directly with hand-built change arrays, then inspects the
// tables through the fixture's SQL helpers.
class PullApply : public SyncFixture {
 protected:
  static std::string fresh_id() { return id_text(Uuid::new_v4()); }

  // One page of crafted changes; the number applied.
  std::int64_t apply(const Json& changes, std::int64_t generation = 1, const std::string& cursor = "c1") {
    // On failure the error text goes into the test output and -1 is returned, so the count
    // comparisons in the tests also fail.
    auto r = store().apply_pull_page(changes, generation, kHlc, cursor);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : -1;
  }
  std::int64_t apply_one(const Json& change) { return apply(Json::array({change})); }

  // Shapes a single page change; data may be any JSON, including non-objects, to exercise the
  // defaults.
  static Json page(const std::string& id, Json data) {
    return Json{{"kind", "page"}, {"id", id}, {"data", std::move(data)}};
  }
  // The column name is concatenated into the query and only the id is bound; callers pass fixed
  // column names.
  std::optional<std::string> page_col(const std::string& id, const std::string& col) {
    return value("SELECT " + col + " FROM pages WHERE id=?1", {id});
  }
  // Reads one column of the fields row holding an entity's per-field value and clocks; col
  // defaults to the stored JSON value.
  std::optional<std::string> field(const std::string& id, const std::string& name, const std::string& col = "value") {
    return value("SELECT " + col + " FROM fields WHERE entity_id=?1 AND field=?2", {id, name});
  }
};

// A page with an empty data object must get every default, a log entry, and be read-only through
// the local API.
TEST_F(PullApply, NewPageTakesTheDefaultsOfMissingMembers) {
  auto id = fresh_id();
  ASSERT_EQ(apply_one(page(id, Json::object())), 1);
  EXPECT_EQ(page_col(id, "icon"), kIcon);
  EXPECT_EQ(page_col(id, "title"), "");
  // permission 1 is the default; the PATCH at the end shows it means read-only.
  EXPECT_EQ(page_col(id, "permission"), "1");
  EXPECT_EQ(page_col(id, "revision"), "0");
  EXPECT_EQ(page_col(id, "trashed"), "0");
  // No document_epoch was sent, so epoch stays NULL.
  EXPECT_EQ(page_col(id, "epoch"), std::nullopt);
  EXPECT_EQ(page_col(id, "on_server"), "1");
  EXPECT_EQ(page_col(id, "seen"), "1");
  // Field values are stored as JSON text: the icon as a quoted string, trashed as false.
  EXPECT_EQ(field(id, "icon"), json_dump(Json(kIcon)));
  EXPECT_EQ(field(id, "trashed"), "false");
  EXPECT_EQ(field(id, "trashed", "hlc"), kHlc);
  EXPECT_EQ(count("SELECT count(*) FROM log WHERE kind='page' AND entity_id=?1", {id}), 1);

  // Read-only by default: the local API refuses an edit.
  auto r = call("PATCH", "/api/pages/" + id, R"({"title":"Mine"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.value("error", ""), "You can only read this page");
}

TEST_F(PullApply, MembersOfTheWrongTypeTakeTheDefaults) {
  auto p = fresh_id(), d = fresh_id(), rec = fresh_id(), c = fresh_id();
  // Every member has a JSON type other than the one the store reads, e.g. permission as the string
  // "4" and revision as 1.5.
  Json bad_page{{"title", 5},       {"icon", Json::array()}, {"trashed", "yes"},     {"permission", "4"},
                {"revision", 1.5},  {"parent_id", 7},        {"document_epoch", 3},  {"database_id", false},
                {"clocks", "nope"}, {"teamspace_id", 1}};
  // One change per kind plus a deletion whose deleted flag is a string; all five count as applied.
  Json changes = Json::array({
      page(p, bad_page),
      Json{{"kind", "database"}, {"id", d}, {"data", {{"page_id", 1}, {"title", nullptr}, {"tasks", "x"}}}},
      Json{{"kind", "record"},
           {"id", rec},
           {"data", {{"database_id", 2}, {"unique_id", "7"}, {"properties", Json::array({1})}, {"title", 3}}}},
      Json{{"kind", "comment"}, {"id", c}, {"data", Json::array()}},
      Json{{"kind", "page"}, {"id", fresh_id()}, {"deleted", "true"}, {"data", "text"}},
  });
  ASSERT_EQ(apply(changes), 5);
  EXPECT_EQ(page_col(p, "title"), "");
  EXPECT_EQ(page_col(p, "icon"), kIcon);
  EXPECT_EQ(page_col(p, "trashed"), "0");
  EXPECT_EQ(page_col(p, "permission"), "1");
  EXPECT_EQ(page_col(p, "revision"), "0");
  EXPECT_EQ(page_col(p, "epoch"), std::nullopt);
  EXPECT_EQ(page_col(p, "parent_id"), std::nullopt);
  EXPECT_EQ(page_col(p, "database_id"), std::nullopt);
  // A field whose clock is missing takes the page's.
  EXPECT_EQ(field(p, "title", "hlc"), kHlc);
  // A mistyped page_id of a database is stored as an empty string, not NULL, and a non-array tasks
  // gives an empty project list.
  EXPECT_EQ(value("SELECT page_id FROM databases WHERE id=?1", {d}), "");
  EXPECT_EQ(value("SELECT projects FROM task_projects WHERE database_id=?1", {d}), "[]");
  // unique_id given as text is left NULL, and a properties array yields no fields at all.
  EXPECT_EQ(value("SELECT database_id FROM records WHERE id=?1", {rec}), "");
  EXPECT_EQ(value("SELECT unique_id FROM records WHERE id=?1", {rec}), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE entity_id=?1", {rec}), 0);
  // A comment whose data is an array still gets a row with an empty body and both flags off.
  EXPECT_EQ(value("SELECT body FROM comments WHERE id=?1", {c}), "");
  EXPECT_EQ(value("SELECT resolved FROM comments WHERE id=?1", {c}), "0");
  EXPECT_EQ(value("SELECT deleted FROM comments WHERE id=?1", {c}), "0");
}

// Changes whose kind is not an exact known lower-case name, whose id is missing or not a UUID, or
// that are not objects are dropped without any write, yet the cursor is still stored.
TEST_F(PullApply, SkippedChangesLeaveNoTrace) {
  auto id = fresh_id();
  Json changes = Json::array({
      Json{{"kind", "Page"}, {"id", id}, {"data", {{"title", "A"}}}},
      Json{{"kind", "task"}, {"id", id}},
      Json{{"kind", 0}, {"id", id}},
      Json{{"kind", "page"}, {"id", "not-a-uuid"}, {"data", {{"title", "B"}}}},
      Json{{"kind", "page"}, {"id", 42}},
      Json{{"kind", "page"}},
      Json("page"),
      nullptr,
  });
  std::int64_t log_before = count("SELECT count(*) FROM log");
  std::int64_t fields_before = count("SELECT count(*) FROM fields");
  EXPECT_EQ(apply(changes, 1, "after-skips"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM log"), log_before);
  EXPECT_EQ(count("SELECT count(*) FROM fields"), fields_before);
  EXPECT_EQ(value("SELECT value FROM meta WHERE key='cursor'"), "after-skips");
}

TEST_F(PullApply, ChangesThatAreNoArrayApplyNothingButStoreTheCursor) {
  auto id = fresh_id();
  // The page nested under key "0" is never looked at: only a top-level array is walked.
  EXPECT_EQ(apply(Json{{"0", page(id, Json::object())}}, 1, "next"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(value("SELECT value FROM meta WHERE key='cursor'"), "next");
}

// doc_stale turns on when a stored epoch meets a change with another epoch, another revision, or
// no text epoch; the first change of a page never sets it.
TEST_F(PullApply, DocumentChangedFlag) {
  struct Case {
    const char* name;
    Json first;   // the change that stores the page
    Json second;  // the change applied to the stored page
    // epoch column after the second change; a missing or non-text epoch clears it to NULL.
    std::optional<std::string> epoch_after;
    // doc_stale column after the second change, as text.
    const char* stale_after;
  };
  const Json e1{{"document_epoch", "e1"}, {"revision", 3}};
  // Worked case: the first change stores e1 at revision 3; e1 at revision 4 then sets doc_stale to
  // 1, while e1 at revision 3 again leaves 0. With no epoch stored, any epoch arriving leaves 0.
  const std::vector<Case> cases{
      {"no stored epoch", Json::object(), Json{{"document_epoch", "e2"}, {"revision", 9}}, "e2", "0"},
      {"same epoch and revision", e1, e1, "e1", "0"},
      {"same epoch, other revision", e1, Json{{"document_epoch", "e1"}, {"revision", 4}}, "e1", "1"},
      {"other epoch", e1, Json{{"document_epoch", "e2"}, {"revision", 3}}, "e2", "1"},
      {"epoch left out", e1, Json{{"revision", 3}}, std::nullopt, "1"},
      {"epoch not text", e1, Json{{"document_epoch", 1}, {"revision", 3}}, std::nullopt, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = fresh_id();
    ASSERT_EQ(apply_one(page(id, c.first)), 1);
    EXPECT_EQ(page_col(id, "doc_stale"), "0");
    ASSERT_EQ(apply_one(page(id, c.second)), 1);
    EXPECT_EQ(page_col(id, "epoch"), c.epoch_after);
    EXPECT_EQ(page_col(id, "doc_stale"), c.stale_after);
  }
  // A stale flag already set stays set whatever a page without epoch is sent.
  auto id = fresh_id();
  ASSERT_EQ(apply_one(page(id, Json::object())), 1);
  sql("UPDATE pages SET doc_stale=1 WHERE id=?1", {id});
  // On a page with no stored epoch e1 would leave a clear flag at 0; here it must not clear a set
  // one.
  ASSERT_EQ(apply_one(page(id, e1)), 1);
  EXPECT_EQ(page_col(id, "doc_stale"), "1");
}

TEST_F(PullApply, StoredTitleChangesOnlyThroughTheMerge) {
  auto id = fresh_id();
  // permission 4 makes the page editable, so set_title can queue a local edit.
  ASSERT_EQ(apply_one(page(id, {{"title", "Old"}, {"permission", 4}, {"clocks", {{"title", "h1"}}}})), 1);
  // The clock sent for title in data.clocks is stored instead of the page clock.
  EXPECT_EQ(field(id, "title", "hlc"), "h1");

  // A queued local edit keeps its value; the base takes the server's.
  set_title(id, "Mine");
  ASSERT_EQ(apply_one(page(id, {{"title", "A"}, {"permission", 4}, {"clocks", {{"title", "h2"}}}})), 1);
  EXPECT_EQ(page_col(id, "title"), "Mine");
  EXPECT_EQ(field(id, "title", "base_value"), R"("A")");
  EXPECT_EQ(field(id, "title", "base_hlc"), "h2");
  // No history row, since nothing local was overwritten.
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE entity_id=?1", {id}), 0);

  // Without a queued edit the server's value wins and the local one is kept in history.
  sql("DELETE FROM outbox WHERE entity_id=?1", {id});
  ASSERT_EQ(apply_one(page(id, {{"title", "B"}, {"permission", 4}, {"clocks", {{"title", "h3"}}}})), 1);
  EXPECT_EQ(page_col(id, "title"), "B");
  // History keeps the overwritten local value as JSON text with outcome overwritten.
  EXPECT_EQ(value("SELECT value FROM history WHERE entity_id=?1 AND outcome='overwritten'", {id}), R"("Mine")");
}

TEST_F(PullApply, RecordPropertiesMergeInKeyOrderAndTitleGoesToItsPage) {
  auto db = fresh_id(), rec = fresh_id(), pg = fresh_id();
  // The page comes first in the same array, so the record's title can be merged into it.
  ASSERT_EQ(apply(Json::array({
                page(pg, {{"title", ""}, {"permission", 4}}),
                Json{{"kind", "record"},
                     {"id", rec},
                     {"data",
                      {{"database_id", db},
                       {"page_id", pg},
                       {"unique_id", 12},
                       {"title", "Row"},
                       {"properties", {{"b", 1}, {"a", 2}}},
                       {"clocks", {{"p:a", "ha"}, {"title", "ht"}}}}}},
            })),
            2);
  // Properties sent as b then a become fields p:a then p:b in rowid order; p:a takes its own clock
  // ha and p:b, having none, the page clock.
  EXPECT_EQ(column("SELECT field FROM fields WHERE entity_id=?1 ORDER BY rowid", {rec}),
            (std::vector<std::string>{"p:a", "p:b"}));
  EXPECT_EQ(field(rec, "p:a", "hlc"), "ha");
  EXPECT_EQ(field(rec, "p:b", "hlc"), kHlc);
  // unique_id sent as a number is stored; sent as text it was dropped.
  EXPECT_EQ(value("SELECT unique_id FROM records WHERE id=?1", {rec}), "12");
  // The record's title lands on its page row and in the page's title field with the record's title
  // clock ht.
  EXPECT_EQ(page_col(pg, "title"), "Row");
  EXPECT_EQ(field(pg, "title", "hlc"), "ht");

  // A page id that is no UUID is stored as it came; no title is merged.
  auto odd = fresh_id();
  std::int64_t titles = count("SELECT count(*) FROM fields WHERE field='title'");
  ASSERT_EQ(apply_one(Json{{"kind", "record"}, {"id", odd}, {"data", {{"page_id", "page-7"}, {"title", "X"}}}}), 1);
  EXPECT_EQ(value("SELECT page_id FROM records WHERE id=?1", {odd}), "page-7");
  // No title field was added anywhere.
  EXPECT_EQ(count("SELECT count(*) FROM fields WHERE field='title'"), titles);
}

TEST_F(PullApply, DatabaseDefaultsTasksAndLocalViews) {
  auto db = fresh_id();
  // Absent schema and views are stored as the JSON text null, absent tasks as an empty list.
  ASSERT_EQ(apply_one(Json{{"kind", "database"}, {"id", db}, {"data", {{"page_id", "p"}, {"permission", 4}}}}), 1);
  EXPECT_EQ(value("SELECT schema FROM databases WHERE id=?1", {db}), "null");
  EXPECT_EQ(value("SELECT views FROM databases WHERE id=?1", {db}), "null");
  EXPECT_EQ(value("SELECT projects FROM task_projects WHERE database_id=?1", {db}), "[]");

  // Views are this device's own: a later change of the database leaves them.
  sql("UPDATE databases SET views=?2 WHERE id=?1", {db, std::string(R"([{"id":"v1"}])")});
  ASSERT_EQ(apply_one(Json{{"kind", "database"},
                           {"id", db},
                           {"data",
                            {{"page_id", "p"},
                             {"title", "Renamed"},
                             {"views", Json::array({{{"id", "server"}}})},
                             {"tasks", Json::array({"proj"})}}}}),
            1);
  // The server's views were ignored while title and tasks were taken.
  EXPECT_EQ(value("SELECT views FROM databases WHERE id=?1", {db}), R"([{"id":"v1"}])");
  EXPECT_EQ(value("SELECT title FROM databases WHERE id=?1", {db}), "Renamed");
  EXPECT_EQ(value("SELECT projects FROM task_projects WHERE database_id=?1", {db}), R"(["proj"])");
}

TEST_F(PullApply, CommentTakesThePullTimeAndMergesItsFlags) {
  auto c = fresh_id(), pg = fresh_id();
  // Store time before the pull; the server's created_at of 12345 must give way to the store's
  // clock at apply time.
  std::int64_t before = store().now_ms();
  ASSERT_EQ(apply_one(Json{{"kind", "comment"},
                           {"id", c},
                           {"data",
                            {{"page_id", pg},
                             {"body", "Hello"},
                             {"resolved", true},
                             {"author_name", "Bo"},
                             {"created_at", 12345},
                             {"clocks", {{"body", "ignored"}}}}}}),
            1);
  EXPECT_GE(count("SELECT created_at FROM comments WHERE id=?1", {c}), before);
  EXPECT_EQ(value("SELECT resolved FROM comments WHERE id=?1", {c}), "1");
  // Comment fields take the page clock even though data.clocks names body.
  EXPECT_EQ(field(c, "body", "hlc"), kHlc);
  // deleted starts as a false field though the change did not mention it.
  EXPECT_EQ(field(c, "deleted"), "false");
  // The author's name follows the server on every pull; the body only through the merge.
  ASSERT_EQ(apply_one(Json{{"kind", "comment"}, {"id", c}, {"data", {{"page_id", pg}, {"author_name", "Bea"}, {"body", "Hi"}}}}), 1);
  EXPECT_EQ(value("SELECT author_name FROM comments WHERE id=?1", {c}), "Bea");
  // With no queued local edit of the body, the merge lets the server's Hi win.
  EXPECT_EQ(value("SELECT body FROM comments WHERE id=?1", {c}), "Hi");
}

// A deletion for an id never stored writes a log entry and raises no issue.
TEST_F(PullApply, DeletionOfAnItemNotStoredIsLogged) {
  auto id = fresh_id();
  ASSERT_EQ(apply_one(Json{{"kind", "record"}, {"id", id}, {"deleted", true}}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM log WHERE kind='record' AND entity_id=?1", {id}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM issues"), 0);
}

TEST_F(PullApply, AFailingChangeRollsBackItsPageAndCursor) {
  auto first = fresh_id(), second = fresh_id();
  ASSERT_EQ(apply(Json::array({page(first, {{"title", "Kept"}})}), 1, "page-1"), 1);
  // A trigger stands in for a statement that fails half-way through a page.
  sql("CREATE TRIGGER fail_comments BEFORE INSERT ON comments BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The comment insert fails after the second page was written; the whole page of changes is one
  // transaction, so that page and the cursor page-2 roll back while page-1's results stay.
  auto r = store().apply_pull_page(
      Json::array({page(second, {{"title", "Lost"}}), Json{{"kind", "comment"}, {"id", fresh_id()}}}), 1, kHlc,
      "page-2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(page_col(first, "title"), "Kept");
  EXPECT_EQ(count("SELECT count(*) FROM pages WHERE id=?1", {second}), 0);
  EXPECT_EQ(value("SELECT value FROM meta WHERE key='cursor'"), "page-1");
}

}  // namespace
}  // namespace brantle::testing

#endif
