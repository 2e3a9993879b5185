// Reads beside the writer: read-only operations run on their own
// connections while a write transaction is open, see only what was
// committed, and the page list's version moves exactly when the list can.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

// Adds nothing to StoreTest; it only names the suite.
class StoreReaders : public StoreTest {};

// Pulls titles out of rows in order, so the lists can be compared directly.
std::vector<std::string> titles(const std::vector<PageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

// A writer thread holds a write transaction open with an uncommitted insert and rename. The main
// thread reads meanwhile and releases the writer only after its reads return.
TEST_F(StoreReaders, ReadsRunWhileAWriteTransactionIsOpenAndSeeOnlyWhatWasCommitted) {
  Uuid kept = add_page("Kept", std::nullopt, 4, false, 10);
  std::promise<void> inside;
  std::promise<void> reads_done;
  auto reads_finished = reads_done.get_future();
  bool writer_released_by_reads = false;
  std::thread writer([&] {
    // store::write runs the lambda inside a write transaction. Returning success commits it, as
    // the read after the join shows.
    auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
      auto ins = c.execute(
          "INSERT INTO pages(id,title,created_at,updated_at) VALUES(?1,'Uncommitted',20,20)", {id_text(Uuid::new_v4())});
      if (!ins) return fail(ins.error());
      auto upd = c.execute("UPDATE pages SET title='Renamed' WHERE id=?1", {id_text(kept)});
      if (!upd) return fail(upd.error());
      // Tells the main thread that both statements ran but nothing is committed yet.
      inside.set_value();
      // Reads that waited for this transaction would never set it: the
      // writer then gives up waiting and the check below fails.
      writer_released_by_reads = reads_finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  });
  // Reads must start only once the writer is inside its transaction.
  inside.get_future().wait();

  auto during = store().list_pages();
  auto page = store().get_page(kept);
  auto count = store().outbox_count();
  // Reached only if the three reads returned while the transaction was open; then the writer stops
  // waiting and commits.
  reads_done.set_value();
  writer.join();

  EXPECT_TRUE(writer_released_by_reads);
  ASSERT_TRUE(during) << during.error().text();
  // The reads saw the committed state only: the old title and no uncommitted page.
  EXPECT_EQ(titles(*during), (std::vector<std::string>{"Kept"}));
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->title, "Kept");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);

  // Committed: the next read sees both changes.
  auto after = store().list_pages();
  ASSERT_TRUE(after);
  // Both changes are visible, ordered by updated time: 10 for the renamed page and 20 for the new
  // one.
  EXPECT_EQ(titles(*after), (std::vector<std::string>{"Renamed", "Uncommitted"}));
}

// Each same-thread read right after a create sees it, and the list grows by exactly one each time.
TEST_F(StoreReaders, AReadAfterAWriteOfTheSameThreadSeesIt) {
  for (int i = 0; i < 20; ++i) {
    auto id = store().create_page(std::nullopt, "Page " + std::to_string(i));
    ASSERT_TRUE(id) << id.error().text();
    auto page = store().get_page(*id);
    ASSERT_TRUE(page && *page);
    EXPECT_EQ((*page)->title, "Page " + std::to_string(i));
    auto all = store().list_pages();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), static_cast<std::size_t>(i + 1));
  }
}

TEST_F(StoreReaders, ManyReadersAtOnceAllSeeTheSameCommittedList) {
  for (int i = 0; i < 50; ++i) add_page("P" + std::to_string(i), std::nullopt, 4, false, i);
  std::vector<std::future<std::size_t>> readers;
  for (int t = 0; t < 12; ++t) {
    // Twelve threads read twenty times each. A thread that never reads successfully returns 0, so
    // every read path must work in parallel.
    readers.push_back(std::async(std::launch::async, [this] {
      std::size_t seen = 0;
      for (int i = 0; i < 20; ++i) {
        auto rows = store().list_pages();
        if (rows) seen = rows->size();
      }
      return seen;
    }));
  }
  for (auto& r : readers) EXPECT_EQ(r.get(), 50u);
}

// Runs raw SQL cases, one at a time, against the same page. Every case must move data_version, but
// page_list_version moves only when the case expects it.
TEST_F(StoreReaders, PageListVersionMovesOnlyWithWhatTheListShows) {
  Uuid page = add_page("A", std::nullopt, 4, false, 10);
  struct Case {
    const char* what;
    std::string sql;
    bool moves;
  };
  const std::string id = id_text(page);
  // Sync flags, a title set to its old value, outbox and field rows, and document text leave the
  // list version alone. The title, epoch, permission, trash flag, added or removed pages, document
  // rows and meta rows move it.
  const std::vector<Case> cases = {
      {"on_server", "UPDATE pages SET on_server=1 WHERE id='" + id + "'", false},
      {"seen", "UPDATE pages SET seen=7 WHERE id='" + id + "'", false},
      {"doc_stale", "UPDATE pages SET doc_stale=1 WHERE id='" + id + "'", false},
      {"revision", "UPDATE pages SET revision=3 WHERE id='" + id + "'", false},
      {"a title set to itself", "UPDATE pages SET title='A' WHERE id='" + id + "'", false},
      {"the outbox", "INSERT INTO outbox(id,op,entity_id,payload,created_at) VALUES('x','page.update','" + id +
                         "','{}',1)",
       false},
      {"a field", "INSERT INTO fields(entity_id,field,value,hlc) VALUES('" + id + "','title','\"A\"','h')", false},
      {"the title", "UPDATE pages SET title='B' WHERE id='" + id + "'", true},
      {"the epoch", "UPDATE pages SET epoch='e1' WHERE id='" + id + "'", true},
      {"the permission", "UPDATE pages SET permission=2 WHERE id='" + id + "'", true},
      {"trashing", "UPDATE pages SET trashed=1 WHERE id='" + id + "'", true},
      {"a new page", "INSERT INTO pages(id,title,created_at,updated_at) VALUES('" + id_text(Uuid::new_v4()) +
                         "','N',1,1)",
       true},
      {"a document row", "INSERT INTO page_docs(page_id,state) VALUES('" + id + "',x'0000')", true},
      {"a document's text", "UPDATE page_docs SET text='t'", false},
      {"a meta row", "INSERT INTO meta(key,value) VALUES('user_id','u')", true},
      {"a removed page", "DELETE FROM pages WHERE id='" + id + "'", true},
  };
  for (const auto& c : cases) {
    // Both versions are read just before each statement, so every case is judged alone.
    const std::uint64_t list_before = store().page_list_version();
    const std::uint64_t data_before = store().data_version();
    exec(c.sql);
    EXPECT_EQ(store().page_list_version() != list_before, c.moves) << c.what;
    EXPECT_NE(store().data_version(), data_before) << c.what;
  }
}

TEST_F(StoreReaders, VersionsMoveAgainAtTheCommit) {
  Uuid page = add_page("A", std::nullopt, 4, false, 10);
  std::uint64_t list_inside = 0;
  std::uint64_t data_inside = 0;
  // Reads the versions from inside an open write transaction, after the title change.
  auto r = store::write(store(), [&](store::Connection& c) -> CoreResult<void> {
    auto u = c.execute("UPDATE pages SET title='B' WHERE id=?1", {id_text(page)});
    if (!u) return fail(u.error());
    list_inside = store().page_list_version();
    data_inside = store().data_version();
    return {};
  });
  ASSERT_TRUE(r);
  // A reader that took the version inside the transaction read the old
  // title: the commit must leave that version behind.
  EXPECT_GT(store().page_list_version(), list_inside);
  EXPECT_GT(store().data_version(), data_inside);
}

}  // namespace
}  // namespace brantle::testing::edits
