// Saving an editor's update into a page document (the document socket's
// save). The document is decoded once: the state vectors before and after,
// the new stored state and its plain text all come from the same document.

#include "brantle-core/store/fields.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

CoreResult<DocUpdateSave> Store::save_doc_update(const Uuid& page_id, std::span<const std::uint8_t> update) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<DocUpdateSave> {
    if (auto w = store::check_page_writable(conn, page_id, store::kEditLevel); !w) return fail(w.error());
    const std::string id = id_text(page_id);
    DocUpdateSave out;
    {
      auto st = conn.prepare("SELECT state FROM page_docs WHERE page_id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind_all({id}); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return fail(CoreError::not_found("this page is not available offline"));
      out.before = st->column_blob(0);
    }
    auto doc = load_doc(out.before);
    if (!doc) return fail(doc.error());
    out.before_state_vector = doc->encode_state_vector();
    if (auto a = apply_doc_update(*doc, update); !a) return fail(a.error());
    std::vector<std::uint8_t> after = doc->encode_state_as_update(ycrdt::StateVector{});
    out.after_state_vector = doc->encode_state_vector();
    std::string text = fragment_plain_text(default_fragment(*doc));

    auto s = conn.execute("UPDATE page_docs SET state=?2,text=?3 WHERE page_id=?1",
                          {id, store::Blob{std::move(after)}, std::move(text)});
    if (!s) return fail(s.error());
    auto p = conn.execute("UPDATE pages SET updated_at=?2 WHERE id=?1", {id, conn.now_ms()});
    if (!p) return fail(p.error());
    // The outbox carries the editor's update itself, not the merged state.
    if (auto q = store::queue_doc_update(conn, page_id, update); !q) return fail(q.error());
    return out;
  });
}

}  // namespace brantle
