// Reads of pages, databases, records and comments against a real database.

#include <gtest/gtest.h>

#include "brantle-core/store/reads.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

using store::SqlValue;

// Adds nothing to StoreTest; it only names the suite.
class StoreReads : public StoreTest {};

// Pulls titles out of rows in order, so the lists can be compared directly.
std::vector<std::string> titles(const std::vector<PageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST_F(StoreReads, SearchMatchesTitleOrDocumentTextButNeverTrash) {
  add_page("Weekly plan", std::nullopt, 4, false, 10);
  Uuid doc_only = add_page("Notes", std::nullopt, 4, false, 20);
  // This page matches only through its document text, not its title.
  exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'0000','the weekly review')", {id_text(doc_only)});
  add_page("weekly trash", std::nullopt, 4, true, 30);
  add_page("Unrelated", std::nullopt, 4, false, 40);

  auto found = store().search_pages("WEEKLY");  // ASCII letters match in any case
  ASSERT_TRUE(found) << found.error().text();
  // Notes (updated at 20) comes before Weekly plan (10), and the trashed match is left out.
  EXPECT_EQ(titles(*found), (std::vector<std::string>{"Notes", "Weekly plan"}));  // newest change first
  EXPECT_TRUE((*found)[0].has_doc);
  EXPECT_FALSE((*found)[1].has_doc);
}

TEST_F(StoreReads, SearchCaseFoldsAsciiOnly) {
  // The query differs only by non-ASCII case, É against é, and finds nothing. The query with é and
  // an ASCII capital T does match.
  add_page("\xC3\xA9t\xC3\xA9");  // "été"
  auto upper = store().search_pages("\xC3\x89T\xC3\x89");  // "ÉTÉ"
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->empty());
  auto same = store().search_pages("\xC3\xA9T\xC3\xA9");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 1u);
}

TEST_F(StoreReads, SearchDropsTheUsersWildcards) {
  add_page("sale 50off now", std::nullopt, 4, false, 1);
  add_page("50x off", std::nullopt, 4, false, 2);  // would match if "_" stayed a wildcard
  // The % and _ in the query are dropped, so it searches for "50off". That matches "sale 50off
  // now" but not "50x off".
  auto found = store().search_pages("50%_off");
  ASSERT_TRUE(found);
  EXPECT_EQ(titles(*found), (std::vector<std::string>{"sale 50off now"}));
}

TEST_F(StoreReads, SearchOfOnlyWildcardsListsTheNewestHundred) {
  for (int i = 0; i < 105; ++i) add_page("p" + std::to_string(i), std::nullopt, 4, false, 1000 + i);
  add_page("trashed newest", std::nullopt, 4, true, 5000);
  // With every wildcard removed the query matches any live page. The result is capped at 100,
  // newest first: p104 down to p5 (104 − 5 + 1 = 100). The newer trashed page is skipped.
  auto found = store().search_pages("%_%__");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 100u);
  EXPECT_EQ(found->front().title, "p104");
  EXPECT_EQ(found->back().title, "p5");
}

TEST_F(StoreReads, StrictAndLenientIds) {
  Uuid good = add_page("good");
  // Optional id columns that are not UUIDs read as none, while a braced UUID is accepted.
  exec("UPDATE pages SET parent_id='not-a-uuid',database_id='x',teamspace_id=?2 WHERE id=?1",
       {id_text(good), std::string("{" + id_text(good) + "}")});
  auto page = store().get_page(good);
  ASSERT_TRUE(page && *page);
  EXPECT_FALSE((*page)->parent_id);
  EXPECT_FALSE((*page)->database_id);
  EXPECT_EQ((*page)->teamspace_id, good);  // any usual UUID form is read

  // The list built from list_pages_tail and kListPagesTail still returns the row with bad optional
  // ids.
  auto listed = store::read(store(), [](store::Connection& c) { return store::list_pages_tail(c, store::kListPagesTail); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // A bad id in the page's own id column fails the whole list with InvalidInput and names the
  // value.
  exec("INSERT INTO pages(id,title,created_at,updated_at) VALUES('abc','bad',1,1)");
  listed = store::read(store(), [](store::Connection& c) { return store::list_pages_tail(c, store::kListPagesTail); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(listed.error().message, "invalid ID abc");
}

TEST_F(StoreReads, NullInARequiredColumnIsALocalStorageError) {
  // A TEXT primary key admits NULL in SQLite.
  exec("INSERT INTO pages(id,title,created_at,updated_at) VALUES(NULL,'x',1,1)");
  // A NULL id is reported as LocalStorage, not InvalidInput as an unparsable id is.
  auto listed = store::read(store(), [](store::Connection& c) { return store::list_pages_tail(c, store::kListPagesTail); });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, CoreErrorKind::LocalStorage);
}

TEST_F(StoreReads, PageRowCarriesEveryColumn) {
  Uuid parent = add_page("parent");
  // Permission 2 and updated time 77 come from add_page; created_at is then overwritten to 5,
  // separately from updated_at.
  Uuid id = add_page("child", parent, 2, false, 77);
  exec("UPDATE pages SET icon='*',epoch='e1',on_server=1,created_at=5 WHERE id=?1", {id_text(id)});
  auto row = store().get_page(id);
  ASSERT_TRUE(row && *row);
  const PageRow& p = **row;
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.parent_id, parent);
  EXPECT_EQ(p.icon, "*");
  EXPECT_EQ(p.permission, 2);
  EXPECT_TRUE(p.on_server);
  EXPECT_EQ(p.epoch, "e1");
  EXPECT_EQ(p.created_at, 5);
  EXPECT_EQ(p.updated_at, 77);

  // kChildPagesTail takes the parent id as its one bound value.
  auto children = store::read(store(),
      [&](store::Connection& c) { return store::list_pages_where(c, store::kChildPagesTail, id_text(parent)); });
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ(children->front().id, id);
}

TEST_F(StoreReads, UnknownIdsReadAsNone) {
  Uuid unknown = Uuid::new_v4();
  auto p = store().get_page(unknown);
  auto d = store().get_database(unknown);
  auto r = store().get_record(unknown);
  // Unknown ids are a success that holds none, never a NotFound error.
  ASSERT_TRUE(p && d && r);
  EXPECT_FALSE(*p);
  EXPECT_FALSE(*d);
  EXPECT_FALSE(*r);
}

TEST_F(StoreReads, TrashedPagesNewestFirst) {
  add_page("old", std::nullopt, 4, true, 1);
  add_page("live", std::nullopt, 4, false, 2);
  add_page("new", std::nullopt, 4, true, 3);
  auto rows = store().list_trashed_pages();
  ASSERT_TRUE(rows);
  // Only trashed pages are listed, newest updated first.
  EXPECT_EQ(titles(*rows), (std::vector<std::string>{"new", "old"}));
}

TEST_F(StoreReads, DatabaseRowParsesIdsThenJson) {
  auto [db, page] = add_database("Tasks");
  exec("UPDATE databases SET schema='[{\"id\":\"a\"}]',views='[1]',description='d' WHERE id=?1", {id_text(db)});
  auto row = store().get_database(db);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->page_id, page);
  EXPECT_EQ((*row)->schema, Json::parse(R"([{"id":"a"}])"));
  EXPECT_EQ((*row)->views, Json::parse("[1]"));
  EXPECT_EQ((*row)->description, "d");

  // Unparsable schema JSON gives InvalidData.
  exec("UPDATE databases SET schema='[' WHERE id=?1", {id_text(db)});
  row = store().get_database(db);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, CoreErrorKind::InvalidData);

  exec("UPDATE databases SET page_id='abc' WHERE id=?1", {id_text(db)});
  // The JSON is still broken, yet the error is the bad page id, because ids are checked first.
  row = store().get_database(db);  // ids are parsed before the JSON
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message, "invalid ID abc");
}

TEST_F(StoreReads, CollectDatabasesSkipsRemovedAndKeepsOrder) {
  auto [a, pa] = add_database("A");
  auto [b, pb] = add_database("B");
  auto [c, pc] = add_database("C");
  exec("DELETE FROM databases WHERE id=?1", {id_text(b)});
  // The result keeps the order of the given ids and skips ids that have no row. An unparsable id
  // fails the whole call.
  auto rows = collect_databases({id_text(c), id_text(b), id_text(a)}, store());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, c);
  EXPECT_EQ((*rows)[1].id, a);

  auto bad = collect_databases({id_text(a), "nope"}, store());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid ID nope");
}

// Records are ordered by created_at, so r2 (1) comes before r1 (2).
TEST_F(StoreReads, RecordsWithPropertiesInCreationOrder) {
  auto [db, dbpage] = add_database("Tasks");
  Uuid page1 = add_page("first task");
  exec("UPDATE pages SET trashed=1 WHERE id=?1", {id_text(page1)});
  Uuid r1 = Uuid::new_v4(), r2 = Uuid::new_v4();
  exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,2)",
       {id_text(r1), id_text(db), id_text(page1)});
  // The second record's page row is missing.
  exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
       {id_text(r2), id_text(db), id_text(Uuid::new_v4())});
  // Only fields starting with "p:" become properties: the prefix is dropped and the value is
  // parsed as JSON, so "p:" gives the key "". The title field is left out.
  exec("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:b','{\"x\":1}','h'),(?1,'p:','true','h'),"
       "(?1,'title','\"ignored\"','h')",
       {id_text(r1)});

  auto rows = store().list_records(db);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, r2);
  // A record whose page row is missing gets an empty title, is not trashed, and has no properties.
  EXPECT_EQ((*rows)[0].title, "");
  EXPECT_FALSE((*rows)[0].trashed);
  EXPECT_EQ((*rows)[0].properties, Json::object());
  EXPECT_EQ((*rows)[1].title, "first task");
  EXPECT_TRUE((*rows)[1].trashed);
  EXPECT_EQ(json_dump((*rows)[1].properties), R"({"":true,"b":{"x":1}})");

  auto one = store().get_record(r1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->page_id, page1);
  EXPECT_EQ((*one)->database_id, db);

  // One property value that is not JSON fails the whole list with InvalidData.
  exec("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:c','not json','h')", {id_text(r2)});
  rows = store().list_records(db);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, CoreErrorKind::InvalidData);
}

TEST_F(StoreReads, CommentsOldestFirstWithoutDeleted) {
  Uuid page = add_page("p");
  Uuid c1 = Uuid::new_v4(), c2 = Uuid::new_v4(), c3 = Uuid::new_v4();
  // c3 is the oldest comment but is deleted just below, so the list holds c1 (10) then c2 (20).
  // c2's parent "junk" is not a UUID.
  exec("INSERT INTO comments(id,page_id,parent_id,author_name,body,resolved,created_at) VALUES"
       "(?1,?4,NULL,'Ann','first',1,10),(?2,?4,'junk','Bob','second',0,20),(?3,?4,?1,'Cy','gone',0,5)",
       {id_text(c1), id_text(c2), id_text(c3), id_text(page)});
  exec("UPDATE comments SET deleted=1 WHERE id=?1", {id_text(c3)});
  auto rows = store().list_comments(page);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, c1);
  EXPECT_TRUE((*rows)[0].resolved);
  EXPECT_EQ((*rows)[0].author_name, "Ann");
  EXPECT_EQ((*rows)[1].body, "second");
  // An unparsable parent id reads as none rather than failing the list.
  EXPECT_FALSE((*rows)[1].parent_id);  // lenient
}

TEST_F(StoreReads, VisitedPagesMatchTheListedRows) {
  Uuid parent = add_page("Parent", std::nullopt, 4, false, 10);
  add_page("Child \"quoted\" 日本", parent, 2, false, 20);
  add_page("Trashed", std::nullopt, 4, true, 30);
  Uuid odd = add_page("Odd ids", std::nullopt, 3, false, 40);
  // Ids stored in other accepted forms come out as to_string writes them;
  // an optional id that is not a UUID is none, as in the rows.
  exec("UPDATE pages SET id=?1, parent_id='not a uuid', database_id=?2, teamspace_id=?3, epoch='e1' WHERE id=?4",
       {"{" + odd.to_string() + "}", Uuid::new_v4().to_hex(), "URN:UUID:x", id_text(odd)});
  exec("UPDATE pages SET record_id=?1 WHERE id=?2", {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", id_text(parent)});
  // The document row gives the parent page has_doc.
  exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'00','')", {id_text(parent)});

  auto rows = store().list_pages();
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<PageRow> visited;
  // Rebuilds a PageRow from each visited set of columns, so the two reads can be compared field by
  // field.
  auto r = store().visit_pages([&](const PageColumns& c) {
    auto id = [](const std::optional<std::string_view>& t) {
      return t ? std::optional<Uuid>(*Uuid::parse(*t)) : std::nullopt;
    };
    for (auto t : {std::optional<std::string_view>(c.id), c.parent_id, c.database_id, c.record_id, c.teamspace_id}) {
      if (t) {
        // Every id the visit exposes is already in to_string form, so it reads back unchanged.
        EXPECT_EQ(*t, Uuid::parse(*t)->to_string());
      }
    }
    visited.push_back(PageRow{*Uuid::parse(c.id), id(c.parent_id), std::string(c.title), std::string(c.icon),
                              c.trashed, c.permission, id(c.database_id), id(c.record_id), id(c.teamspace_id),
                              c.has_doc, c.on_server,
                              c.epoch ? std::optional<std::string>(std::string(*c.epoch)) : std::nullopt,
                              c.created_at, c.updated_at});
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(visited.size(), rows->size());
  // Three pages are visited, because the trashed page is left out of both reads.
  ASSERT_EQ(visited.size(), 3u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const PageRow& a = visited[i];
    const PageRow& b = (*rows)[i];
    EXPECT_EQ(std::tie(a.id, a.parent_id, a.title, a.icon, a.trashed, a.permission, a.database_id, a.record_id,
                       a.teamspace_id, a.has_doc, a.on_server, a.epoch, a.created_at, a.updated_at),
              std::tie(b.id, b.parent_id, b.title, b.icon, b.trashed, b.permission, b.database_id, b.record_id,
                       b.teamspace_id, b.has_doc, b.on_server, b.epoch, b.created_at, b.updated_at));
  }

  // A row the list refuses fails the visit with the same error.
  exec("UPDATE pages SET title=x'41' WHERE id=?1", {id_text(parent)});  // a blob, not text
  auto listed = store().list_pages();
  auto failed = store().visit_pages([](const PageColumns&) {});
  ASSERT_FALSE(listed);
  ASSERT_FALSE(failed);
  // The visit fails with exactly the same error text as the list for the same bad row.
  EXPECT_EQ(failed.error().text(), listed.error().text());
}

}  // namespace
}  // namespace brantle::testing::edits
