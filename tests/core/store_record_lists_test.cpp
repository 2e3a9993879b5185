// The one-snapshot reads of the records and my-work lists against the reads
// they replace (list_records, then get_page per record), and the revision
// kept through records.page_updated_at against the look-up over every record
// page, while pages and records change in every way the triggers follow.

#include <gtest/gtest.h>

#include <random>

#include "brantle-core/store/databases.h"
#include "brantle-core/store/record_revisions.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

// The revision as it was computed before the copy: a look-up over every
// record page.
std::int64_t scanned_revision(Workspace& w, const Uuid& db) {
  auto v = w.value(
      "SELECT COALESCE(max(updated_at),0) FROM pages WHERE id=(SELECT page_id FROM databases WHERE id=?1) "
      "OR id IN (SELECT page_id FROM records WHERE database_id=?1)",
      {id_text(db)});
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
}

class RecordLists : public StoreTest {
 protected:
  Uuid add_record(const Uuid& db, const std::string& page_id_text, std::int64_t created) {
    Uuid id = Uuid::new_v4();
    exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
         {id_text(id), id_text(db), page_id_text, created});
    return id;
  }
  void expect_same_revisions(const std::vector<Uuid>& dbs) {
    for (const auto& db : dbs) {
      auto kept = database_revision(store(), db);
      ASSERT_TRUE(kept) << kept.error().text();
      EXPECT_EQ(*kept, scanned_revision(*this, db)) << db.to_string();
    }
  }
  // What list_record_listing stands for: list_records, then each record's page.
  void expect_listing_as_the_reads(const Uuid& db) {
    auto listing = store().list_record_listing(db);
    auto rows = store().list_records(db);
    ASSERT_EQ(listing.has_value(), rows.has_value());
    if (!rows) {
      EXPECT_EQ(listing.error().text(), rows.error().text());
      return;
    }
    ASSERT_EQ(listing->records.size(), rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto& got = listing->records[i];
      const auto& want = (*rows)[i];
      EXPECT_EQ(got.record.id, want.id);
      EXPECT_EQ(got.record.database_id, want.database_id);
      EXPECT_EQ(got.record.page_id, want.page_id);
      EXPECT_EQ(got.record.title, want.title);
      EXPECT_EQ(got.record.trashed, want.trashed);
      EXPECT_EQ(json_dump(got.record.properties), json_dump(want.properties));
      auto page = store().get_page(want.page_id);
      ASSERT_TRUE(page);
      EXPECT_EQ(got.has_page, page->has_value());
      if (*page) {
        EXPECT_EQ(got.permission, (*page)->permission);
        EXPECT_EQ(got.created_at, (*page)->created_at);
        EXPECT_EQ(got.updated_at, (*page)->updated_at);
        EXPECT_EQ(got.page_title.value_or(got.record.title), (*page)->title);
      }
    }
    EXPECT_EQ(listing->revision, scanned_revision(*this, db));
  }
};

TEST_F(RecordLists, RevisionFollowsEveryChangeOfPagesAndRecords) {
  std::mt19937 rng(46);
  std::vector<Uuid> dbs, dbpages, pages, records;
  for (int i = 0; i < 3; ++i) {
    auto [db, page] = add_database("db" + std::to_string(i));
    dbs.push_back(db);
    dbpages.push_back(page);
  }
  auto pick = [&](const std::vector<Uuid>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  std::int64_t stamp = 2000;
  for (int i = 0; i < 30; ++i) {
    Uuid page = add_page("r", std::nullopt, 4, false, stamp++);
    pages.push_back(page);
    records.push_back(add_record(pick(dbs), id_text(page), i));
  }
  expect_same_revisions(dbs);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::int64_t t = std::uniform_int_distribution<std::int64_t>(0, 5000)(rng);  // later or earlier
    switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
      case 0: exec("UPDATE pages SET updated_at=?1 WHERE id=?2", {t, id_text(pick(pages))}); break;
      case 1: exec("UPDATE pages SET title='x', updated_at=?1 WHERE id=?2", {t, id_text(pick(dbpages))}); break;
      case 2: exec("DELETE FROM pages WHERE id=?1", {id_text(pick(pages))}); break;
      case 3: {  // a page that comes (back) after its record
        Uuid page = pick(pages);
        exec("INSERT OR IGNORE INTO pages(id,title,created_at,updated_at) VALUES(?1,'back',1,?2)", {id_text(page), t});
        break;
      }
      case 4: exec("UPDATE records SET page_id=?1 WHERE id=?2", {id_text(pick(pages)), id_text(pick(records))}); break;
      case 5: exec("UPDATE records SET database_id=?1 WHERE id=?2", {id_text(pick(dbs)), id_text(pick(records))}); break;
      case 6: exec("DELETE FROM records WHERE id=?1", {id_text(pick(records))}); break;
      case 7: {  // a page changing its id, as a row rewritten under another key
        Uuid page = pick(pages), other = Uuid::new_v4();
        exec("UPDATE pages SET id=?1 WHERE id=?2", {id_text(other), id_text(page)});
        pages.push_back(other);
        break;
      }
      case 8: {  // an upsert, as a pull writes a page
        exec("INSERT INTO pages(id,title,created_at,updated_at) VALUES(?1,'pulled',1,?2) ON CONFLICT(id) DO UPDATE SET "
             "updated_at=excluded.updated_at",
             {id_text(pick(pages)), t});
        break;
      }
      default: {
        Uuid page = add_page("new", std::nullopt, 4, false, t);
        pages.push_back(page);
        records.push_back(add_record(pick(dbs), id_text(page), round));
      }
    }
    expect_same_revisions(dbs);
  }
  // The store's own writes: a record created and renamed through the store.
  auto made = store().create_record(dbs[0], "made", Json::object());
  ASSERT_TRUE(made) << made.error().text();
  expect_same_revisions(dbs);
  auto page = store().record_page_id(*made);
  ASSERT_TRUE(page);
  store().time().set([] { return std::uint64_t{9'000'000}; });
  ASSERT_TRUE(store().set_page_title(*page, "renamed"));
  expect_same_revisions(dbs);
  EXPECT_EQ(*database_revision(store(), dbs[0]), 9'000'000);
  // Without pages or records at all.
  EXPECT_EQ(*database_revision(store(), Uuid::new_v4()), 0);
}

TEST_F(RecordLists, ListingReadsWhatTheRecordAndPageReadsRead) {
  auto [db, db_page] = add_database("Tasks");
  std::vector<Uuid> pages;
  for (int i = 0; i < 40; ++i) {
    // Ties in created_at keep their order in both reads.
    Uuid page = add_page(i % 3 ? "title " + std::to_string(i) : "bad \xff utf", db_page, 2 + i % 3, i % 4 == 0,
                         1000 + i);
    Uuid rec = add_record(db, id_text(page), i / 5);
    exec("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:b','[1,2.0,\"x\"]','h'),(?1,'p:a','{\"z\":1,\"a\":null}','h'),"
         "(?1,'p:','true','h'),(?1,'title','\"t\"','h')",
         {id_text(rec)});
  }
  // A record without a page row, and one whose page id is stored in capitals.
  add_record(db, id_text(Uuid::new_v4()), 3);
  Uuid upper_page = add_page("upper", db_page, 3, false, 7777);
  std::string upper = id_text(upper_page);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  add_record(db, upper, 4);
  expect_listing_as_the_reads(db);

  // A stored value that is not JSON fails both the same way.
  Uuid bad = add_record(db, id_text(add_page("x")), 9);
  exec("INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,'p:q','{nope','h')", {id_text(bad)});
  expect_listing_as_the_reads(db);
  exec("DELETE FROM fields WHERE entity_id=?1", {id_text(bad)});
  // As does a record id that is no UUID.
  exec("UPDATE records SET id='abc' WHERE id=?1", {id_text(bad)});
  expect_listing_as_the_reads(db);
}

TEST_F(RecordLists, TaskDatabasesAreReadOnlyWhenTheyCanGiveTasks) {
  auto [with_projects, p1] = add_database("one");
  auto [empty_array, p2] = add_database("two");
  auto [not_array, p3] = add_database("three");
  for (const auto& db : {with_projects, empty_array, not_array}) add_record(db, id_text(add_page("r")), 1);
  exec("INSERT INTO task_projects(database_id,projects) VALUES(?1,'[{\"project_id\":\"a\"}]'),(?2,'[ ]'),(?3,'{}')",
       {id_text(with_projects), id_text(empty_array), id_text(not_array)});
  // A row whose database is gone is no task database at all (the join).
  auto rows = store().read_task_databases();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].projects.database_id, with_projects);
  EXPECT_EQ((*rows)[0].records.size(), 1u);
  EXPECT_TRUE((*rows)[1].records.empty());
  EXPECT_TRUE((*rows)[2].records.empty());
  EXPECT_TRUE((*rows)[2].database.has_value());
  // A bad projects text fails the read as list_task_projects fails.
  exec("UPDATE task_projects SET projects='{bad' WHERE database_id=?1", {id_text(not_array)});
  auto failed = store().read_task_databases();
  auto plain = store().list_task_projects();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(plain);
  EXPECT_EQ(failed.error().text(), plain.error().text());
}

// A workspace made before the copy existed gets it filled when opened.
TEST(RecordRevisionMigration, AnOlderDatabaseGetsTheCopyFilled) {
  TempDir dir;
  const auto path = dir / "workspace.db";
  Uuid db, other;
  {
    auto opened = open_store(path);
    ASSERT_TRUE(opened);
    Store& s = **opened;
    auto made = s.create_database("Tasks", Json::array(), std::nullopt, std::nullopt);
    ASSERT_TRUE(made);
    db = *made;
    auto second = s.create_database("Other", Json::array(), std::nullopt, std::nullopt);
    ASSERT_TRUE(second);
    other = *second;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.create_record(db, "r" + std::to_string(i), Json::object()));
    // Back to the older layout: no copy, no index, no triggers.
    auto undone = store::write(s, [](store::Connection& c) -> CoreResult<void> {
      for (const char* sql : {"DROP TRIGGER records_page_time_new", "DROP TRIGGER records_page_time_set",
                              "DROP TRIGGER records_page_time_gone", "DROP TRIGGER records_page_time_record",
                              "DROP TRIGGER records_page_time_moved", "DROP INDEX records_revision",
                              "DROP INDEX records_page", "ALTER TABLE records DROP COLUMN page_updated_at",
                              "UPDATE pages SET updated_at=updated_at+7 WHERE record_id IS NOT NULL"}) {
        if (auto r = c.exec_batch(sql); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(undone) << undone.error().text();
  }
  auto reopened = open_store(path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  Store& s = **reopened;
  auto value = [&](const Uuid& id) {
    return *store::read(s, [&](store::Connection& c) -> CoreResult<std::int64_t> {
      auto v = c.query_value(
          "SELECT COALESCE(max(updated_at),0) FROM pages WHERE id=(SELECT page_id FROM databases WHERE id=?1) "
          "OR id IN (SELECT page_id FROM records WHERE database_id=?1)",
          {id_text(id)});
      if (!v) return fail(v.error());
      return std::get<std::int64_t>(**v);
    });
  };
  for (const auto& id : {db, other}) {
    auto kept = database_revision(s, id);
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept, value(id));
  }
  EXPECT_EQ(*store::read(s, [](store::Connection& c) {
              return c.query_value("SELECT count(*) FROM records WHERE page_updated_at IS NULL");
            }),
            store::SqlValue(std::int64_t{0}));
}

}  // namespace
}  // namespace brantle::testing::edits
