// The page documents' update logs: an open room's saves appended as they
// came, every reader of a stored document seeing them, and compaction
// folding them into the state without changing the document.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "brantle-core/store/page_docs.h"
#include "store_edits_fixture.h"
#include "support/temp_dir.h"
#include "support/yjs_updates.h"

namespace brantle::testing::edits {
namespace {

std::string text_of(const std::vector<std::uint8_t>& state) {
  auto t = doc_plain_text(state);
  return t ? *t : "<undecodable>";
}

// A page whose stored state holds "hello" (client 7), and the keystrokes
// " world" typed after it by client 9, one update per character.
struct TypedPage {
  Uuid id;
  std::vector<std::vector<std::uint8_t>> keys;
};

TypedPage typed_page(Workspace& ws) {
  TypedPage p;
  auto id = ws.store().create_page(std::nullopt, "Doc");
  EXPECT_TRUE(id);
  p.id = *id;
  std::uint64_t last = 0;
  EXPECT_TRUE(ws.store().save_doc_update(p.id, paragraphs_update(7, {"hello"}, &last)));
  const std::string more = " world";
  for (std::size_t i = 0; i < more.size(); ++i) {
    p.keys.push_back(i == 0 ? insert_after_update(9, 0, 7, last, more.substr(0, 1))
                            : insert_after_update(9, i, 9, i - 1, more.substr(i, 1)));
  }
  return p;
}

// Appends as a room holding everything stored does.
RoomDocAppend append(Workspace& ws, const Uuid& id, const std::vector<std::uint8_t>& update) {
  auto r = ws.store().append_room_update(id, update, ws.store().doc_version());
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r && !r->stale);
  return r ? *r : RoomDocAppend{};
}

std::int64_t log_rows(Workspace& ws, const Uuid& id) {
  return ws.count("SELECT count(*) FROM page_doc_log WHERE page_id=?1", {id_text(id)});
}

TEST(DocLog, ReadersSeeTheLogAndCompactionFoldsItWithoutChangingTheDocument) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  ws.exec("UPDATE pages SET updated_at=5 WHERE id=?1", {id_text(p.id)});
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < p.keys.size(); ++i) {
    auto r = append(ws, p.id, p.keys[i]);
    bytes += static_cast<std::int64_t>(p.keys[i].size());
    EXPECT_EQ(r.log_rows, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.log_bytes, bytes);
  }
  EXPECT_GT(ws.count("SELECT updated_at FROM pages WHERE id=?1", {id_text(p.id)}), 5);
  // The stored text is the last compaction's; readers see the saves.
  EXPECT_EQ(ws.text("SELECT text FROM page_docs WHERE page_id=?1", {id_text(p.id)}), "hello");
  EXPECT_EQ(*ws.store().page_doc_text(p.id), "hello world");
  auto before = ws.store().page_doc_state(p.id);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(text_of(**before), "hello world");
  // Standalone: nothing queued.
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox"), 0);

  auto done = ws.store().compact_page_logs();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(log_rows(ws, p.id), 0);
  EXPECT_EQ(ws.text("SELECT text FROM page_docs WHERE page_id=?1", {id_text(p.id)}), "hello world");
  auto after = ws.store().page_doc_state(p.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(text_of(**after), "hello world");
  EXPECT_EQ(*doc_state_vector(**after), *doc_state_vector(**before));
  EXPECT_EQ(*ws.store().compact_page_logs(), 0);
}

TEST(DocLog, ARoomsCompactionWritesItsDocumentAndEmptiesTheLog) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  for (const auto& k : p.keys) append(ws, p.id, k);
  auto whole = ws.store().page_doc_state(p.id);
  ASSERT_TRUE(whole && *whole);
  auto stamp = ws.count("SELECT updated_at FROM pages WHERE id=?1", {id_text(p.id)});
  auto r = ws.store().compact_room_document(p.id, **whole, "hello world", ws.store().doc_version());
  ASSERT_TRUE(r && !r->stale);
  EXPECT_EQ(log_rows(ws, p.id), 0);
  EXPECT_EQ(ws.text("SELECT text FROM page_docs WHERE page_id=?1", {id_text(p.id)}), "hello world");
  // The document did not change: neither did the page's time.
  EXPECT_EQ(ws.count("SELECT updated_at FROM pages WHERE id=?1", {id_text(p.id)}), stamp);
}

// One page's fold, from the store alone: it keeps the document (a room that
// held it before still does) and tells what is left in the log.
TEST(DocLog, OnePagesFoldNeedsNoRoomAndIsNoChangeOfTheDocument) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  TypedPage other = typed_page(ws);
  for (const auto& k : p.keys) append(ws, p.id, k);
  append(ws, other.id, other.keys[0]);
  ASSERT_TRUE(ws.store().trash_page(p.id));  // a trashed page is folded all the same
  const std::uint64_t held = ws.store().doc_version();
  auto version = ws.store().page_doc_version(p.id);
  ASSERT_TRUE(version);

  auto r = ws.store().compact_page_log(p.id);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->folded);
  EXPECT_EQ(r->log_rows, 0);
  EXPECT_EQ(r->log_bytes, 0);
  EXPECT_EQ(log_rows(ws, p.id), 0);
  EXPECT_EQ(log_rows(ws, other.id), 1);  // only the page asked for
  EXPECT_EQ(ws.text("SELECT text FROM page_docs WHERE page_id=?1", {id_text(p.id)}), "hello world");
  EXPECT_EQ(*ws.store().page_doc_version(p.id), *version);
  ASSERT_TRUE(ws.store().restore_page(p.id));
  auto next = ws.store().append_room_update(p.id, paragraphs_update(3, {"more"}), held);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->stale);
  EXPECT_EQ(next->log_rows, 1);

  // Nothing logged, or no document at all: nothing to fold.
  auto again = ws.store().compact_page_log(other.id);
  ASSERT_TRUE(again && again->folded);
  auto none = ws.store().compact_page_log(other.id);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->folded);
  EXPECT_EQ(none->log_rows, 0);
  auto missing = ws.store().compact_page_log(Uuid::new_v4());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->folded);
}

// A room that last knew the page before another write must not append on
// top of a document it does not hold, nor compact over it.
TEST(DocLog, StaleRoomsWriteNothing) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  const std::uint64_t held = ws.store().doc_version();
  append(ws, p.id, p.keys[0]);  // another room of the page (one being reset)

  auto a = ws.store().append_room_update(p.id, p.keys[1], held);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->stale);
  auto c = ws.store().compact_room_document(p.id, paragraphs_update(3, {"other"}), "other", held);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->stale);
  EXPECT_EQ(log_rows(ws, p.id), 1);
  EXPECT_EQ(*ws.store().page_doc_text(p.id), "hello ");

  // The page's version says so too, and covers the append once held.
  auto v = ws.store().page_doc_version(p.id);
  ASSERT_TRUE(v);
  EXPECT_GT(*v, held);
  EXPECT_TRUE(ws.store().append_room_update(p.id, p.keys[1], *v)->stale == false);
}

TEST(DocLog, ServerModeFoldsEveryAppendIntoOneUnsentOperation) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  ws.set_server_mode();
  for (const auto& k : p.keys) append(ws, p.id, k);
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox WHERE field='doc' AND op='page.document' AND sent=0"), 1);
}

// Everything that replaces or reads a stored document as a whole keeps the
// updates still in the log.
TEST(DocLog, WholeDocumentWritersAndReadersKeepTheLoggedUpdates) {
  struct Case {
    const char* name;
    std::function<void(Workspace&, const TypedPage&)> act;
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {"server update merged",
       [](Workspace& ws, const TypedPage& p) {
         ASSERT_TRUE(ws.store().store_page_document(p.id, false, "e1", paragraphs_update(4, {"server"})));
       },
       "hello world\nserver"},
      {"editor update saved whole",
       [](Workspace& ws, const TypedPage& p) {
         ASSERT_TRUE(ws.store().save_doc_update(p.id, paragraphs_update(3, {"saved"})));
       },
       "hello world\nsaved"},
  };
  for (const auto& c : cases) {
    Workspace ws;
    TypedPage p = typed_page(ws);
    for (const auto& k : p.keys) append(ws, p.id, k);
    c.act(ws, p);
    auto state = ws.store().page_doc_state(p.id);
    ASSERT_TRUE(state && *state) << c.name;
    // Paragraph order follows the clients' ids: compare the lines.
    auto lines = [](std::string t) {
      std::vector<std::string> out;
      for (std::size_t at = 0; at <= t.size();) {
        auto end = t.find('\n', at);
        if (end == std::string::npos) end = t.size();
        out.push_back(t.substr(at, end - at));
        at = end + 1;
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(lines(text_of(**state)), lines(c.want_text)) << c.name;
    EXPECT_EQ(lines(*ws.store().page_doc_text(p.id)), lines(c.want_text)) << c.name;
    // Folded: the stored text is current again.
    EXPECT_EQ(log_rows(ws, p.id), 0) << c.name;
  }
}

TEST(DocLog, AnEpochChangeKeepsTheLoggedTextInTheIssue) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  ws.set_server_mode();
  for (const auto& k : p.keys) append(ws, p.id, k);
  ASSERT_TRUE(ws.store().store_page_document(p.id, true, "e2", paragraphs_update(4, {"restored"})));
  auto issues = ws.store().list_issues();
  ASSERT_TRUE(issues);
  ASSERT_EQ(issues->size(), 1u);
  ASSERT_TRUE((*issues)[0].local_copy);
  EXPECT_NE((*issues)[0].local_copy->find("hello world"), std::string::npos) << *(*issues)[0].local_copy;
  EXPECT_EQ(log_rows(ws, p.id), 0);
  EXPECT_EQ(text_of(**ws.store().page_doc_state(p.id)), "restored");
}

TEST(DocLog, ConnectingQueuesADocumentWhoseContentIsOnlyInTheLog) {
  Workspace ws;
  auto id = ws.store().create_page(std::nullopt, "Doc");
  ASSERT_TRUE(id);
  append(ws, *id, paragraphs_update(5, {"only logged"}));
  ASSERT_TRUE(ws.store().connect_to_server("https://example.test", Uuid::new_v4(), "Ann", std::nullopt));
  EXPECT_EQ(ws.count("SELECT count(*) FROM outbox WHERE op='page.document' AND entity_id=?1", {id_text(*id)}), 1);
}

TEST(DocLog, TheSyncCycleAsksForWhatTheLogLacks) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  for (const auto& k : p.keys) append(ws, p.id, k);
  ws.exec("UPDATE pages SET on_server=1,doc_stale=1 WHERE id=?1", {id_text(p.id)});
  auto targets = ws.store().document_targets(true);
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].state_vector, *doc_state_vector(**ws.store().page_doc_state(p.id)));
  auto stored_only = ws.value("SELECT state FROM page_docs WHERE page_id=?1", {id_text(p.id)});
  EXPECT_NE((*targets)[0].state_vector, *doc_state_vector(std::get<store::Blob>(*stored_only).bytes));
}

TEST(DocLog, DroppingADocumentDropsItsLog) {
  Workspace ws;
  TypedPage p = typed_page(ws);
  append(ws, p.id, p.keys[0]);
  ws.exec("DELETE FROM page_docs WHERE page_id=?1", {id_text(p.id)});
  EXPECT_EQ(log_rows(ws, p.id), 0);
}

TEST(DocLog, TheLogOutlivesTheStoreAndStartUpFoldsIt) {
  TempDir dir;
  Uuid id;
  {
    auto opened = open_store(dir.path() / "workspace.db");
    ASSERT_TRUE(opened);
    auto made = (*opened)->create_page(std::nullopt, "Doc");
    ASSERT_TRUE(made);
    id = *made;
    auto r = (*opened)->append_room_update(id, paragraphs_update(5, {"kept"}), (*opened)->doc_version());
    ASSERT_TRUE(r && !r->stale);
  }
  auto again = open_store(dir.path() / "workspace.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->page_doc_text(id), "kept");
  EXPECT_EQ(*(*again)->compact_page_logs(), 1);
  EXPECT_EQ(*(*again)->page_doc_text(id), "kept");
}

}  // namespace
}  // namespace brantle::testing::edits
