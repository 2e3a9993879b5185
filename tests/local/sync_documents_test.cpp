// Page documents from the workspace server: the sync cycle's fetch of the
// documents of pages kept offline (by state vector, whole after an epoch
// change), publishing into open rooms after the cycle, and the fetch when a
// page without a document is opened. Pages come from the server through the
// cycle's pull, which marks a document stale when the server's changed.

#ifdef NODE_EXECUTABLE

#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/documents/rooms.h"
#include "brantle-core/client/server_client.h"
#include "brantle-core/common/base64.h"
#include "brantle-core/store/page_docs.h"
#include "local/sync_fixture.h"
#include "support/yjs_updates.h"

namespace brantle::testing {
namespace {

using local::DocEvent;
using local::DocReceiver;

std::string b64(const std::vector<std::uint8_t>& bytes) { return base64_encode(bytes); }

class SyncDocuments : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    whole_workspace(true);
  }

  void whole_workspace(bool on) {
    ok("PATCH", "/api/desktop/sync-settings", Json{{"offline_whole_workspace", on}}.dump());
  }

  // A page of Ann's on the server with the given document (none: no
  // document), and its row here as a pull leaves a new page: known from the
  // server, without a document.
  struct ServerPage {
    std::string id;
    std::string epoch;
  };
  ServerPage server_page(const std::string& title, std::optional<std::vector<std::uint8_t>> document,
                         std::optional<std::string> parent = std::nullopt) {
    Json seed{{"owner", account_.user_id}, {"title", title}};
    if (document) seed["document"] = b64(*document);
    if (parent) seed["parent_id"] = *parent;
    Json made = ts().seed_page(seed);
    return ServerPage{made.value("id", ""), made.value("epoch", "")};
  }
  void pulled_row(const std::string& id, const std::string& title, const std::string& epoch,
                  std::optional<std::string> parent = std::nullopt) {
    sql("INSERT INTO pages(id,parent_id,title,permission,epoch,on_server,created_at,updated_at) "
        "VALUES(?1,?2,?3,4,?4,1,1,1)",
        {id, parent ? store::SqlValue(*parent) : store::SqlValue(std::monostate{}), title, epoch});
  }

  std::string text_of(const std::string& page) {
    return value("SELECT text FROM page_docs WHERE page_id=?1", {page}).value_or("<no document>");
  }
  // The document requests of one page, in order, with their query.
  std::vector<std::string> document_requests(const std::string& page) {
    std::vector<std::string> out;
    for (const auto& e : logged("/api/sync/v1/pages/" + page + "/document")) out.push_back(e.value("target", ""));
    return out;
  }
  std::vector<std::uint8_t> stored_state(const std::string& page) {
    auto s = store().page_doc_state(*Uuid::parse(page));
    return s && *s ? **s : std::vector<std::uint8_t>{};
  }
  // The server's document of the page as plain text.
  std::string server_text(const std::string& page) {
    const Json state = ts().state();
    for (const auto& item : state.at("items")) {
      if (item.value("id", "") == page && item.contains("document") && item.at("document").is_object()) {
        return item.at("document").value("text", "");
      }
    }
    return "<none>";
  }
};

TEST_F(SyncDocuments, NewPageGetsItsWholeDocumentAndEpoch) {
  auto p = server_page("Plan", paragraphs_update(7, {"first line", "second line"}));
  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(document_requests(p.id), std::vector<std::string>{"/api/sync/v1/pages/" + p.id + "/document?state_vector="});
  EXPECT_EQ(text_of(p.id), "first line\nsecond line");
  EXPECT_EQ(value("SELECT epoch FROM pages WHERE id=?1", {p.id}), p.epoch);
  EXPECT_EQ(value("SELECT epoch FROM page_docs WHERE page_id=?1", {p.id}), p.epoch);
  EXPECT_EQ(count("SELECT doc_stale FROM pages WHERE id=?1", {p.id}), 0);
  auto page = ok("GET", "/api/pages/" + p.id);
  EXPECT_NE(page.at("document").dump().find("second line"), std::string::npos) << page.dump();

  // Nothing stale any more: the next cycle fetches nothing.
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(document_requests(p.id).size(), 1u);
}

TEST_F(SyncDocuments, StalePageAsksWithItsStateVectorAndOpenRoomsGetTheNews) {
  auto p = server_page("Notes", paragraphs_update(7, {"hello"}));
  ASSERT_EQ(sync().status, 200);
  const Uuid id = *Uuid::parse(p.id);
  auto& st = app().state();
  const auto before = stored_state(p.id);
  auto member = st.rooms.join(id, local::page_epoch(**store().get_page(id)), before);
  const auto room_sv = st.rooms.find(id)->doc->state_vector();

  // Another device adds a paragraph: the pull marks the page stale.
  ts().edit_document(p.id, b64(paragraphs_update(99, {"from server"})));
  ASSERT_EQ(sync().status, 200);

  auto asked = document_requests(p.id);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "/api/sync/v1/pages/" + p.id +
                          "/document?state_vector=" + encode_path_segment(b64(*doc_state_vector(before))));
  EXPECT_EQ(text_of(p.id), "hello\nfrom server");
  EXPECT_EQ(server_text(p.id), text_of(p.id));
  EXPECT_EQ(count("SELECT doc_stale FROM pages WHERE id=?1", {p.id}), 0);

  // The open room got what it lacked, with the nil sender, and its vector moved.
  auto got = member.receiver.try_recv();
  const DocEvent* e = std::get_if<DocEvent>(&got);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->kind, DocEvent::Kind::Update);
  EXPECT_EQ(e->origin, Uuid::nil());
  EXPECT_EQ(*doc_plain_text(*merge_doc_update(before, *e->update)), "hello\nfrom server");
  EXPECT_EQ(st.rooms.find(id)->doc->state_vector(), *doc_state_vector(stored_state(p.id)));
  EXPECT_NE(st.rooms.find(id)->doc->state_vector(), room_sv);

  // A room that already holds everything hears nothing on the next cycle.
  ASSERT_EQ(sync().status, 200);
  EXPECT_TRUE(std::holds_alternative<DocReceiver::Empty>(member.receiver.try_recv()));
}

TEST_F(SyncDocuments, OnlyPagesKeptOfflineAreFetchedWhenNotTheWholeWorkspace) {
  whole_workspace(false);
  auto loose = server_page("Loose", paragraphs_update(1, {"a"}));
  auto pinned = server_page("Pinned", paragraphs_update(2, {"b"}));
  auto child = server_page("Child", paragraphs_update(3, {"c"}), pinned.id);
  // The first cycle pulls the pages and fetches none of their documents.
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(text_of(pinned.id), "<no document>");
  ok("PUT", "/api/desktop/offline/" + pinned.id);
  ASSERT_EQ(sync().status, 200);
  EXPECT_TRUE(document_requests(loose.id).empty());
  EXPECT_EQ(text_of(loose.id), "<no document>");
  EXPECT_EQ(text_of(pinned.id), "b");
  EXPECT_EQ(text_of(child.id), "c");
}

TEST_F(SyncDocuments, NewEpochDropsTheQueuedDocumentChangesIntoOneIssue) {
  auto p = server_page("Draft", paragraphs_update(7, {"original"}));
  ASSERT_EQ(sync().status, 200);
  const Uuid id = *Uuid::parse(p.id);
  auto& st = app().state();
  auto member = st.rooms.join(id, local::page_epoch(**store().get_page(id)), stored_state(p.id));

  // Two local edits stay queued: the server answers none of them.
  ts().add_fault(Json{{"method", "POST"}, {"path", "/api/sync/v1/push"}, {"times", "always"},
                      {"action", {{"type", "answer_subset"}, {"ids", Json::array()}}}});
  // The first is sent (and left unanswered) before the second is made, so
  // the two are not folded into one.
  ASSERT_TRUE(store().save_doc_update(id, paragraphs_update(50, {"mine one"})).has_value());
  ASSERT_EQ(sync().status, 200);
  ASSERT_TRUE(store().save_doc_update(id, paragraphs_update(51, {"mine two"})).has_value());
  ASSERT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1 AND field='doc'", {p.id}), 2);
  const std::string local_text = text_of(p.id);

  // The server goes back to an earlier version under a new epoch.
  Json restored = ts().restore_document(p.id, b64(paragraphs_update(8, {"restored"})));
  ASSERT_EQ(sync().status, 200);

  auto asked = document_requests(p.id);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_NE(asked[asked.size() - 2].find("?state_vector="), std::string::npos);
  EXPECT_EQ(asked.back(), "/api/sync/v1/pages/" + p.id + "/document");
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE entity_id=?1 AND field='doc'", {p.id}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM issues WHERE entity_id=?1", {p.id}), 1);
  EXPECT_EQ(value("SELECT op FROM issues WHERE entity_id=?1", {p.id}), "page.document");
  EXPECT_EQ(value("SELECT reason FROM issues WHERE entity_id=?1", {p.id}),
            "The page was restored to an earlier version on the server");
  EXPECT_EQ(value("SELECT local_copy FROM issues WHERE entity_id=?1", {p.id}), "Draft\n" + local_text);
  EXPECT_EQ(text_of(p.id), "restored");
  EXPECT_EQ(server_text(p.id), "restored");
  EXPECT_EQ(value("SELECT epoch FROM pages WHERE id=?1", {p.id}), restored.value("epoch", ""));

  // The room of the old epoch is reset (after the edits relayed by the
  // earlier cycle) and gone.
  std::optional<DocEvent::Kind> last;
  for (auto got = member.receiver.try_recv(); !std::holds_alternative<DocReceiver::Empty>(got);
       got = member.receiver.try_recv()) {
    if (const DocEvent* e = std::get_if<DocEvent>(&got)) last = e->kind;
  }
  EXPECT_EQ(last, DocEvent::Kind::Reset);
  EXPECT_FALSE(st.rooms.find(id).has_value());
}

TEST_F(SyncDocuments, NewEpochWithNothingQueuedReplacesTheDocumentQuietly) {
  auto p = server_page("Quiet", paragraphs_update(7, {"old"}));
  ASSERT_EQ(sync().status, 200);
  ts().restore_document(p.id, b64(paragraphs_update(8, {"new"})));
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(text_of(p.id), "new");
  EXPECT_EQ(count("SELECT count(*) FROM issues"), 0);
}

TEST_F(SyncDocuments, Replies) {
  const std::string doc_path = "/api/sync/v1/pages/*/document";
  struct Case {
    const char* name;
    std::function<void(const std::string& page)> prepare;  // after the first sync
    int status;
    std::string error;  // the reply's error text; empty for success
  };
  auto patch = [&](Json action) {
    action["type"] = "patch";
    ts().add_fault(Json{{"method", "GET"}, {"path", doc_path}, {"action", action}});
  };
  const Case cases[] = {
      {"update empty", [&](const std::string&) { patch({{"set", {{"update", ""}}}}); }, 500,
       "Internal error: page document: invalid update"},
      {"update missing", [&](const std::string&) { patch({{"remove", {"update"}}}); }, 500,
       "Internal error: page document: invalid update"},
      {"update not Base64", [&](const std::string&) { patch({{"set", {{"update", "@@"}}}}); }, 500,
       "Internal error: page document: the server sent an invalid update"},
      {"404 on the second request",
       [&](const std::string& page) {
         ts().restore_document(page, b64(paragraphs_update(8, {"x"})));
         ts().add_fault(Json{{"method", "GET"}, {"path", doc_path}, {"nth", 2},
                             {"action", {{"type", "reply"}, {"status", 404}, {"json", {{"error", "gone"}}}}}});
       },
       404, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts().clear_faults();
    auto p = server_page(std::string("Page ") + c.name, paragraphs_update(7, {"kept"}));
    ASSERT_EQ(sync().status, 200);
    const auto before = stored_state(p.id);
    sql("UPDATE pages SET doc_stale=1 WHERE id=?1", {p.id});
    c.prepare(p.id);
    auto r = sync();
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), c.error) << r.body.dump();
    // Nothing written: the stored document and the stale mark stay.
    EXPECT_EQ(stored_state(p.id), before);
    EXPECT_EQ(count("SELECT doc_stale FROM pages WHERE id=?1", {p.id}), 1);
    sql("UPDATE pages SET trashed=1 WHERE id=?1", {p.id});  // out of the next cases' way
  }
}

TEST_F(SyncDocuments, NoDocumentOnTheServerIsNoErrorAndTheNextPageIsFetched) {
  auto bare = server_page("Bare", std::nullopt);
  auto full = server_page("Full", paragraphs_update(4, {"text"}));
  auto r = sync();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(document_requests(bare.id).size(), 1u);
  EXPECT_EQ(text_of(bare.id), "<no document>");
  EXPECT_EQ(text_of(full.id), "text");
}

TEST_F(SyncDocuments, SameEpochRewritesTheRowAndAnEmptyEpochMatchesAMissingOne) {
  auto p = server_page("Same", paragraphs_update(7, {"same"}));
  ASSERT_EQ(sync().status, 200);
  const auto before = stored_state(p.id);
  // The reply holds nothing new; the text is still recomputed.
  sql("UPDATE page_docs SET text='stale text' WHERE page_id=?1", {p.id});
  sql("UPDATE pages SET doc_stale=1 WHERE id=?1", {p.id});
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(text_of(p.id), "same");
  EXPECT_EQ(*doc_plain_text(stored_state(p.id)), *doc_plain_text(before));

  // A stored epoch "" and a reply without one are the same epoch: one request.
  sql("UPDATE page_docs SET epoch='' WHERE page_id=?1", {p.id});
  sql("UPDATE pages SET doc_stale=1 WHERE id=?1", {p.id});
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pages/*/document"},
                      {"action", {{"type", "patch"}, {"remove", {"epoch"}}}}});
  const auto asked = document_requests(p.id).size();
  ASSERT_EQ(sync().status, 200);
  EXPECT_EQ(document_requests(p.id).size(), asked + 1);
  EXPECT_EQ(value("SELECT epoch FROM page_docs WHERE page_id=?1", {p.id}), "");
}

TEST_F(SyncDocuments, RoomsArePublishedAfterACycleThatFailedOrFound) {
  auto p = server_page("Room", paragraphs_update(7, {"r"}));
  ASSERT_EQ(sync().status, 200);
  const Uuid id = *Uuid::parse(p.id);
  auto& st = app().state();
  auto member = st.rooms.join(id, local::page_epoch(**store().get_page(id)), stored_state(p.id));

  // The page was trashed (as a pull would record it) and the next cycle fails
  // at its bootstrap: the room is reset all the same.
  sql("UPDATE pages SET trashed=1 WHERE id=?1", {p.id});
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/bootstrap"},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "down"}}}}}});
  auto r = sync();
  EXPECT_EQ(r.status, 500) << r.body.dump();
  auto got = member.receiver.try_recv();
  const DocEvent* e = std::get_if<DocEvent>(&got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, DocEvent::Kind::Reset);
  EXPECT_FALSE(st.rooms.find(id).has_value());
}

TEST_F(SyncDocuments, OpeningAPageWithoutItsDocumentFetchesIt) {
  auto p = server_page("Opened", paragraphs_update(7, {"fetched on open"}));
  pulled_row(p.id, "Opened", p.epoch);
  auto page = ok("GET", "/api/pages/" + p.id);
  EXPECT_NE(page.at("document").dump().find("fetched on open"), std::string::npos) << page.dump();
  EXPECT_EQ(document_requests(p.id), std::vector<std::string>{"/api/sync/v1/pages/" + p.id + "/document?state_vector="});

  // Stored now: opening it again asks nothing.
  ok("GET", "/api/pages/" + p.id);
  EXPECT_EQ(document_requests(p.id).size(), 1u);
}

TEST_F(SyncDocuments, OpeningAPageAnswersWithoutTheDocumentWhenTheServerIsSlowOrFails) {
  app().state().page_fetch_limit = std::chrono::milliseconds(300);
  auto slow = server_page("Slow", paragraphs_update(7, {"too late"}));
  pulled_row(slow.id, "Slow", slow.epoch);
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pages/*/document"},
                      {"action", {{"type", "delay"}, {"ms", 3000}}}});
  auto page = ok("GET", "/api/pages/" + slow.id);
  EXPECT_EQ(page.at("document").dump().find("too late"), std::string::npos) << page.dump();
  EXPECT_EQ(text_of(slow.id), "<no document>");

  auto failing = server_page("Failing", paragraphs_update(7, {"never"}));
  pulled_row(failing.id, "Failing", failing.epoch);
  ts().add_fault(Json{{"method", "GET"}, {"path", "/api/sync/v1/pages/*/document"},
                      {"action", {{"type", "reply"}, {"status", 500}, {"json", {{"error", "boom"}}}}}});
  page = ok("GET", "/api/pages/" + failing.id);
  EXPECT_EQ(page.value("title", ""), "Failing");
  EXPECT_EQ(status().at("last_error"), nullptr);  // never reported
}

}  // namespace
}  // namespace brantle::testing

#endif
