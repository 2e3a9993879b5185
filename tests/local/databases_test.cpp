/*
 * Exercises the local databases HTTP API through the PagesFixture server: creation, validation,
 * stored default views, PATCH rules, trashing, change polling, and the fixed answers of some
 * endpoints. DatabasesApi adds helpers that send JSON, parse ids and count rows in databases,
 * pages, fields and outbox, so a refused request can be shown to store nothing. Most tests check
 * three things together: the reply, the rows in the store, and the change signal read through
 * take_changed. SetUp clears the runtime variable, and tests set it where needed, because it
 * decides which views a creation stores.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/databases.h"
#include "apps/desktop/local/helpers.h"
#include "local/pages_fixture.h"

namespace brantle::local {
namespace {

using testing::EnvGuard;
using testing::PagesFixture;
using testing::Reply;

constexpr const char* kDatabaseIcon = "\xF0\x9F\x97\x83\xEF\xB8\x8F";  // U+1F5C3 U+FE0F
constexpr const char* kNameError = "The name must contain between 1 and 1000 bytes";
constexpr const char* kSchemaShape = "each property needs a unique id, a name and a type";

// Builds a string of n copies of piece, used here for titles whose byte count differs from their
// character count.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string error_of(const Reply& r) {
  auto v = parse_json(r.body);
  // When the body is not an object with an error field, the raw body is returned in angle
  // brackets, so a failed comparison shows what actually came back.
  if (!v || !v->is_object() || !v->contains("error")) return "<" + r.body + ">";
  return v->at("error").get<std::string>();
}

class DatabasesApi : public PagesFixture {
 protected:
  // Each test starts on the desktop runtime, where a creation stores a single table view.
  void SetUp() override { env.unset("BRANTLE_DESKTOP_RUNTIME"); }

  Json create(const std::string& body) {
    Reply r = send_json("POST", "/api/databases", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }
  Uuid id_of(const Json& j, const char* key = "id") {
    // An id that does not parse becomes the nil UUID rather than an empty optional.
    return Uuid::parse(j.at(key).get<std::string>()).value_or(Uuid::nil());
  }
  Json show(const Uuid& id) { return body_json(server.get("/api/databases/" + id.to_string())); }
  Reply patch(const Uuid& id, const std::string& body) {
    return send_json("PATCH", "/api/databases/" + id.to_string(), body);
  }
  // Rows that a refused creation must leave alone.
  std::vector<std::int64_t> counts() {
    return {count("SELECT COUNT(*) FROM databases"), count("SELECT COUNT(*) FROM pages"),
            count("SELECT COUNT(*) FROM fields"), count("SELECT COUNT(*) FROM outbox")};
  }

  EnvGuard env;
};

TEST_F(DatabasesApi, CreateAnswersTheTrimmedTitleAndOneTableView) {
  Reply r = send_json("POST", "/api/databases", R"({"title":"  Tasks "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw body must begin with these keys in this order, which shows the keys are written
  // compactly and sorted.
  EXPECT_EQ(r.body.rfind(R"({"can_edit":true,"can_manage":true,"created_at":")", 0), 0u) << r.body;
  Json db = body_json(r);
  Uuid id = id_of(db);
  EXPECT_EQ(db.at("title"), "Tasks");
  EXPECT_EQ(db.at("description"), "");
  EXPECT_EQ(db.at("record_layout"), Json::object());
  EXPECT_EQ(db.at("schema"), Json::array());
  EXPECT_EQ(db.at("owner_id"), body_json(server.get("/api/auth/me")).at("id"));
  // Without the mobile runtime, a creation stores exactly this one table view.
  Json view = {{"filters", Json::array()},
               {"id", Uuid::new_v5(id, "default-view").to_string()},
               {"name", "Table"},
               {"sorts", Json::array()},
               {"type", "table"}};
  EXPECT_EQ(db.at("views"), Json::array({view}));

  // The database gets a new page that carries the trimmed title, the database icon and a link back
  // to the database id.
  auto page = store().get_page(id_of(db, "page_id"));
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->title, "Tasks");
  EXPECT_EQ((*page)->icon, kDatabaseIcon);
  EXPECT_EQ((*page)->database_id, id);
  EXPECT_EQ(db.at("created_at"), format_timestamp((*page)->created_at));
  EXPECT_TRUE(take_changed());

  // The views are stored with the database, the same on every read; another
  // database gets other ids.
  EXPECT_EQ(show(id).at("views"), db.at("views"));
  EXPECT_EQ(body_json(server.get("/api/databases")), Json::array({show(id)}));
  Json other = create(R"({"title":"Other"})");
  // View ids are derived from the database id, so the second database's view id differs.
  EXPECT_NE(other.at("views")[0].at("id"), view.at("id"));
}

TEST_F(DatabasesApi, ViewIdsAreNameBasedOnTheDatabaseId) {
  // Python: uuid.uuid5(uuid.UUID("0b7e4b8e-..."), "default-view") and so on.
  Uuid ns = *Uuid::parse("0b7e4b8e-2c1a-4d5e-9f00-123456789abc");
  // Fixed expected ids pin down the name-based derivation: changing either the namespace or the
  // name string changes them.
  EXPECT_EQ(view_json(ns, "default-view", "Table", "table").at("id"), "b1d0ddb0-7dbd-52f3-ba88-3774cc8430a0");
  EXPECT_EQ(view_json(ns, "phone-list-view", "List", "list").at("id"), "22c4d5a1-b0f4-52c9-b31f-3d95c4b5760a");
  Json board = view_json(ns, "phone-board-view", "Board", "board", Json("p2"));
  EXPECT_EQ(board.at("id"), "7bd6aabf-3ede-58ab-b20e-0cff544cb78b");
  // The output is compact with sorted keys, and group_by is present only when it was given.
  EXPECT_EQ(json_dump(board), R"({"filters":[],"group_by":"p2","id":"7bd6aabf-3ede-58ab-b20e-0cff544cb78b",)"
                              R"("name":"Board","sorts":[],"type":"board"})");
}

TEST_F(DatabasesApi, RefusedCreationsStoreNothing) {
  // Server mode is on, so a creation that slipped through would also show up as outbox rows.
  set_server_mode();
  Uuid plain = make_page("Plain");
  Json db = create(R"({"title":"Holder"})");
  Uuid db_page = id_of(db, "page_id");
  Json record = body_json(send_json("POST", "/api/databases/" + db.at("id").get<std::string>() + "/records", "{}"));
  Uuid record_page = id_of(record, "page_id");
  Uuid read_only = make_page("Read only");
  // Permission 2 makes the page read-only, which produces the 403 cases below.
  set_column(read_only, "permission", std::int64_t{2});
  Uuid trashed = make_page("Trashed");
  ASSERT_TRUE(store().trash_page(trashed));
  (void)take_changed();

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  auto with_page = [](const Uuid& p) { return fmt::format(R"({{"title":"T","page_id":"{}"}})", p.to_string()); };
  // The cases cover the name bounds, the schema shape, the page_id and parent_id targets, and the
  // description limit. The 1001-byte title shows that the name limit counts bytes, not characters.
  const std::vector<Case> cases = {
      {R"({"title":"   "})", 400, kNameError},
      {R"({"title":17})", 400, kNameError},
      {"{}", 400, kNameError},
      {"[]", 400, kNameError},
      {R"({"title":")" + repeat("\xC3\xA9", 500) + R"(a"})", 400, kNameError},  // 1001 bytes, 501 characters
      {R"({"title":"T","schema":null})", 400, "the schema must be a list of properties"},
      {R"({"title":"T","schema":{}})", 400, "the schema must be a list of properties"},
      {R"({"title":"T","schema":[{"id":")" + std::string(101, 'x') + R"(","name":"N","type":"text"}]})", 400,
       kSchemaShape},
      {R"({"title":"T","schema":[{"id":"a","name":" \t","type":"text"}]})", 400, kSchemaShape},
      {R"({"title":"T","schema":[{"id":"a","name":"A"}]})", 400, kSchemaShape},
      {R"({"title":"T","schema":[{"id":"a","name":"A","type":"t"},{"id":"a","name":"B","type":"t"}]})", 400,
       kSchemaShape},
      {R"({"title":"T","page_id":"x"})", 400, "Invalid page_id"},
      {with_page(record_page), 400, "this page already has a database"},
      {with_page(db_page), 400, "this page already has a database"},
      {with_page(read_only), 403, "You can only read this page"},
      {with_page(trashed), 400, "the page is in the trash"},
      {with_page(Uuid::new_v4()), 404, "Not found"},
      {fmt::format(R"({{"title":"T","parent_id":"{}"}})", read_only.to_string()), 403, "You can only read this page"},
      {R"({"title":"T","description":")" + std::string(20001, 'd') + R"("})", 400,
       "the description is longer than 20000 bytes"},
  };
  // Every refusal must leave all four row counts and the change signal as they were.
  auto before = counts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    Reply r = send_json("POST", "/api/databases", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(counts(), before);
    EXPECT_FALSE(take_changed());
  }
  (void)plain;
}

TEST_F(DatabasesApi, LongestNameAndDescriptionPass) {
  // 500 two-byte characters reach the 1000-byte limit exactly, and the spaces around them are
  // trimmed before the check.
  std::string title = repeat("\xC3\xA9", 500);  // 1000 bytes
  Json db = create(R"({"title":"  )" + title + R"(  ","description":")" + std::string(20000, 'd') + R"("})");
  EXPECT_EQ(db.at("title"), title);
  EXPECT_EQ(db.at("description").get<std::string>().size(), 20000u);
}

TEST_F(DatabasesApi, PageIdAndParentIdChooseTheTarget) {
  Uuid existing = make_page("Existing");
  Uuid parent = make_page("Parent");
  auto pages = [&] { return count("SELECT COUNT(*) FROM pages"); };

  // A numeric page_id is no page id: a new page is made.
  auto n = pages();
  // A page_id that is not a string counts as absent.
  Json numeric = create(R"({"title":"A","page_id":7})");
  EXPECT_EQ(pages(), n + 1);
  EXPECT_NE(id_of(numeric, "page_id"), existing);

  // A parent_id that is not a UUID makes a top-level page; a UUID a sub-page.
  Json top = create(R"({"title":"B","parent_id":"nope"})");
  // A parent_id that does not parse is dropped rather than refused.
  EXPECT_EQ((*store().get_page(id_of(top, "page_id")))->parent_id, std::nullopt);
  Json sub = create(fmt::format(R"({{"title":"C","parent_id":"{}"}})", parent.to_string()));
  EXPECT_EQ((*store().get_page(id_of(sub, "page_id")))->parent_id, parent);

  // page_id wins over parent_id; the page keeps its title and icon.
  n = pages();
  // With both given, page_id is used and parent_id is ignored, so no page is created and the
  // existing page stays top-level.
  Json on_page = create(fmt::format(R"({{"title":"D","page_id":"{}","parent_id":"{}"}})", existing.to_string(),
                                    parent.to_string()));
  EXPECT_EQ(pages(), n);
  EXPECT_EQ(id_of(on_page, "page_id"), existing);
  auto page = *store().get_page(existing);
  EXPECT_EQ(page->title, "Existing");
  EXPECT_EQ(page->parent_id, std::nullopt);
  EXPECT_EQ(page->database_id, id_of(on_page));
}

// Four properties are given, and the board is grouped by s, the status property, which is listed
// before the select x.
TEST_F(DatabasesApi, MobileRuntimeAddsListAndBoardViews) {
  env.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  Json db = create(R"({"title":"M","schema":[{"id":"a","name":"A","type":"text"},{"id":"s","name":"S","type":"status"},)"
                   R"({"id":"c","name":"C","type":"text"},{"id":"x","name":"X","type":"select"}]})");
  Uuid id = id_of(db);
  Json views = db.at("views");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0], view_json(id, "phone-list-view", "List", "list"));
  EXPECT_EQ(views[1], view_json(id, "default-view", "Table", "table"));
  EXPECT_EQ(views[2], view_json(id, "phone-board-view", "Board", "board", Json("s")));
  // Stored at creation: the desktop runtime later shows the same list.
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  EXPECT_EQ(show(id).at("views"), views);
  // Without a select or status property there is no board.
  env.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  // Type matching is case-sensitive: "Select" is not a select, so only the list and table views
  // are stored.
  EXPECT_EQ(create(R"({"title":"N","schema":[{"id":"a","name":"A","type":"Select"}]})").at("views").size(), 2u);
}

TEST_F(DatabasesApi, PermissionAndAMissingPageShowInTheObject) {
  Json db = create(R"({"title":"P"})");
  Uuid id = id_of(db);
  // Permission 3 on the database keeps editing but removes managing.
  sql("UPDATE databases SET permission=3 WHERE id=?1", {id.to_string()});
  Json shown = show(id);
  EXPECT_EQ(shown.at("can_edit"), true);
  EXPECT_EQ(shown.at("can_manage"), false);

  sql("DELETE FROM pages WHERE id=?1", {db.at("page_id").get<std::string>()});
  shown = show(id);
  // Without its page, the database reports epoch timestamps.
  EXPECT_EQ(shown.at("created_at"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(shown.at("updated_at"), "1970-01-01T00:00:00.000Z");
  // Without a page and records the revision is 0.
  EXPECT_EQ(body_json(server.get("/api/databases/" + id.to_string() + "/changes")).at("revision"), 0);
  // Without a page it is not listed.
  EXPECT_EQ(body_json(server.get("/api/databases")), Json::array());
}

TEST_F(DatabasesApi, ServerModeQueuesThePageThenTheDatabase) {
  // Standalone: nothing queued.
  create(R"({"title":"Alone"})");
  EXPECT_TRUE(outbox().empty());

  set_server_mode();
  Json db = create(R"({"title":"Shared","schema":[{"id":"a","name":"A","type":"text"}]})");
  // A new page is queued before the database that points to it.
  auto ops = outbox();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].first, "page.create");
  EXPECT_EQ(ops[1].first, "database.create");
  auto page_payload = parse_json(ops[0].second);
  EXPECT_EQ(page_payload->at("page_id"), db.at("page_id"));
  EXPECT_EQ(page_payload->at("icon"), kDatabaseIcon);
  auto payload = parse_json(ops[1].second);
  ASSERT_TRUE(payload);
  std::string hlc = payload->at("clocks").at("title").get<std::string>();
  // The clock stamp has a fixed length and is shared by title, description, schema and the page's
  // title clock, because all of them are written in one creation.
  EXPECT_EQ(hlc.size(), 52u);
  Json expected = {{"clocks", {{"description", hlc}, {"schema", hlc}, {"title", hlc}}},
                   {"database_id", db.at("id")},
                   {"description", ""},
                   {"id", payload->at("id")},
                   {"op", "database.create"},
                   {"page_id", db.at("page_id")},
                   {"schema", db.at("schema")},
                   {"title", "Shared"}};
  // The payload is compared byte for byte against the compact dump, so key order matters.
  EXPECT_EQ(ops[1].second, json_dump(expected));  // compact, keys in byte order
  EXPECT_EQ(page_payload->at("clocks").at("title"), hlc);

  // On an existing page only the database is queued.
  Uuid page = make_page("Host");
  auto before = outbox().size();
  create(fmt::format(R"({{"title":"On page","page_id":"{}"}})", page.to_string()));
  ops = outbox();
  ASSERT_EQ(ops.size(), before + 1);
  EXPECT_EQ(ops.back().first, "database.create");

  // A description rides in the unsent creation.
  before = ops.size();
  // A new page again means two operations, and the description travels inside the database.create
  // payload.
  Json described = create(R"({"title":"Described","description":"About"})");
  ops = outbox();
  ASSERT_EQ(ops.size(), before + 2);
  EXPECT_EQ(parse_json(ops.back().second)->at("description"), "About");
  EXPECT_EQ(described.at("description"), "About");
}

TEST_F(DatabasesApi, PatchAppliesEachKeyOnItsOwn) {
  Json db = create(R"({"title":"Base","schema":[{"id":"a","name":"A","type":"text","n":1}]})");
  Uuid id = id_of(db);
  (void)take_changed();
  auto stamps = [&] {
    return std::vector<std::string>{field_hlc(id, "title"), field_hlc(id, "description"), field_hlc(id, "schema")};
  };
  auto before = stamps();

  // Unchanged values (the schema's keys in another order) write nothing.
  Reply r = patch(id, R"({"title":" Base ","description":"","schema":[{"type":"text","n":1,"name":"A","id":"a"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stamps(), before);
  // The change signal is raised even when nothing was written.
  EXPECT_TRUE(take_changed());
  // A body that is no object changes nothing.
  EXPECT_EQ(patch(id, "[1]").status, 200);
  EXPECT_EQ(stamps(), before);
  EXPECT_TRUE(take_changed());
  // 1.0 is not 1: the schema changes.
  EXPECT_EQ(patch(id, R"({"schema":[{"id":"a","name":"A","type":"text","n":1.0}]})").status, 200);
  EXPECT_NE(field_hlc(id, "schema"), before[2]);
  (void)take_changed();

  // A null title is the name error; a number clears the description.
  r = patch(id, R"({"title":null})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), kNameError);
  EXPECT_FALSE(take_changed());
  EXPECT_EQ(patch(id, R"({"description":"Words"})").status, 200);
  // A description that is not a string is stored as empty.
  Json cleared = body_json(patch(id, R"({"description":5})"));
  EXPECT_EQ(cleared.at("description"), "");
  (void)take_changed();

  // A new title then a bad schema: 400, the title stays, no signal.
  r = patch(id, R"({"title":"Renamed","schema":[{"id":"a"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), kSchemaShape);
  EXPECT_EQ(show(id).at("title"), "Renamed");
  EXPECT_FALSE(take_changed());
  r = patch(id, R"({"description":")" + std::string(20001, 'x') + R"("})");
  EXPECT_EQ(error_of(r), "the description is longer than 20000 bytes");

  // Views: a list is stored as it is, [] shows the defaults again; an object
  // is refused. Views never touch the fields or the outbox.
  auto fields = count("SELECT COUNT(*) FROM fields");
  Json mine = Json::array({Json{{"id", "v1"}, {"type", "calendar"}}});
  // Views are stored exactly as sent; their contents are not checked.
  EXPECT_EQ(body_json(patch(id, R"({"views":[{"id":"v1","type":"calendar"}]})")).at("views"), mine);
  r = patch(id, R"({"views":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "views must be a list");
  // An empty list brings back the single default table view, with the same derived id as before.
  EXPECT_EQ(body_json(patch(id, R"({"views":[]})")).at("views"),
            Json::array({view_json(id, "default-view", "Table", "table")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fields"), fields);
  // The page keeps its own title.
  EXPECT_EQ((*store().get_page(id_of(db, "page_id")))->title, "Base");
}

TEST_F(DatabasesApi, DeleteTrashesOnlyThePage) {
  Json db = create(R"({"title":"Gone"})");
  Uuid id = id_of(db);
  Reply rec = send_json("POST", "/api/databases/" + id.to_string() + "/records", R"({"title":"R"})");
  ASSERT_EQ(rec.status, 201);
  (void)take_changed();
  // Deleting a database only trashes its page, and the reply has no body and no content type.
  Reply r = server.call("DELETE", "/api/databases/" + id.to_string());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_TRUE(take_changed());
  // A second delete finds the page already in the trash.
  r = server.call("DELETE", "/api/databases/" + id.to_string());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "the page is in the trash");

  // Hidden from the list, still shown by id, records untouched and editable.
  EXPECT_EQ(body_json(server.get("/api/databases")), Json::array());
  EXPECT_EQ(show(id).at("title"), "Gone");
  Json records = body_json(server.get("/api/databases/" + id.to_string() + "/records"));
  EXPECT_EQ(records.at("total"), 1);
  std::string record_id = body_json(rec).at("id");
  EXPECT_EQ(send_json("PATCH", "/api/records/" + record_id, R"({"properties":{"a":1}})").status, 200);
  // Only a creation checks the database page.
  r = send_json("POST", "/api/databases/" + id.to_string() + "/records", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "the page is in the trash");

  // Permission before trash.
  sql("UPDATE pages SET permission=2 WHERE id=?1", {db.at("page_id").get<std::string>()});
  r = server.call("DELETE", "/api/databases/" + id.to_string());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "You can only read this page");
}

TEST_F(DatabasesApi, UnknownDatabasesAndBadIds) {
  std::string unknown = Uuid::new_v4().to_string();
  struct Case {
    std::string method, target, body;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/databases/" + unknown, ""},
                                         {"PATCH", "/api/databases/" + unknown, "{}"},
                                         {"DELETE", "/api/databases/" + unknown, ""},
                                         {"GET", "/api/databases/" + unknown + "/records", ""},
                                         {"POST", "/api/databases/" + unknown + "/records", "{}"},
                                         {"GET", "/api/databases/" + unknown + "/changes?since=1", ""}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Every route that takes a database id answers the same JSON 404 for an unknown id.
    Reply r = server.call(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Not found"})");
    // The same paths with an id that is not a UUID: the HTTP layer's text.
    std::string bad = c.target;
    // With an id that is not a UUID, the request fails before the handler, with a plain-text 400.
    bad.replace(bad.find(unknown), unknown.size(), "nope");
    r = server.call(c.method, bad, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(body_json(server.get("/api/databases")), Json::array());
  // A body that is not JSON never reaches the handler.
  Reply r = server.call("POST", "/api/databases", {{"Content-Type", "application/json"}}, "{");
  EXPECT_EQ(r.status, 400);
  r = server.call("POST", "/api/databases", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(r.status, 415);
}

TEST_F(DatabasesApi, ChangesComparesTheRevision) {
  Json db = create(R"({"title":"Watched"})");
  std::string base = "/api/databases/" + db.at("id").get<std::string>();
  auto changes = [&](const std::string& query) { return body_json(server.get(base + "/changes" + query)); };
  std::int64_t rev = changes("").at("revision").get<std::int64_t>();
  // Without records, the revision equals the page's updated_at.
  EXPECT_EQ(rev, (*store().get_page(id_of(db, "page_id")))->updated_at);
  EXPECT_EQ(changes(""), (Json{{"changed", false}, {"revision", rev}}));
  EXPECT_EQ(changes(fmt::format("?since={}", rev)).at("changed"), false);
  // %2B decodes to "+", so a leading plus sign is accepted.
  EXPECT_EQ(changes(fmt::format("?since=%2B{}", rev)).at("changed"), false);  // "+rev"
  // Any since value that differs from the revision, including both 64-bit extremes, reports a
  // change.
  for (const std::string& since : std::vector<std::string>{"-1", "0", fmt::format("{}", rev + 1),
                                                           fmt::format("{}", rev - 1), "9223372036854775807",
                                                           "-9223372036854775808"}) {
    EXPECT_EQ(changes("?since=" + since).at("changed"), true) << since;
  }
  EXPECT_EQ(changes("?other=1&since=" + std::to_string(rev)).at("changed"), false);
  // Refused: non-numeric text, empty, a lone sign, decimals, doubled signs, a value one past the
  // 64-bit maximum, a leading space, and a repeated since parameter.
  for (std::string bad : {"abc", "", "%2B", "-", "+1", "1.0", "--1", "%2B-1", "9223372036854775808", "%201",
                          "1&since=1"}) {
    SCOPED_TRACE(bad);
    Reply r = server.get(base + "/changes?since=" + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // "+1" above is a space (form decoding), so it is refused too.
}

TEST_F(DatabasesApi, FixedAnswers) {
  // These endpoints return constant bodies for any id, even one that is not a UUID.
  for (std::string id : {"not-a-uuid", "0b7e4b8e-2c1a-4d5e-9f00-123456789abc"}) {
    Reply r = server.get("/api/databases/" + id + "/review-policy");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"can_manage":false,"enabled":false,"fields":{},"revision":0,"status_property_id":"",)"
                      R"("statuses":{}})");
    EXPECT_EQ(server.get("/api/databases/" + id + "/sources").body, R"({"sources":[]})");
    EXPECT_EQ(server.get("/api/pages/" + id + "/buttons").body, "[]");
  }
  // template-defaults does parse its id: upper-case input comes back in lower case, and an id that
  // is not a UUID gets a plain-text 400.
  Reply r = server.get("/api/databases/0B7E4B8E-2C1A-4D5E-9F00-123456789ABC/template-defaults");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"can_manage":false,"database_id":"0b7e4b8e-2c1a-4d5e-9f00-123456789abc","defaults":[],)"
                    R"("effective_template_id":null})");
  r = server.get("/api/databases/not-a-uuid/template-defaults");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace brantle::local
