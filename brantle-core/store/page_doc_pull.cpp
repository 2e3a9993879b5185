// Storing a page document fetched from the server, and the list of pages
// whose documents the sync cycle fetches.

#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/page_doc_log.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/server_changes.h"
#include "brantle-core/store/store_internal.h"
#include "brantle-core/store/sync_rows.h"

namespace brantle {

CoreResult<std::vector<DocTarget>> Store::document_targets(bool whole_workspace) {
  return store::read(*this, [&](store::Connection& conn) -> CoreResult<std::vector<DocTarget>> {
    auto st = conn.prepare(store::kSyncDocRowsQuery);
    if (!st) return fail(st.error());
    auto rows = store::collect_sync_rows(*st);
    if (!rows) return fail(rows.error());
    std::vector<DocTarget> out;
    for (auto& row : *rows) {
      auto id = parse_id(row.page_id);
      if (!id) return fail(id.error());
      auto keep = is_offline_target(conn, *id, whole_workspace);
      if (!keep) return fail(keep.error());
      if (!*keep) continue;
      DocTarget target{*id, std::move(row.epoch), {}};
      if (row.state) {
        auto whole = store::with_doc_log(conn, row.page_id, std::move(*row.state));
        if (!whole) return fail(whole.error());
        auto sv = doc_state_vector(*whole);
        if (!sv) return fail(sv.error());
        target.state_vector = std::move(*sv);
      }
      out.push_back(std::move(target));
    }
    return out;
  });
}

CoreResult<void> Store::store_page_document(const Uuid& page_id, bool epoch_changed, std::string_view epoch,
                                            std::span<const std::uint8_t> update) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    const std::string id = id_text(page_id);
    // Updates saved locally and not yet folded in are part of "ours" below:
    // of the base the server's update merges into, or of the text kept in
    // an issue when the epoch changed.
    if (auto f = store::fold_doc_log(conn, id); !f) return fail(f.error());
    std::optional<std::vector<std::uint8_t>> stored;
    {
      auto st = conn.prepare("SELECT state FROM page_docs WHERE page_id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind_all({id}); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row && !st->column_is_null(0)) stored = st->column_blob(0);
    }

    std::vector<std::uint8_t> base;
    if (!epoch_changed) {
      base = stored ? std::move(*stored) : empty_doc_state();
    } else {
      // The server's document no longer continues ours: the page's document
      // changes (sent or not) are dropped, kept once in an issue with the
      // page's text as it stands, and the server's document replaces ours.
      std::optional<std::string> change_id;
      {
        auto st = conn.prepare("SELECT id FROM outbox WHERE entity_id=?1 AND field='doc'");
        if (!st) return fail(st.error());
        if (auto b = st->bind_all({id}); !b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        if (*row) change_id = st->column_text(0);
      }
      if (change_id) {
        auto change = parse_id(*change_id);
        if (!change) return fail(change.error());
        auto text = store::entity_text(conn, EntityKind::Page, page_id);
        if (!text) return fail(text.error());
        if (auto r = store::insert_issue(conn, *change, "page.document", page_id, kReasonEpochChanged, *text); !r) {
          return fail(r.error());
        }
        if (auto r = conn.execute("DELETE FROM outbox WHERE entity_id=?1 AND field='doc'", {id}); !r) {
          return fail(r.error());
        }
      }
      base = empty_doc_state();
    }

    auto doc = load_doc(base);
    if (!doc) return fail(doc.error());
    if (auto a = apply_doc_update(*doc, update); !a) return fail(a.error());
    std::vector<std::uint8_t> merged = doc->encode_state_as_update(ycrdt::StateVector{});
    std::string text = fragment_plain_text(default_fragment(*doc));
    auto w = conn.execute(
        "INSERT INTO page_docs(page_id,state,text,epoch) VALUES(?1,?2,?3,?4) ON CONFLICT(page_id) DO UPDATE SET "
        "state=excluded.state,text=excluded.text,epoch=excluded.epoch",
        {id, store::Blob{std::move(merged)}, std::move(text), std::string(epoch)});
    if (!w) return fail(w.error());
    auto p = conn.execute("UPDATE pages SET epoch=?2,doc_stale=0 WHERE id=?1", {id, std::string(epoch)});
    if (!p) return fail(p.error());
    return {};
  });
}

}  // namespace brantle
