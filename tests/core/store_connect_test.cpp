/*
 * Tests connect_to_server, which turns a standalone workspace into a server-connected one. It
 * derives a workspace id from the server URL text and the user id, queues creation operations in
 * the outbox for existing pages, databases, records, non-empty page documents and live comments,
 * and returns how many it queued. The Connect fixture builds store contents with raw SQL and
 * write_field, then reads the outbox back in seq order. A failure leaves the workspace standalone
 * with nothing queued, and a second connect changes only the identity; page_depth is checked on
 * orphans and cycles.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "brantle-core/store/connect.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using testing::TempDir;

// A fixed user id, so the derived workspace ids expected below stay the same on every run.
const Uuid kUser = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const char* kUrl = "https://ws.example.com";

// A file that cannot be opened gives an empty vector, not a test failure.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(BRANTLE_SOURCE_DIR) + "/tests/fixtures/yjs/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One outbox row as read back, with its payload parsed from the stored JSON text.
struct Op {
  std::string op;
  std::string entity_id;
  Json payload;
};

class Connect : public ::testing::Test {
 protected:
  void SetUp() override { store_ = *open_store(dir_ / "workspace.db"); }

  // Rows come back in seq order, the order connect queued them; the step result is dereferenced
  // without a failure check.
  std::vector<Op> outbox() {
    std::vector<Op> out;
    store::read(*store_, [&](Connection& c) {
      auto st = c.prepare("SELECT op,entity_id,payload FROM outbox ORDER BY seq");
      while (*st->step()) out.push_back({st->column_text(0), st->column_text(1), Json::parse(st->column_text(2))});
      return 0;
    });
    return out;
  }

  void exec(const std::string& sql, std::vector<store::SqlValue> params = {}) {
    auto r = store::write(*store_, [&](Connection& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r) << r.error().text();
  }

  // Inserts or replaces the stored state; text is '' on insert and left unchanged when the row
  // already exists.
  void set_doc(const Uuid& page, const std::vector<std::uint8_t>& state) {
    exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,?2,'') ON CONFLICT(page_id) DO UPDATE SET state=excluded.state",
         {id_text(page), store::Blob{state}});
  }

  // The clock stamp and the field are taken and written inside one write transaction, so they
  // commit together or not at all.
  void add_field(const Uuid& id, const std::string& field, const Json& v) {
    auto r = store::write(*store_, [&](Connection& c) -> CoreResult<void> {
      auto stamp = store_->clock().tick(c);
      if (!stamp) return fail(stamp.error());
      return store::write_field(c, id, field, v, *stamp, false);
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

// The id is derived from the URL text exactly: a trailing slash gives a different id, so the URL
// is not normalised first.
TEST(ConnectedWorkspaceId, MatchesReferenceUuid5) {
  // python3: uuid.uuid5(uuid.NAMESPACE_URL, "https://ws.example.com#1111...")
  EXPECT_EQ(store::connected_workspace_id(kUrl, kUser).to_string(), "7f7f03d2-8faa-5b31-971b-8a46dc79b7c4");
  EXPECT_EQ(store::connected_workspace_id("https://ws.example.com/", kUser).to_string(),
            "ec3b94e2-ee2a-5f92-8085-bddceaa23b10");
}

// Expected queue order: pages by depth, pages of equal depth by id text, then the database, the
// record, the documents and the comments. A resolved comment is queued, a deleted one is not, and
// a trashed page is queued like any other.
TEST_F(Connect, QueuesEverythingParentsFirstInKindOrder) {
  // Pages created child-first by row order: C's row exists before A's.
  auto a = *store_->create_page(std::nullopt, "A");
  auto b = *store_->create_page(a, "B");
  auto c = *store_->create_page(b, "C");
  auto top2 = *store_->create_page(std::nullopt, "Top 2");
  // Database on A with one record whose page has content.
  Uuid db = Uuid::new_v4(), rec = Uuid::new_v4(), rec_page = Uuid::new_v4();
  exec("INSERT INTO databases(id,page_id) VALUES(?1,?2)", {id_text(db), id_text(a)});
  add_field(db, "title", Json("Tasks"));
  add_field(db, "description", Json(""));
  add_field(db, "schema", Json::array());
  exec("INSERT INTO pages(id,record_id,database_id,created_at,updated_at) VALUES(?1,?2,?3,1,1)",
       {id_text(rec_page), id_text(rec), id_text(db)});
  add_field(rec_page, "title", Json("Row 1"));
  exec("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,1)",
       {id_text(rec), id_text(db), id_text(rec_page)});
  set_doc(rec_page, fixture("four-paragraphs.bin"));
  set_doc(b, fixture("bullet-list.bin"));
  // Comments: one live, one resolved, one deleted.
  Uuid live = Uuid::new_v4(), resolved = Uuid::new_v4(), deleted = Uuid::new_v4();
  exec("INSERT INTO comments(id,page_id,created_at) VALUES(?1,?2,1)", {id_text(live), id_text(c)});
  exec("INSERT INTO comments(id,page_id,resolved,created_at) VALUES(?1,?2,1,1)", {id_text(resolved), id_text(c)});
  exec("INSERT INTO comments(id,page_id,deleted,created_at) VALUES(?1,?2,1,1)", {id_text(deleted), id_text(c)});
  add_field(live, "body", Json("hi"));
  add_field(resolved, "body", Json("done"));
  // A trashed page is queued as a plain creation.
  auto trashed = *store_->create_page(a, "Old");
  ASSERT_TRUE(store_->trash_page(trashed));
  // Standalone operations queue nothing, so every row found after connecting was queued by
  // connect.
  ASSERT_TRUE(outbox().empty());  // standalone queues nothing

  auto n = store_->connect_to_server(kUrl, kUser, "Ann", std::nullopt);
  ASSERT_TRUE(n) << n.error().text();
  auto ops = outbox();
  EXPECT_EQ(*n, static_cast<std::int64_t>(ops.size()));

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& o : ops) got.emplace_back(o.op, o.entity_id);
  // A and Top 2 are both at depth 1, and B and the trashed page both at depth 2, so each pair is
  // put in id text order to match the queue.
  auto [first_top, second_top] = id_text(a) < id_text(top2) ? std::pair{a, top2} : std::pair{top2, a};
  auto [b_level_1, b_level_2] = id_text(b) < id_text(trashed) ? std::pair{b, trashed} : std::pair{trashed, b};
  std::vector<std::pair<std::string, std::string>> want = {
      {"page.create", id_text(first_top)}, {"page.create", id_text(second_top)},
      {"page.create", id_text(b_level_1)}, {"page.create", id_text(b_level_2)},
      {"page.create", id_text(c)},         {"database.create", id_text(db)},
      {"record.create", id_text(rec)},
  };
  // Documents follow the records in the order SQLite returns them.
  std::vector<std::pair<std::string, std::string>> docs(got.begin() + 7, got.begin() + 9);
  std::sort(docs.begin(), docs.end());
  std::vector<std::pair<std::string, std::string>> want_docs = {{"page.document", id_text(b)},
                                                                {"page.document", id_text(rec_page)}};
  std::sort(want_docs.begin(), want_docs.end());
  // 11 rows are 5 page creations, 1 database, 1 record, 2 documents and 2 comments; the record's
  // page is carried by the record creation rather than its own page creation.
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(std::vector(got.begin(), got.begin() + 7), want);
  EXPECT_EQ(docs, want_docs);
  std::vector<std::string> comment_ids = {got[9].second, got[10].second};
  std::sort(comment_ids.begin(), comment_ids.end());
  std::vector<std::string> want_comments = {id_text(live), id_text(resolved)};
  std::sort(want_comments.begin(), want_comments.end());
  EXPECT_EQ(got[9].first, "comment.create");
  EXPECT_EQ(comment_ids, want_comments);

  // Top-level pages without a root: private, no parent. Children: stored parent.
  const Json& a_create = ops[first_top == a ? 0 : 1].payload;
  EXPECT_EQ(a_create["parent_id"], Json(nullptr));
  EXPECT_EQ(a_create["visibility"], "private");
  EXPECT_EQ(ops[4].payload["parent_id"], id_text(b));
  EXPECT_FALSE(ops[4].payload.contains("visibility"));
  // Index 6 is the record creation, carrying its page id and that page's title field; index 7 is a
  // document with a null epoch.
  EXPECT_EQ(ops[6].payload["page_id"], id_text(rec_page));
  EXPECT_EQ(ops[6].payload["title"], "Row 1");
  EXPECT_EQ(ops[7].payload["epoch"], Json(nullptr));
  // Whichever of the two comments comes first, its creation carries no resolved key.
  EXPECT_FALSE(ops[9].payload.contains("resolved"));

  // After success the workspace is in server mode with the given URL and user name, the derived
  // id, and the given user id.
  auto info = *store_->workspace_info();
  EXPECT_TRUE(info.server_mode);
  EXPECT_EQ(info.server_url, std::optional<std::string>(kUrl));
  EXPECT_EQ(info.user_name, std::optional<std::string>("Ann"));
  EXPECT_EQ(info.workspace_id.to_string(), "7f7f03d2-8faa-5b31-971b-8a46dc79b7c4");
  EXPECT_EQ(store_->user_id()->value(), kUser);
}

// A root page id becomes the parent of every top-level page, which then gets no visibility key;
// the child keeps its stored parent. The two new pages have empty documents, so only 2 rows are
// queued.
TEST_F(Connect, RootPageBecomesTopLevelParent) {
  auto top = *store_->create_page(std::nullopt, "Top");
  auto child = *store_->create_page(top, "Child");
  Uuid root = Uuid::new_v4();
  ASSERT_EQ(*store_->connect_to_server(kUrl, kUser, "", root), 2);
  auto ops = outbox();
  EXPECT_EQ(ops[0].entity_id, id_text(top));
  EXPECT_EQ(ops[0].payload["parent_id"], id_text(root));
  EXPECT_FALSE(ops[0].payload.contains("visibility"));
  EXPECT_EQ(ops[1].entity_id, id_text(child));
  EXPECT_EQ(ops[1].payload["parent_id"], id_text(top));
}

// Only the page whose stored state differs from the empty document gets a page.document, even
// though its extractable text is empty: the skip is decided by the state, not the text. 3 rows are
// two page creations and that one document.
TEST_F(Connect, EmptyDocumentsAreSkippedOtherwiseQueued) {
  auto empty = *store_->create_page(std::nullopt, "empty doc");
  auto no_text_but_state = *store_->create_page(std::nullopt, "formats only");
  // Text too deep to extract: empty text, but not the empty document.
  set_doc(no_text_but_state, fixture("nested-depth-65.bin"));
  auto n = store_->connect_to_server(kUrl, kUser, "", std::nullopt);
  ASSERT_TRUE(n);
  int docs = 0;
  for (const auto& o : outbox()) {
    if (o.op != "page.document") continue;
    ++docs;
    EXPECT_EQ(o.entity_id, id_text(no_text_but_state));
  }
  EXPECT_EQ(docs, 1);
  EXPECT_EQ(*n, 3);
  (void)empty;
}

// A second connect, even with the URL spelled differently, returns 0 and queues nothing, yet
// rewrites the workspace id and user name.
TEST_F(Connect, AlreadyConnectedQueuesNothingButRewritesIdentity) {
  ASSERT_TRUE(store_->create_page(std::nullopt, "A"));
  ASSERT_EQ(*store_->connect_to_server(kUrl, kUser, "Ann", std::nullopt), 1);
  auto before = outbox();
  auto n = store_->connect_to_server("https://ws.example.com/", kUser, "Bob", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(outbox().size(), before.size());
  auto info = *store_->workspace_info();
  EXPECT_EQ(info.workspace_id.to_string(), "ec3b94e2-ee2a-5f92-8085-bddceaa23b10");
  EXPECT_EQ(info.user_name, std::optional<std::string>("Bob"));
}

// An unreadable document fails the whole connect as PageDocument; outbox, server mode, workspace
// id and URL all stay as they were, so queueing and the identity change happen together or not at
// all.
TEST_F(Connect, FailureLeavesWorkspaceStandaloneWithEmptyOutbox) {
  auto a = *store_->create_page(std::nullopt, "A");
  auto b = *store_->create_page(std::nullopt, "B");
  set_doc(b, {0x01, 0xff, 0xff, 0x07});  // not a readable document
  Uuid ws_before = store_->workspace_info()->workspace_id;
  auto n = store_->connect_to_server(kUrl, kUser, "Ann", std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, CoreErrorKind::PageDocument);
  EXPECT_TRUE(outbox().empty());
  auto info = *store_->workspace_info();
  EXPECT_FALSE(info.server_mode);
  EXPECT_EQ(info.workspace_id, ws_before);
  EXPECT_FALSE(info.server_url);

  // A stored page id that is not a UUID fails the same way.
  set_doc(b, empty_doc_state());
  exec("INSERT INTO pages(id,created_at,updated_at) VALUES('not-an-id',1,1)");
  auto n2 = store_->connect_to_server(kUrl, kUser, "Ann", std::nullopt);
  ASSERT_FALSE(n2);
  EXPECT_EQ(n2.error().text(), "invalid ID not-an-id");
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(store_->workspace_info()->server_mode);
  (void)a;
}

// Depth counts the page itself, so top-level is 1 and its child 2; a page whose parent row is
// absent counts 2, and a parent cycle ends the walk at 65 instead of looping.
TEST_F(Connect, PageDepth) {
  auto a = *store_->create_page(std::nullopt, "A");
  auto b = *store_->create_page(a, "B");
  Uuid orphan = Uuid::new_v4(), loop1 = Uuid::new_v4(), loop2 = Uuid::new_v4();
  exec("INSERT INTO pages(id,parent_id,created_at,updated_at) VALUES(?1,?2,1,1)", {id_text(orphan), id_text(Uuid::new_v4())});
  exec("INSERT INTO pages(id,parent_id,created_at,updated_at) VALUES(?1,?2,1,1)", {id_text(loop1), id_text(loop2)});
  exec("INSERT INTO pages(id,parent_id,created_at,updated_at) VALUES(?1,?2,1,1)", {id_text(loop2), id_text(loop1)});
  store::read(*store_, [&](Connection& c) {
    EXPECT_EQ(*store::page_depth(c, a), 1u);
    EXPECT_EQ(*store::page_depth(c, b), 2u);
    EXPECT_EQ(*store::page_depth(c, orphan), 2u);
    EXPECT_EQ(*store::page_depth(c, loop1), 65u);
    return 0;
  });
}

}  // namespace
}  // namespace brantle
