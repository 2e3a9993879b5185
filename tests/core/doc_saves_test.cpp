// Saving an editor's update into a page document: one transaction that
// writes the merged state, its text, updated_at and (server mode) the
// outbox, or nothing at all.

#include <gtest/gtest.h>

#include "brantle-core/store/page_docs.h"
#include "store_edits_fixture.h"
#include "support/yjs_updates.h"

namespace brantle::testing::edits {
namespace {

// Records a failure but still returns an empty vector when the page has no state, so the calling
// test continues.
std::vector<std::uint8_t> stored(Workspace& ws, const Uuid& id) {
  auto s = ws.store().page_doc_state(id);
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : std::vector<std::uint8_t>{};
}

TEST(DocSaves, WritesStateTextAndTimeAndReportsBothVectors) {
  Workspace ws;
  auto id = ws.store().create_page(std::nullopt, "Doc");
  ASSERT_TRUE(id);
  ws.exec("UPDATE pages SET updated_at=5 WHERE id=?1", {id_text(*id)});
  auto update = paragraphs_update(7, {"hello"});
  auto before = stored(ws, *id);
  for (int round = 0; round < 2; ++round) {
    auto saved = ws.store().save_doc_update(*id, update);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*ws.store().page_doc_text(*id), "hello");
    auto now = stored(ws, *id);
    EXPECT_EQ(saved->after_state_vector, *doc_state_vector(now));
    // Only the first round can compare with the state read before any save; the second round
    // repeats the same update.
    if (round == 0) {
      EXPECT_EQ(saved->before, before);
      EXPECT_EQ(saved->before_state_vector, *doc_state_vector(before));
    } else {
      // The same update again changes nothing of the content.
      EXPECT_EQ(saved->before_state_vector, saved->after_state_vector);
    }
  }
  EXPECT_GT(ws.count("SELECT updated_at FROM pages WHERE id=?1", {id_text(*id)}), 5);
  // Standalone mode queues nothing for documents.
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox WHERE field='doc'"), 0);
}

TEST(DocSaves, RefusalsLeaveEverythingAsItWas) {
  Workspace ws;
  auto id = ws.store().create_page(std::nullopt, "Doc");
  ASSERT_TRUE(id);
  auto trashed = ws.store().create_page(std::nullopt, "Gone");
  ASSERT_TRUE(trashed && ws.store().trash_page(*trashed));
  auto reader = ws.store().create_page(std::nullopt, "Read");
  ASSERT_TRUE(reader);
  // permission=2 is what makes this page refuse writes as ReadOnly below.
  ws.exec("UPDATE pages SET permission=2 WHERE id=?1", {id_text(*reader)});
  auto no_doc = ws.store().create_page(std::nullopt, "Nodoc");
  ASSERT_TRUE(no_doc);
  ws.exec("DELETE FROM page_docs WHERE page_id=?1", {id_text(*no_doc)});
  ws.exec("UPDATE pages SET updated_at=5");
  auto good = paragraphs_update(7, {"x"});

  struct Case {
    const char* name;
    Uuid page;
    std::vector<std::uint8_t> update;
    CoreErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"garbage", *id, {0xff, 0x13, 0x37}, CoreErrorKind::PageDocument},
      {"empty", *id, {}, CoreErrorKind::PageDocument},
      {"trashed", *trashed, good, CoreErrorKind::InvalidInput},
      {"read only", *reader, good, CoreErrorKind::ReadOnly},
      {"no document", *no_doc, good, CoreErrorKind::NotFound},
      {"no page", Uuid::new_v4(), good, CoreErrorKind::NotFound},
  };
  // Server mode is switched on after setup, so a refused save that still queued an operation would
  // show in the outbox.
  ws.set_server_mode();
  for (const auto& c : cases) {
    auto before = ws.store().page_doc_state(c.page);
    // Reading succeeds even for a missing page or document, with an empty state, so each case can
    // compare before and after.
    ASSERT_TRUE(before);
    auto saved = ws.store().save_doc_update(c.page, c.update);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind, c.kind) << c.name;
    EXPECT_EQ(*ws.store().page_doc_state(c.page), *before) << c.name;
  }
  EXPECT_EQ(ws.count("SELECT count(*) FROM pages WHERE updated_at<>5"), 0);
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox WHERE field='doc'"), 0);
}

TEST(DocSaves, ServerModeFoldsUpdatesIntoOneUnsentOperation) {
  Workspace ws;
  auto id = ws.store().create_page(std::nullopt, "Doc");
  ASSERT_TRUE(id);
  ws.set_server_mode();
  ASSERT_TRUE(ws.store().save_doc_update(*id, paragraphs_update(7, {"a"})));
  ASSERT_TRUE(ws.store().save_doc_update(*id, paragraphs_update(8, {"b"})));
  // Two saves from different clients leave one unsent page.document row, not two.
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox WHERE field='doc' AND sent=0 AND op='page.document'"), 1);
}

}  // namespace
}  // namespace brantle::testing::edits
