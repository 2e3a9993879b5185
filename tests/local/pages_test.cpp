/*
 * Drives the desktop app's page endpoints through a running test server and checks three things:
 * the JSON they answer, the rows they leave in the store, and whether they set the change mark.
 * Most tests shape pages straight in the database with the fixture's set_column and sql, then read
 * them back through the API, so each pins how stored columns map to reply keys. The pure helpers
 * append_page_json, page_json and document_outline are tested without a server. Each TEST_F starts
 * a fresh server. Tests call take_changed just before the step under test, so earlier writes don't
 * leave the mark set.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/pages.h"
#include "local/pages_fixture.h"

namespace brantle::local {
namespace {

using testing::PagesFixture;
using testing::Reply;

// The icon a created page reports when its body names no icon, or an empty or non-string one; the
// create tests compare against these exact bytes.
constexpr const char* kDefaultIcon = "\xF0\x9F\x93\x84";

// Collects the title of each element in order so a list reply compares as a plain vector; at()
// throws if an element has no title.
std::vector<std::string> titles(const Json& pages) {
  std::vector<std::string> out;
  for (const auto& p : pages) out.push_back(p.at("title").get<std::string>());
  return out;
}

// ---- page_json and creation

class PagesApi : public PagesFixture {
 protected:
  // The account as the API reports it; its id is what owner_id of every page is expected to carry.
  Json me() { return body_json(server.get("/api/auth/me")); }
  // Reads one page through the API, so it carries the side effects of a read, such as adding the
  // page to recent and possibly setting the change mark, which several tests rely on.
  Json read(const Uuid& id) { return body_json(server.get("/api/pages/" + id.to_string())); }
};

TEST_F(PagesApi, CreateAnswers201WithTheTwentyKeys) {
  Reply r = send_json("POST", "/api/pages", R"({"title":"Plan"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  Json page = body_json(r);
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  // The twenty names in byte order; rfind with start 0 returns 0 only when the body begins with
  // that text, so the raw bytes are checked as well as the parsed keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"available_offline", "can_comment", "can_edit", "can_manage", "cover",
                                            "created_at", "database_id", "document", "document_epoch", "icon", "id",
                                            "owner_id", "parent_id", "public_token", "record_id", "revision", "title",
                                            "trashed", "updated_at", "visibility"}));
  // The wire form keeps the keys in byte order too.
  EXPECT_EQ(r.body.rfind(R"({"available_offline":true,"can_comment":true,"can_edit":true,"can_manage":true,)", 0), 0u);

  auto id = Uuid::parse(page.at("id").get<std::string>());
  ASSERT_TRUE(id);
  EXPECT_EQ(page.at("id"), id->to_string());
  EXPECT_EQ(page.at("title"), "Plan");
  EXPECT_EQ(page.at("icon"), kDefaultIcon);
  EXPECT_EQ(page.at("available_offline"), true);  // a new page has an empty stored document
  EXPECT_EQ(page.at("cover"), nullptr);
  EXPECT_EQ(page.at("public_token"), nullptr);
  EXPECT_EQ(page.at("database_id"), nullptr);
  EXPECT_EQ(page.at("record_id"), nullptr);
  EXPECT_EQ(page.at("parent_id"), nullptr);
  EXPECT_EQ(page.at("revision"), 1);
  EXPECT_EQ(page.at("trashed"), false);
  EXPECT_EQ(page.at("visibility"), "private");
  EXPECT_EQ(page.at("document"), Json::parse(R"({"content":[],"type":"doc"})"));
  // Without a stored epoch, a page reports a name-based UUID derived from its own id and a
  // constant name, so the same page always gets the same epoch; a stored epoch replaces it, as the
  // rights test shows.
  EXPECT_EQ(page.at("document_epoch"), Uuid::new_v5(*id, "mossa-desktop-epoch").to_string());
  EXPECT_EQ(page.at("owner_id"), me().at("id"));
  auto row = store().get_page(*id);
  ASSERT_TRUE(row && *row);
  // Both stamps are formatted from the stored row, so the reply carries the store's times rather
  // than the time of the reply.
  EXPECT_EQ(page.at("created_at"), format_timestamp((*row)->created_at));
  EXPECT_EQ(page.at("updated_at"), format_timestamp((*row)->updated_at));
  // The formatted stamp has a constant width of 24 characters.
  EXPECT_EQ(page.at("created_at").get<std::string>().size(), 24u);

  // Creating a page sets the change mark and adds the page to the recent list exactly once.
  EXPECT_TRUE(take_changed());
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent WHERE page_id='" + id->to_string() + "'"), 1);
}

TEST_F(PagesApi, CreateBodies) {
  Uuid parent = make_page("Parent");
  struct Case {
    std::string body;
    int status;
    std::string title, icon;
    Json parent_id;
  };
  const std::string big(5000, 'x');  // no length limit on creation
  // A body that is not an object counts as one with no keys, a non-string title becomes empty, and
  // an empty or non-string icon falls back to the default. A parent given as bare hex is accepted
  // and answered in dashed form.
  const std::vector<Case> cases = {
      {"{}", 201, "", kDefaultIcon, nullptr},
      {"[]", 201, "", kDefaultIcon, nullptr},  // not an object: no keys
      {"7", 201, "", kDefaultIcon, nullptr},
      {R"({"title":7,"icon":""})", 201, "", kDefaultIcon, nullptr},
      {R"({"icon":false})", 201, "", kDefaultIcon, nullptr},
      {R"({"title":"A","icon":"🚀","parent_id":null})", 201, "A", "🚀", nullptr},
      {R"({"parent_id":")" + parent.to_string() + R"("})", 201, "", kDefaultIcon, parent.to_string()},
      {R"({"parent_id":")" + parent.to_hex() + R"("})", 201, "", kDefaultIcon, parent.to_string()},
      {R"({"title":")" + big + R"("})", 201, big, kDefaultIcon, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = send_json("POST", "/api/pages", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    Json page = body_json(r);
    EXPECT_EQ(page.at("title"), c.title);
    EXPECT_EQ(page.at("icon"), c.icon);
    EXPECT_EQ(page.at("parent_id"), c.parent_id);
    // Visibility follows the parent: a page under another page is inherit, a top-level page
    // private.
    EXPECT_EQ(page.at("visibility"), c.parent_id.is_null() ? "private" : "inherit");
  }
}

TEST_F(PagesApi, CreateRefusals) {
  Uuid readonly = make_page("Read only");
  // Permission 2 allows commenting but not editing, which is enough to refuse new sub-pages under
  // this page.
  set_column(readonly, "permission", std::int64_t{2});
  Uuid trashed = make_page("Gone");
  ASSERT_TRUE(store().trash_page(trashed));
  // Counted after the setup pages exist, so any page a refused request added would raise the
  // count; the mark is cleared right after for the same reason.
  const std::int64_t before = count("SELECT COUNT(*) FROM pages");
  (void)take_changed();

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each refusal answers a JSON error object: any non-string parent_id or a string that is no UUID
  // is a 400, an unknown id a 404, a parent the user can only read a 403, and a trashed parent a
  // 400.
  const std::vector<Case> cases = {
      {R"({"parent_id":5})", 400, "Invalid parent_id"},
      {R"({"parent_id":"nope","title":"x"})", 400, "Invalid parent_id"},
      {R"({"parent_id":true})", 400, "Invalid parent_id"},
      {R"({"parent_id":[]})", 400, "Invalid parent_id"},
      {R"({"parent_id":")" + Uuid::new_v4().to_string() + R"("})", 404, "Not found"},
      {R"({"parent_id":")" + readonly.to_string() + R"("})", 403, "You can only read this page"},
      {R"({"parent_id":")" + trashed.to_string() + R"("})", 400, "the page is in the trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send_json("POST", "/api/pages", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_json(r), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), before);  // nothing created
  EXPECT_FALSE(take_changed());

  // What the HTTP layer refuses in plain text.
  Reply not_json = send_json("POST", "/api/pages", "{title:");
  // A body that is not JSON never reaches the page handler, so it gets a plain-text 400 instead of
  // the JSON error object; a request with no Content-Type is a 415.
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.header("Content-Type"), "text/plain; charset=utf-8");
  Reply no_type = server.call("POST", "/api/pages", {}, "{}");
  EXPECT_EQ(no_type.status, 415);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), before);
}

TEST_F(PagesApi, PageJsonRightsVisibilityAndIds) {
  Uuid team = Uuid::new_v4(), db = Uuid::new_v4(), rec = Uuid::new_v4();
  Uuid parent = make_page("Parent");
  struct Case {
    const char* name;
    std::int64_t permission;
    bool comment, edit, manage;
    bool with_parent, with_team;
    const char* visibility;
  };
  // Rights rise with permission: comment from 2, edit from 3, manage from 4, so -5, 0 and 1 grant
  // nothing and 9'000'000'000 grants all three. A parent makes visibility inherit even when a
  // teamspace is set (commenter); a top-level page in a teamspace is team; any other page is
  // private.
  const Case cases[] = {
      {"owner", 4, true, true, true, false, false, "private"},
      {"editor", 3, true, true, false, false, true, "team"},
      {"commenter", 2, true, false, false, true, true, "inherit"},
      {"reader", 1, false, false, false, true, false, "inherit"},
      {"none", 0, false, false, false, false, false, "private"},
      {"negative", -5, false, false, false, false, true, "team"},
      {"huge", 9'000'000'000, true, true, true, false, false, "private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Uuid id = make_page(c.name, c.with_parent ? std::optional<Uuid>(parent) : std::nullopt);
    // Permission is written after creation, so the reply reflects the stored column, not anything
    // chosen by create.
    set_column(id, "permission", c.permission);
    if (c.with_team) set_column(id, "teamspace_id", id_text(team));
    Json page = read(id);
    EXPECT_EQ(page.at("can_comment"), c.comment);
    EXPECT_EQ(page.at("can_edit"), c.edit);
    EXPECT_EQ(page.at("can_manage"), c.manage);
    EXPECT_EQ(page.at("visibility"), c.visibility);
  }

  Uuid linked = make_page("Linked");
  set_column(linked, "database_id", id_text(db));
  set_column(linked, "record_id", id_text(rec));
  // A stored epoch is reported as it stands, in place of the derived one.
  set_column(linked, "epoch", std::string("server-epoch-7"));
  Json page = read(linked);
  EXPECT_EQ(page.at("database_id"), db.to_string());
  EXPECT_EQ(page.at("record_id"), rec.to_string());
  EXPECT_EQ(page.at("document_epoch"), "server-epoch-7");
  set_column(linked, "epoch", std::string());
  EXPECT_EQ(read(linked).at("document_epoch"), "");  // a stored empty epoch stays empty
}

// The text writer append_page_json must give byte for byte what dumping page_json gives. The rows
// cover titles with escapes, control bytes, multi-byte text and invalid UTF-8; permissions with
// has_doc and trashed; and rows with every optional id set and an empty icon or epoch.
TEST(PageJsonText, WritesTheSameBytesAsThePageObject) {
  PageRow base;
  base.id = *Uuid::parse("0b7e4b8e-2c1a-4d5e-9f00-123456789abc");
  base.title = "Plan";
  base.icon = kDefaultIcon;
  base.created_at = 1'700'000'000'123;
  base.updated_at = 1'700'000'000'456;
  std::vector<PageRow> rows;
  for (const char* title : {"", "quote \" back \\ slash / tab\t nl\n \x01 \x7f", "日本語 🌱 ÀÉ",
                            "bad \xC3 utf8 \xFF\xFE end"}) {
    PageRow r = base;
    r.title = title;
    rows.push_back(r);
  }
  for (std::int64_t permission : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                  std::int64_t{4}}) {
    PageRow r = base;
    r.permission = permission;
    // In C++ -1 % 2 is -1, so has_doc is set only for 2 and 4, and trashed only for 3.
    r.has_doc = permission % 2 == 0;
    r.trashed = permission == 3;
    rows.push_back(r);
  }
  {
    PageRow r = base;
    r.parent_id = Uuid::new_v4();
    r.teamspace_id = Uuid::new_v4();
    r.database_id = Uuid::new_v4();
    r.record_id = Uuid::new_v4();
    r.epoch = "epoch \"7\"";
    r.icon = "";
    // A negative and a zero stamp cover the edges of timestamp writing.
    r.created_at = -5;
    r.updated_at = 0;
    rows.push_back(r);
    r.parent_id.reset();
    r.epoch = "";
    rows.push_back(r);
  }
  // Every row is written once with an owner string and once with a null owner.
  for (const Json& owner : {Json("d589c012-064d-559b-aecc-7329f7ea5145"), Json(nullptr)}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.title) + " " + std::to_string(row.permission));
      std::string text;
      append_page_json(text, row, owner);
      EXPECT_EQ(text, json_dump(page_json(row, owner)));
    }
  }
}

// ---- the list

TEST_F(PagesApi, ListAnswersAnArrayOrThePagedObject) {
  // The pages are created in this order, so the oldest-first plain list gives First, then Second.
  make_page("First");
  make_page("Second");
  Reply plain_reply = server.get("/api/pages");
  EXPECT_EQ(plain_reply.header("Content-Type"), "application/json");
  Json plain = body_json(plain_reply);
  ASSERT_TRUE(plain.is_array());
  EXPECT_EQ(titles(plain), (std::vector<std::string>{"First", "Second"}));  // oldest first

  // A limit that parses as an unsigned 64-bit number is accepted, including 0 and the largest
  // value. %2B decodes to a literal plus sign, so +7 passes, while a bare + in a query is a space,
  // and limit=+1 is refused in the next test.
  for (const char* limit : {"5", "0", "%2B7", "18446744073709551615"}) {
    SCOPED_TRACE(limit);
    Reply r = server.get(std::string("/api/pages?limit=") + limit);
    ASSERT_EQ(r.status, 200);
    Json paged = body_json(r);
    // The paged form has exactly three keys, and items holds the whole plain array.
    EXPECT_EQ(paged.size(), 3u);
    EXPECT_EQ(paged.at("has_more"), false);
    EXPECT_EQ(paged.at("next_cursor"), nullptr);
    EXPECT_EQ(paged.at("items"), plain);  // every page, whatever the limit
  }
  // Other keys are ignored, also when repeated.
  EXPECT_EQ(body_json(server.get("/api/pages?cursor=a&cursor=b&sort=x")), plain);
}

TEST_F(PagesApi, ListRefusesQueriesItCannotRead) {
  // These are values the handler cannot read. A limit that is no plain unsigned number or
  // overflows 64 bits. A navigation or trash other than exactly true or false; trash=false%20
  // carries a trailing space. A parent_id that is no UUID. A repeat of any of these keys.
  const char* queries[] = {
      "limit=x",        "limit=-1",         "limit=18446744073709551616", "limit=",     "limit=+",
      "limit=1.5",      "limit=+1",       "navigation=TRUE",            "navigation=1", "navigation=",
      "trash=yes",      "trash=false%20",   "parent_id=abc",              "parent_id=",   "q=a&q=b",
      "limit=1&limit=2", "trash=true&trash=true",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    Reply r = server.get(std::string("/api/pages?") + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.body.empty());
  }
}

TEST_F(PagesApi, ListSourcesAndFilters) {
  Uuid parent = make_page("Parent");
  Uuid child = make_page("Child apple", parent);
  Uuid record_page = make_page("Record apple", parent);
  // A record_id makes this a record page, which navigation=true leaves out.
  set_column(record_page, "record_id", id_text(Uuid::new_v4()));
  Uuid old_trash = make_page("Old trash apple", parent);
  Uuid new_trash = make_page("New trash");
  ASSERT_TRUE(store().trash_page(old_trash));
  ASSERT_TRUE(store().trash_page(new_trash));
  // updated_at is set by hand so the orders that sort by last change are known: Record 4000, Child
  // 3000, New trash 2000, Old trash 1000.
  set_column(old_trash, "updated_at", std::int64_t{1000});
  set_column(new_trash, "updated_at", std::int64_t{2000});
  set_column(child, "updated_at", std::int64_t{3000});
  set_column(record_page, "updated_at", std::int64_t{4000});
  const std::string p = parent.to_string();

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // Trashed pages appear only with trash=true. The default and navigation lists keep creation
  // order. The trash and search lists sort by updated_at descending, so Record apple (4000) comes
  // before Child apple (3000).
  const std::vector<Case> cases = {
      {"", {"Parent", "Child apple", "Record apple"}},
      {"navigation=true", {"Parent", "Child apple"}},
      {"navigation=false", {"Parent", "Child apple", "Record apple"}},
      {"parent_id=" + p, {"Child apple", "Record apple"}},
      {"parent_id=" + child.to_string(), {}},
      {"trash=true", {"New trash", "Old trash apple"}},  // most recently changed first
      {"trash=true&q=zzz", {"New trash", "Old trash apple"}},  // the trash ignores q
      {"trash=true&parent_id=" + p, {"Old trash apple"}},
      {"trash=false&q=apple", {"Record apple", "Child apple"}},  // search: most recently changed first
      {"q=%20%20apple%E3%80%80", {"Record apple", "Child apple"}},  // trimmed, ideographic space included
      {"q=apple&navigation=true", {"Child apple"}},
      {"q=apple&parent_id=" + child.to_string(), {}},
      {"q=+++", {"Parent", "Child apple", "Record apple"}},  // only spaces: no search
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = server.get("/api/pages?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(titles(body_json(r)), c.titles);
  }
}

// Lists are checked as raw bytes: a repeated request must give the same body, and the body must
// change whenever something the reply shows changes.
TEST_F(PagesApi, ListAnswersEveryChangeOfTheStore) {
  Uuid page = make_page("First");
  Uuid record_page = make_page("Record");
  auto list = [&](const std::string& query) { return server.get("/api/pages" + query).body; };
  // Wraps a body in a Reply only so body_json can parse it; element 0 is the oldest page.
  auto first_title = [&](const std::string& body) { return body_json(Reply{200, {}, body})[0].at("title"); };
  const std::vector<std::string> forms = {"", "?limit=5", "?navigation=true", "?navigation=true&limit=5"};
  std::vector<std::string> before;
  for (const auto& f : forms) before.push_back(list(f));
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(list(forms[i]), before[i]);  // unchanged: the same bytes

  // What a push or pull marks on a page shows in no form: the kept lists
  // stay, and lists built afresh (a meta row moves every list on) are the
  // same bytes.
  set_column(page, "on_server", std::int64_t{1});
  set_column(page, "seen", std::int64_t{3});
  set_column(page, "doc_stale", std::int64_t{1});
  set_column(page, "revision", std::int64_t{9});
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(list(forms[i]), before[i]);
  // An unrelated meta row is a store change that the lists must survive with unchanged bytes.
  sql("INSERT INTO meta(key,value) VALUES('unrelated','1')", {});
  for (std::size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(list(forms[i]), before[i]);
  // The epoch does show in the reply, so this write must reach a freshly built list.
  set_column(page, "epoch", std::string("server-epoch"));
  EXPECT_EQ(body_json(Reply{200, {}, list("")})[0].at("document_epoch"), "server-epoch");

  // A change through the API, one straight into the database, and one of
  // the identity every page carries: each shows in every form.
  ASSERT_EQ(send_json("PATCH", "/api/pages/" + page.to_string(), R"({"title":"Renamed"})").status, 200);
  EXPECT_EQ(first_title(list("")), "Renamed");
  EXPECT_EQ(first_title(list("?navigation=true")), "Renamed");
  // Written straight into the database, past the API, so the list must notice a change it did not
  // make itself.
  set_column(page, "title", std::string("Raw"));
  // record_page had no record_id until now. Setting one turns it into a record, so the navigation
  // list drops to one item while the plain paged list keeps both.
  set_column(record_page, "record_id", id_text(Uuid::new_v4()));
  EXPECT_EQ(first_title(list("")), "Raw");
  EXPECT_EQ(body_json(Reply{200, {}, list("?navigation=true&limit=5")}).at("items").size(), 1u);
  EXPECT_EQ(body_json(Reply{200, {}, list("?limit=5")}).at("items").size(), 2u);

  Uuid account = Uuid::new_v4();
  // Setting the account id in meta changes owner_id on every page in every form, and the me
  // endpoint follows it.
  sql("INSERT INTO meta(key,value) VALUES('user_id',?1)", {id_text(account)});
  EXPECT_EQ(me().at("id"), account.to_string());
  for (const auto& f : forms) {
    SCOPED_TRACE(f);
    Json pages = body_json(Reply{200, {}, list(f)});
    // Paged forms wrap the array in items.
    if (pages.is_object()) pages = pages.at("items");
    for (const auto& p : pages) EXPECT_EQ(p.at("owner_id"), account.to_string());
  }
  sql("UPDATE meta SET value='Grace' WHERE key='name'", {});
  // The workspace name is read from meta, so a direct write shows at once.
  EXPECT_EQ(store().workspace_info()->name, "Grace");
}

// ---- reading a page

TEST(DocumentOutline, OneParagraphPerLine) {
  // The node expected for one non-empty line: a paragraph holding a single text node.
  auto para = [](const char* text) {
    return Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"type", "paragraph"}};
  };
  const Json empty = Json{{"type", "paragraph"}};
  struct Case {
    std::string text;
    Json nodes;
  };
  // Text is split at each newline and each line trimmed of white space, carriage returns included;
  // a line left empty is a bare paragraph. An empty last segment adds nothing, so a, newline, b,
  // newline gives two paragraphs. In the NBSP case the last segment holds only white space, so it
  // is not empty before trimming and still gives an empty paragraph.
  const std::vector<Case> cases = {
      {"", Json::array()},
      {"\n", Json::array({empty})},
      {"a\nb", Json::array({para("a"), para("b")})},
      {"a\nb\n", Json::array({para("a"), para("b")})},
      {"a\n\nb", Json::array({para("a"), empty, para("b")})},
      {"a\n\n  b  \r\n", Json::array({para("a"), empty, para("b")})},
      {"\t x y \xC2\xA0\n\xE3\x80\x80\r", Json::array({para("x y"), empty})},  // NBSP, ideographic space
      {"\n\n", Json::array({empty, empty})},
      {"\xE2\x80\x8B", Json::array({para("\xE2\x80\x8B")})},  // zero-width space is no White_Space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(document_outline(c.text), c.nodes);
  }
}

// The document in the reply is built from the stored plain text by the outline rules.
TEST_F(PagesApi, ReadAnswersTheOutlineOfTheStoredText) {
  Uuid id = make_page("Notes");
  set_text(id, "a\n\n  b  \r\n");
  Reply r = server.get("/api/pages/" + id.to_string());
  ASSERT_EQ(r.status, 200);
  Json page = body_json(r);
  EXPECT_EQ(page.at("document"), Json::parse(R"({"content":[)"
                                             R"({"content":[{"text":"a","type":"text"}],"type":"paragraph"},)"
                                             R"({"type":"paragraph"},)"
                                             R"({"content":[{"text":"b","type":"text"}],"type":"paragraph"}],)"
                                             R"("type":"doc"})"));
  // A read answers the same twenty keys as a creation.
  EXPECT_EQ(page.size(), 20u);
  EXPECT_EQ(page.at("title"), "Notes");
}

TEST_F(PagesApi, ReadSignalsOnlyForAPageNotYetAvailableOffline) {
  Uuid id = make_page("Never opened");
  (void)take_changed();
  // The mark from creation was cleared just above, so a signal now comes from this read alone.
  EXPECT_EQ(read(id).at("title"), "Never opened");
  EXPECT_TRUE(take_changed());  // it was not available offline before this read
  EXPECT_EQ(count("SELECT COUNT(*) FROM recent WHERE page_id='" + id.to_string() + "'"), 1);
  read(id);
  EXPECT_FALSE(take_changed());  // the first read made it recent, so available

  // A pinned page counts as available offline from the start, so even its first read sets no mark.
  Uuid pinned = make_page("Pinned");
  ASSERT_TRUE(store().set_pinned(pinned, true));
  read(pinned);
  EXPECT_FALSE(take_changed());
}

TEST_F(PagesApi, ReadOfAServerPageWithoutItsDocumentAnswersFromTheStore) {
  Uuid id = make_page("From the server");
  set_column(id, "on_server", std::int64_t{1});
  // With on_server set and no stored document, the read still answers an empty document from the
  // store.
  sql("DELETE FROM page_docs WHERE page_id=?1", {id_text(id)});
  (void)take_changed();
  Reply r = server.get("/api/pages/" + id.to_string());
  ASSERT_EQ(r.status, 200);
  Json page = body_json(r);
  EXPECT_EQ(page.at("document"), Json::parse(R"({"content":[],"type":"doc"})"));
  EXPECT_EQ(page.at("available_offline"), false);
  EXPECT_FALSE(take_changed());  // no fetch happened, and none is signalled

  // A local page without a stored document reads the same, and signals.
  Uuid local_only = make_page("Local");
  sql("DELETE FROM page_docs WHERE page_id=?1", {id_text(local_only)});
  (void)take_changed();
  page = read(local_only);
  EXPECT_EQ(page.at("document").at("content"), Json::array());
  EXPECT_EQ(page.at("available_offline"), false);
  EXPECT_TRUE(take_changed());
}

TEST_F(PagesApi, ReadRefusals) {
  Reply missing = server.get("/api/pages/" + Uuid::new_v4().to_string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not found"})");
  // A path id that is no UUID is refused in plain text, unlike the JSON 404 for a well-formed
  // unknown id.
  Reply bad = server.get("/api/pages/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");

  Uuid trashed = make_page("In the trash");
  ASSERT_TRUE(store().trash_page(trashed));
  Json page = read(trashed);  // read like any other page
  EXPECT_EQ(page.at("trashed"), true);
}

// ---- changes

TEST_F(PagesApi, PatchKeepsEarlierKeysWhenALaterOneFails) {
  Uuid id = make_page("Old");
  (void)take_changed();
  // Each bad parent_id (number, non-UUID string, boolean, object) fails the request after the
  // title and icon were already written.
  for (const char* bad : {"7", R"("not-a-uuid")", "true", "{}"}) {
    SCOPED_TRACE(bad);
    std::string title = std::string("New ") + bad;
    // Doubled braces are literal braces in fmt; bad is inserted raw so it stays a JSON number,
    // string, boolean or object.
    Reply r = send_json("PATCH", "/api/pages/" + id.to_string(),
                        fmt::format(R"({{"title":{},"icon":"X","parent_id":{}}})", Json(title).dump(), bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Invalid parent_id"})");
    Json page = read(id);
    EXPECT_EQ(page.at("title"), title);  // each key is its own transaction
    EXPECT_EQ(page.at("icon"), "X");
    EXPECT_EQ(page.at("parent_id"), nullptr);
  }
  (void)take_changed();  // the reads above may signal

  // A failure in the store keeps the title too, and gives no signal.
  std::string hlc = field_hlc(id, "title");
  Reply into_itself = send_json("PATCH", "/api/pages/" + id.to_string(),
                                fmt::format(R"({{"title":"Moved","parent_id":"{}"}})", id.to_string()));
  EXPECT_EQ(into_itself.status, 400);
  EXPECT_EQ(into_itself.body, R"({"error":"a page cannot move into itself"})");
  EXPECT_NE(field_hlc(id, "title"), hlc);
  EXPECT_FALSE(take_changed());
}

TEST_F(PagesApi, PatchAppliesOnlyWhatDiffers) {
  Uuid parent = make_page("Parent");
  Uuid id = make_page("Same");
  (void)take_changed();
  const std::string path = "/api/pages/" + id.to_string();

  // An empty object changes nothing and still signals.
  std::string title_hlc = field_hlc(id, "title"), icon_hlc = field_hlc(id, "icon"),
              parent_hlc = field_hlc(id, "parent_id");
  Reply r = send_json("PATCH", path, "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r).at("title"), "Same");
  EXPECT_TRUE(take_changed());
  EXPECT_EQ(field_hlc(id, "title"), title_hlc);

  // The same title with a new icon records the icon only.
  r = send_json("PATCH", path, R"({"title":"Same","icon":"🌱","other":1})");
  // Keys the handler does not know, such as other, are ignored.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r).at("icon"), "🌱");
  EXPECT_EQ(field_hlc(id, "title"), title_hlc);
  EXPECT_NE(field_hlc(id, "icon"), icon_hlc);

  // A non-string icon is the empty text; then null on an empty icon records nothing.
  r = send_json("PATCH", path, R"({"icon":null})");
  EXPECT_EQ(body_json(r).at("icon"), "");
  icon_hlc = field_hlc(id, "icon");
  // 5 maps to the same empty text that null left, so nothing is written and the stamp read just
  // before stays.
  r = send_json("PATCH", path, R"({"icon":5})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(field_hlc(id, "icon"), icon_hlc);

  // null parent on a top-level page records nothing; a move and back.
  r = send_json("PATCH", path, R"({"parent_id":null})");
  EXPECT_EQ(field_hlc(id, "parent_id"), parent_hlc);
  // The parent goes in as bare hex and comes back in dashed form; gaining a parent turns
  // visibility to inherit.
  r = send_json("PATCH", path, fmt::format(R"({{"parent_id":"{}"}})", parent.to_hex()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_json(r).at("parent_id"), parent.to_string());
  EXPECT_EQ(body_json(r).at("visibility"), "inherit");
  r = send_json("PATCH", path, R"({"parent_id":null})");
  EXPECT_EQ(body_json(r).at("parent_id"), nullptr);
  EXPECT_TRUE(take_changed());
}

TEST_F(PagesApi, PatchRefusals) {
  Uuid id = make_page("Page");
  Uuid readonly = make_page("Read only");
  set_column(readonly, "permission", std::int64_t{2});
  Uuid trashed = make_page("Trashed");
  ASSERT_TRUE(store().trash_page(trashed));
  const std::string missing = Uuid::new_v4().to_string();

  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // On patch a title must be a string, and 1001 characters is refused, while creation accepted
  // 5000. A missing page answers 404 even for a body that is not an object, so the lookup comes
  // before the body check.
  const std::vector<Case> cases = {
      {id.to_string(), "[1]", 400, "Expected a JSON object"},
      {missing, "[1]", 404, "Not found"},  // the page is looked up first
      {missing, R"({"title":"x"})", 404, "Not found"},
      {id.to_string(), R"({"title":5,"icon":"X"})", 400, "Invalid title"},
      {id.to_string(), R"({"title":")" + std::string(1001, 'x') + R"("})", 400, "the title is too long"},
      {readonly.to_string(), R"({"title":"x"})", 403, "You can only read this page"},
      {trashed.to_string(), R"({"icon":"x"})", 400, "the page is in the trash"},
      {id.to_string(), R"({"parent_id":")" + missing + R"("})", 404, "Not found"},
      {id.to_string(), R"({"parent_id":")" + trashed.to_string() + R"("})", 400, "the page is in the trash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 40));
    Reply r = send_json("PATCH", "/api/pages/" + c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_json(r), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(read(id).at("icon"), kDefaultIcon);  // the invalid title stopped the request first

  // Changing nothing on a read-only or trashed page is no change at all.
  for (const Uuid& page : {readonly, trashed}) {
    Reply r = send_json("PATCH", "/api/pages/" + page.to_string(), R"({"title":")" +
                                                                         (page == readonly ? std::string("Read only")
                                                                                           : std::string("Trashed")) +
                                                                         R"("})");
    EXPECT_EQ(r.status, 200);
  }
  // A path id that is no UUID is a 400, and a body with no Content-Type a 415, as on creation.
  EXPECT_EQ(send_json("PATCH", "/api/pages/xyz", "{}").status, 400);
  EXPECT_EQ(server.call("PATCH", "/api/pages/" + id.to_string(), {}, "{}").status, 415);
}

// ---- trash and restore

TEST_F(PagesApi, TrashThenRestore) {
  // The child keeps this page as its parent across the trash and the restore.
  Uuid id = make_page("Page");
  Uuid child = make_page("Child", id);
  // An open editing room of the page; the trash must end it.
  auto member = server.state().rooms.join(id, "e", {});
  (void)take_changed();
  const std::string path = "/api/pages/" + id.to_string();

  // DELETE moves the page to the trash. It answers 204 with an empty body, sets the mark and ends
  // the room, and the row stays readable.
  Reply del = server.call("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_TRUE(take_changed());
  EXPECT_FALSE(server.state().rooms.find(id).has_value());
  EXPECT_EQ(read(id).at("trashed"), true);
  // The sub-page keeps its place and is still listed.
  EXPECT_EQ(titles(body_json(server.get("/api/pages?parent_id=" + id.to_string()))),
            std::vector<std::string>{"Child"});

  // Trashing a page that is already in the trash is refused.
  Reply again = server.call("DELETE", path);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"the page is in the trash"})");

  // Restore answers the full twenty-key page and sets the mark.
  Reply restored = server.call("POST", path + "/restore");
  ASSERT_EQ(restored.status, 200);
  Json page = body_json(restored);
  EXPECT_EQ(page.at("trashed"), false);
  EXPECT_EQ(page.size(), 20u);
  EXPECT_TRUE(take_changed());

  // Restoring a page that is not in the trash records the change once more.
  std::string hlc = field_hlc(id, "trashed");
  // Restoring again writes the trashed field anew, so its stamp moves although the value stays
  // false.
  EXPECT_EQ(server.call("POST", path + "/restore").status, 200);
  EXPECT_NE(field_hlc(id, "trashed"), hlc);
  // Trashing and restoring the parent never marked the child as trashed.
  EXPECT_EQ(read(child).at("trashed"), false);
}

TEST_F(PagesApi, TrashAndRestoreRefusals) {
  Uuid commenter = make_page("Commenter");
  set_column(commenter, "permission", std::int64_t{2});
  // member holds the room for the whole test, so the last check can tell whether a refused trash
  // closed it.
  auto member = server.state().rooms.join(commenter, "e", {});
  const std::string missing = "/api/pages/" + Uuid::new_v4().to_string();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // A commenter (permission 2) may neither trash nor restore; an unknown page is a 404 for both.
  const std::vector<Case> cases = {
      {"DELETE", "/api/pages/" + commenter.to_string(), 403, R"({"error":"You can only read this page"})"},
      {"POST", "/api/pages/" + commenter.to_string() + "/restore", 403, R"({"error":"You can only read this page"})"},
      {"DELETE", missing, 404, R"({"error":"Not found"})"},
      {"POST", missing + "/restore", 404, R"({"error":"Not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = server.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_TRUE(server.state().rooms.find(commenter).has_value());  // a refused trash leaves the room alone
}

// ---- relations and fixed answers

TEST_F(PagesApi, ChildrenAreLiveSubPagesThatAreNoRecords) {
  // Besides two live sub-pages, the parent gets a trashed one and a record page, and neither
  // appears in its children. A page under an unrelated parent is not listed either.
  Uuid parent = make_page("Parent");
  make_page("One", parent);
  Uuid gone = make_page("Gone", parent);
  ASSERT_TRUE(store().trash_page(gone));
  Uuid record_page = make_page("Record", parent);
  set_column(record_page, "record_id", id_text(Uuid::new_v4()));
  make_page("Two", parent);
  Uuid grandchild_parent = make_page("Other");
  make_page("Grandchild", grandchild_parent);

  EXPECT_EQ(titles(body_json(server.get("/api/pages/" + parent.to_string() + "/children"))),
            (std::vector<std::string>{"One", "Two"}));
  // An unknown well-formed id answers an empty array, not a 404.
  EXPECT_EQ(server.get("/api/pages/" + Uuid::new_v4().to_string() + "/children").body, "[]");
  EXPECT_EQ(server.get("/api/pages/nope/children").status, 400);
}

TEST_F(PagesApi, FixedAnswers) {
  // Both endpoints answer the same constant body for any id, even one that is no UUID.
  for (const char* id : {"not-a-uuid", "0b7e4b8e-2c1a-4d5e-9f00-123456789abc"}) {
    SCOPED_TRACE(id);
    Reply backlinks = server.get(std::string("/api/pages/") + id + "/backlinks");
    EXPECT_EQ(backlinks.status, 200);
    EXPECT_EQ(backlinks.body, "[]");
    Reply mentions = server.get(std::string("/api/pages/") + id + "/mentions");
    EXPECT_EQ(mentions.status, 200);
    EXPECT_EQ(mentions.body, R"({"linked":[],"unlinked":[]})");
  }
  // sidebar is no UUID, yet it answers this 404 rather than the 400 of a bad id, so it is matched
  // before the page-id routes.
  Reply sidebar = server.get("/api/pages/sidebar");
  EXPECT_EQ(sidebar.status, 404);
  EXPECT_EQ(sidebar.body, R"({"error":"This feature is not available in the desktop app"})");
}

}  // namespace
}  // namespace brantle::local
