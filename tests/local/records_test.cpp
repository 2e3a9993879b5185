/*
 * Exercises the local HTTP API for database records through PagesFixture: creating, listing with
 * filters, patching, deleting, and a page's record context. Each test starts with a database
 * titled Tasks created in SetUp. The tests check replies against the store's rows, the outbox of
 * queued operations and the changed signal read with take_changed. Tests that depend on order or
 * revisions move an injected clock forward so each write has its own time. One test rebuilds the
 * list reply from list_records and record_json and requires the endpoint's bytes to match.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/databases.h"
#include "apps/desktop/local/helpers.h"
#include "brantle-core/store/databases.h"
#include "local/pages_fixture.h"

namespace brantle::local {
namespace {

using testing::PagesFixture;
using testing::Reply;

constexpr const char* kRecordIcon = "\xF0\x9F\x93\x84";  // U+1F4C4

// Returns the error member of a JSON reply, or the raw body in angle brackets when there is none,
// so a failed expectation shows what came back.
std::string error_of(const Reply& r) {
  auto v = parse_json(r.body);
  if (!v || !v->is_object() || !v->contains("error")) return "<" + r.body + ">";
  return v->at("error").get<std::string>();
}

class RecordsApi : public PagesFixture {
 protected:
  // Creates the database for every test and drains the changed flag, so each test sees only its
  // own signals.
  void SetUp() override {
    Reply r = send_json("POST", "/api/databases", R"({"title":"Tasks"})");
    ASSERT_EQ(r.status, 200) << r.body;
    database = body_json(r);
    db_id = database.at("id").get<std::string>();
    (void)take_changed();
  }

  Reply post(const std::string& body) { return send_json("POST", "/api/databases/" + db_id + "/records", body); }
  Json create(const std::string& body) {
    Reply r = post(body);
    EXPECT_EQ(r.status, 201) << r.body;
    return body_json(r);
  }
  Reply patch(const std::string& id, const std::string& body) { return send_json("PATCH", "/api/records/" + id, body); }
  // The query string is appended as given, e.g. ?q=foo or ?ids=a,b.
  Json list(const std::string& query = "") {
    Reply r = server.get("/api/databases/" + db_id + "/records" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }
  // A set, so comparisons ignore order.
  std::set<std::string> titles(const Json& page) {
    std::set<std::string> out;
    for (const auto& r : page.at("records")) out.insert(r.at("title").get<std::string>());
    return out;
  }
  // The database's current revision, read from its changes endpoint.
  std::int64_t revision() {
    return body_json(server.get("/api/databases/" + db_id + "/changes")).at("revision").get<std::int64_t>();
  }
  // Row counts of the five tables a write can touch, to show a refused request left them all as
  // they were.
  std::vector<std::int64_t> counts() {
    return {count("SELECT COUNT(*) FROM records"), count("SELECT COUNT(*) FROM pages"),
            count("SELECT COUNT(*) FROM fields"), count("SELECT COUNT(*) FROM outbox"),
            count("SELECT COUNT(*) FROM log")};
  }
  // Moves the store's clock forward so that each write has its own time.
  void tick_time() {
    // On first use installs a shared counter one second ahead of real time as the store's clock;
    // the lambda holds its own shared_ptr, keeping the counter alive while the store uses it. Each
    // call then adds 10 ms.
    if (!fake_now) {
      fake_now = std::make_shared<std::atomic<std::uint64_t>>(brantle::now_ms() + 1000);
      store().time().set([now = fake_now] { return now->load(); });
    }
    *fake_now += 10;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> fake_now;

  Json database;
  std::string db_id;
};

TEST_F(RecordsApi, CreateAnswers201WithTheRecord) {
  set_server_mode();
  Reply r = post(R"({"title":"A","properties":{"x":1,"b":[true,null]}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(take_changed());
  Json rec = body_json(r);
  // The reply begins with can_edit then created_at, so members are written in key order.
  EXPECT_EQ(r.body.rfind(R"({"can_edit":true,"created_at":")", 0), 0u) << r.body;
  EXPECT_EQ(rec.at("title"), "A");
  EXPECT_EQ(rec.at("database_id"), db_id);
  EXPECT_EQ(rec.at("properties"), (Json{{"b", Json::array({true, nullptr})}, {"x", 1}}));
  EXPECT_EQ(rec.at("unique_id"), nullptr);
  EXPECT_EQ(rec.at("formula_errors"), Json::object());
  auto page_id = *Uuid::parse(rec.at("page_id").get<std::string>());
  auto page = *store().get_page(page_id);
  ASSERT_TRUE(page);
  // version is the page's updated_at as a number, and updated_at the same time formatted.
  EXPECT_EQ(rec.at("version"), page->updated_at);
  EXPECT_EQ(rec.at("updated_at"), format_timestamp(page->updated_at));
  EXPECT_EQ(page->icon, kRecordIcon);
  EXPECT_EQ(page->title, "A");
  // The record's page points back to the record and sits under the database's page.
  EXPECT_EQ(page->record_id, Uuid::parse(rec.at("id").get<std::string>()));
  EXPECT_EQ(page->parent_id, Uuid::parse(database.at("page_id").get<std::string>()));
  EXPECT_EQ(body_json(server.get("/api/records/" + rec.at("id").get<std::string>())), rec);

  // Exactly one record.create, every clock the same; no page.create.
  auto ops = outbox();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first, "record.create");
  Json payload = *parse_json(ops[0].second);
  // Creation stamps one clock and reuses it for the title and every property, here p:b, p:x and
  // title.
  std::string hlc = payload.at("clocks").at("title");
  EXPECT_EQ(payload.at("clocks"), (Json{{"p:b", hlc}, {"p:x", hlc}, {"title", hlc}}));
  EXPECT_EQ(field_hlc(page_id, "title"), hlc);
  // The queued payload is compared as dumped text, so its members and their order are fixed.
  EXPECT_EQ(ops[0].second, json_dump(Json{{"clocks", payload.at("clocks")},
                                          {"database_id", db_id},
                                          {"id", payload.at("id")},
                                          {"op", "record.create"},
                                          {"page_id", rec.at("page_id")},
                                          {"properties", rec.at("properties")},
                                          {"record_id", rec.at("id")},
                                          {"title", "A"}}));
}

// Bodies that are not objects, or have a mistyped title or null properties, all create a record
// with an empty title and no properties.
TEST_F(RecordsApi, CreateBodies) {
  for (std::string body : {"{}", "[]", "7", R"({"title":5,"properties":null})"}) {
    SCOPED_TRACE(body);
    Json rec = create(body);
    EXPECT_EQ(rec.at("title"), "");
    EXPECT_EQ(rec.at("properties"), Json::object());
  }
  // Not trimmed, no limit on creation.
  EXPECT_EQ(create(R"({"title":"  spaced  "})").at("title"), "  spaced  ");
  EXPECT_EQ(create(R"({"title":")" + std::string(5000, 't') + R"("})").at("title").get<std::string>().size(), 5000u);

  set_server_mode();
  // Snapshot taken before the refused requests; compared again after the 403 below.
  auto before = counts();
  for (std::string body : {R"({"title":"X","properties":[1]})", R"({"properties":"s"})", R"({"properties":3})"}) {
    Reply r = post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "Properties must be an object");
  }
  // A read-only database page refuses inside the transaction: nothing stays.
  sql("UPDATE pages SET permission=2 WHERE id=?1", {database.at("page_id").get<std::string>()});
  Reply r = post(R"({"title":"X","properties":{"a":1}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "You can only read this page");
  EXPECT_EQ(counts(), before);
  (void)take_changed();
}

// Property ids pass through as data: a key holding SQL text is stored and updated, and pages still
// has rows afterwards.
TEST_F(RecordsApi, PropertyIdsAreData) {
  std::string id = create(R"({"properties":{"x'); DROP TABLE pages;--":"v"}})").at("id");
  Json rec = body_json(server.get("/api/records/" + id));
  EXPECT_EQ(rec.at("properties"), (Json{{"x'); DROP TABLE pages;--", "v"}}));
  EXPECT_EQ(patch(id, R"({"properties":{"x'); DROP TABLE pages;--":"w"}})").status, 200);
  // begin().value() reads the single property, now w.
  EXPECT_EQ(body_json(server.get("/api/records/" + id)).at("properties").begin().value(), "w");
  EXPECT_GT(count("SELECT COUNT(*) FROM pages"), 0);
}

TEST_F(RecordsApi, ListFilters) {
  // The list is in creation order: each record gets its own time.
  for (const char* t : {"foo", "a Foo b", "FOOD", "fo", "other"}) {
    tick_time();
    create(fmt::format(R"({{"title":"{}"}})", t));
  }
  tick_time();
  std::string trashed = create(R"({"title":"foo trashed"})").at("id");
  // The trashed record also matches foo, and every case below must leave it out.
  ASSERT_EQ(server.call("DELETE", "/api/records/" + trashed).status, 204);
  Json all = list();
  ASSERT_EQ(all.at("records")[0].at("title"), "foo");
  ASSERT_EQ(all.at("records")[1].at("title"), "a Foo b");
  std::string first = all.at("records")[0].at("id");
  std::string second = all.at("records")[1].at("id");
  // The first id in upper case; ids match exactly, so it finds nothing.
  std::string upper = first;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string query;
    std::set<std::string> titles;
  };
  // q is trimmed and matched case-insensitively as a substring: "  FOO " finds foo, a Foo b and
  // FOOD but not fo; a blank q filters nothing. ids is split on commas without trimming, so a
  // space before the second id loses it; an empty ids gives none; ids and q combine.
  const std::vector<Case> cases = {
      {"", {"foo", "a Foo b", "FOOD", "fo", "other"}},
      {"?q=%20%20FOO%20", {"foo", "a Foo b", "FOOD"}},
      {"?q=+foo+", {"foo", "a Foo b", "FOOD"}},
      {"?q=%20%20", {"foo", "a Foo b", "FOOD", "fo", "other"}},
      {"?ids=", {}},
      {"?ids=" + first, {"foo"}},
      {"?ids=" + first + "," + second, {"foo", "a Foo b"}},
      {"?ids=" + first + ",%20" + second, {"foo"}},
      {"?ids=" + upper, {}},
      {"?ids=" + trashed, {}},
      {"?ids=" + first + "," + second + "&q=b", {"a Foo b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Json page = list(c.query);
    EXPECT_EQ(titles(page), c.titles);
    // total counts the filtered records, and everything fits in one page with no cursor.
    EXPECT_EQ(page.at("total"), c.titles.size());
    EXPECT_EQ(page.at("has_more"), false);
    EXPECT_EQ(page.at("next_cursor"), nullptr);
    EXPECT_EQ(page.at("revision"), revision());
  }
  // A repeated q parameter is refused.
  EXPECT_EQ(server.get("/api/databases/" + db_id + "/records?q=a&q=b").status, 400);
}

TEST_F(RecordsApi, PatchTitleThenEachProperty) {
  set_server_mode();
  Json rec = create(R"({"title":"A","properties":{"x":1}})");
  std::string id = rec.at("id");
  Uuid rid = *Uuid::parse(id);
  Uuid page = *Uuid::parse(rec.at("page_id").get<std::string>());
  (void)take_changed();
  auto ops = outbox().size();

  // The same value writes nothing and still answers and signals.
  std::string stamp = field_hlc(rid, "p:x");
  Reply r = patch(id, R"({"title":"A","properties":{"x":1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field_hlc(rid, "p:x"), stamp);
  EXPECT_EQ(outbox().size(), ops);
  EXPECT_TRUE(take_changed());

  // 1.0 is another value than 1: one record.set (the creation was sent).
  sql("UPDATE outbox SET sent=1", {});
  r = patch(id, R"({"properties":{"x":1.0}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(field_hlc(rid, "p:x"), stamp);
  ASSERT_EQ(outbox().size(), ops + 1);
  EXPECT_EQ(outbox().back().first, "record.set");
  EXPECT_TRUE(take_changed());

  // The title goes first and stays when the properties are refused.
  r = patch(id, R"({"title":"B","properties":"s"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "Properties must be an object");
  EXPECT_EQ((*store().get_page(page))->title, "B");
  EXPECT_FALSE(take_changed());

  // 1001 characters is over the patch limit, while creation took 5000.
  r = patch(id, R"({"title":")" + std::string(1001, 'l') + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "the title is too long");
  EXPECT_FALSE(take_changed());

  // null is stored as a value; new ids are added; an empty title is fine.
  Json after = body_json(patch(id, R"({"title":"","properties":{"x":null,"y":"new"}})"));
  EXPECT_EQ(after.at("title"), "");
  EXPECT_EQ(after.at("properties"), (Json{{"x", nullptr}, {"y", "new"}}));

  // A read-only record page: 403, properties before it in byte order stay.
  set_column(page, "permission", std::int64_t{2});
  r = patch(id, R"({"properties":{"y":"again"}})");
  EXPECT_EQ(r.status, 403);
  (void)take_changed();
}

// After DELETE the record answers 404 Not found to GET, PATCH and a second DELETE, none of which
// signal a change; a malformed id gives 400 instead.
TEST_F(RecordsApi, DeleteHidesTheRecord) {
  std::string id = create(R"({"title":"Bye"})").at("id");
  (void)take_changed();
  Reply r = server.call("DELETE", "/api/records/" + id);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(take_changed());
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PATCH", R"({"title":"X"})"}, {"DELETE", ""}}) {
    r = server.call(method, "/api/records/" + id, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(error_of(r), "Not found");
  }
  EXPECT_FALSE(take_changed());
  EXPECT_EQ(list().at("total"), 0);
  EXPECT_EQ(server.get("/api/records/" + Uuid::new_v4().to_string()).status, 404);
  EXPECT_EQ(server.get("/api/records/nope").status, 400);
}

// revision follows creations and title changes: a property edit leaves it, a rename raises it, and
// deleting leaves it.
TEST_F(RecordsApi, RevisionMovesWithCreationsAndRenamesOnly) {
  std::int64_t start = revision();
  tick_time();
  std::string id = create(R"({"title":"R","properties":{"x":1}})").at("id");
  std::int64_t created = revision();
  EXPECT_GT(created, start);
  tick_time();
  ASSERT_EQ(patch(id, R"({"properties":{"x":2}})").status, 200);
  EXPECT_EQ(revision(), created);
  tick_time();
  ASSERT_EQ(patch(id, R"({"title":"Renamed"})").status, 200);
  std::int64_t renamed = revision();
  EXPECT_GT(renamed, created);
  tick_time();
  ASSERT_EQ(server.call("DELETE", "/api/records/" + id).status, 204);
  EXPECT_EQ(revision(), renamed);  // the trashed record's page still counts
  EXPECT_EQ(list().at("revision"), renamed);
  // Asking for changes since the creation revision reports changed with the current revision.
  auto changes = body_json(server.get(fmt::format("/api/databases/{}/changes?since={}", db_id, created)));
  EXPECT_EQ(changes, (Json{{"changed", true}, {"revision", renamed}}));
}

// The list written straight from the rows against the reply built as before:
// list_records, record_json per record, the revision, one JSON object dumped.
TEST_F(RecordsApi, ListReplyIsTheBytesOfTheObjectItReplaces) {
  // Twelve records whose titles need escaping (quotes, tab, a control character, non-ASCII) and
  // whose properties hold a float, a nested object and an empty array.
  for (int i = 0; i < 12; ++i) {
    create(fmt::format(R"({{"title":"r{} \"q\" \u00e9\t\u0001","properties":{{"n":{},"f":1.5,"s":"\u65e5","o":{{"b":[],"a":null}}}}}})",
                       i, i));
  }
  std::string trashed = create(R"({"title":"gone"})").at("id");
  ASSERT_EQ(server.call("DELETE", "/api/records/" + trashed).status, 204);
  Json rows = list();
  // The trashed record is left out.
  ASSERT_EQ(rows.at("records").size(), 12u);
  // Odd rows a handler never writes: a title that is not UTF-8, a read-only
  // page, a page row gone, a page of time 1 (version 1).
  std::string a = rows.at("records")[0].at("page_id"), b = rows.at("records")[1].at("page_id"),
              c = rows.at("records")[2].at("page_id"), d = rows.at("records")[3].at("page_id");
  sql("UPDATE pages SET title=?1 WHERE id=?2", {std::string("bad \xff\xfe title"), a});
  sql("UPDATE pages SET permission=2 WHERE id=?1", {b});
  sql("DELETE FROM pages WHERE id=?1", {c});
  sql("UPDATE pages SET updated_at=1, created_at=-5 WHERE id=?1", {d});

  // Builds the expected body: each untrashed row through record_json, then has_more, next_cursor,
  // total, records and revision dumped as one object.
  auto old_reply = [&]() {
    Uuid db = *Uuid::parse(db_id);
    auto records = store().list_records(db);
    EXPECT_TRUE(records);
    Json list = Json::array();
    for (const auto& row : *records) {
      if (row.trashed) continue;
      auto j = record_json(store(), row);
      EXPECT_TRUE(j);
      list.push_back(*j);
    }
    auto revision = brantle::database_revision(store(), db);
    EXPECT_TRUE(revision);
    Json page = Json::object();
    page["has_more"] = false;
    page["next_cursor"] = nullptr;
    page["total"] = list.size();
    page["records"] = std::move(list);
    page["revision"] = *revision;
    return json_dump(page);
  };
  Reply now = server.get("/api/databases/" + db_id + "/records");
  EXPECT_EQ(now.status, 200);
  // Byte equality, so the endpoint must match json_dump's key order, escaping and number format
  // even for the odd rows above.
  EXPECT_EQ(now.body, old_reply());
}

TEST_F(RecordsApi, RecordContextOfThePagesApi) {
  Json rec = create(R"({"title":"Ctx","properties":{"k":"v"}})");
  Reply r = server.get("/api/pages/" + rec.at("page_id").get<std::string>() + "/record-context");
  ASSERT_EQ(r.status, 200) << r.body;
  Json ctx = body_json(r);
  EXPECT_EQ(ctx.at("database"), body_json(server.get("/api/databases/" + db_id)));
  EXPECT_EQ(ctx.at("record"), body_json(server.get("/api/records/" + rec.at("id").get<std::string>())));
  // The context holds exactly database and record, each equal to its own endpoint's reply.
  EXPECT_EQ(ctx.size(), 2u);

  // An ordinary page, the database's own page, an unknown page: 404.
  for (const std::string& page : {make_page("Plain").to_string(), database.at("page_id").get<std::string>(),
                                  Uuid::new_v4().to_string()}) {
    r = server.get("/api/pages/" + page + "/record-context");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_of(r), "Not found");
  }
  // A page id that is not a UUID gives 400 rather than 404.
  EXPECT_EQ(server.get("/api/pages/x/record-context").status, 400);
}

}  // namespace
}  // namespace brantle::local
