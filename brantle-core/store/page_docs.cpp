#include "brantle-core/store/page_docs.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/doc_versions.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_doc_log.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace {

// ycrdt reports integration failures with this prefix; every other failure
// of applying bytes is a failure to decode them.
constexpr std::string_view kDoesNotApplyPrefix = "update does not apply";

CoreError apply_error(const ycrdt::Error& e) {
  if (e.message.starts_with(kDoesNotApplyPrefix)) return CoreError::page_document("the update does not apply");
  return CoreError::page_document("invalid update");
}

CoreResult<void> apply_bytes(ycrdt::Doc& doc, DocBytes bytes) {
  auto r = doc.apply_update(bytes);
  if (!r) return fail(apply_error(r.error()));
  return {};
}

void visit(const ycrdt::XmlNodeRef& node, int depth, std::vector<std::string>& pieces) {
  if (depth > kMaxPlainTextDepth) return;
  if (node.is_text()) {
    pieces.push_back(node.text_utf8());
  } else if (node.is_element()) {
    // The element's own text runs join into one piece that comes before the
    // pieces of its nested elements, wherever those stand between the runs:
    // keep its slot first and fill it once the children are read. An empty
    // slot is dropped with the blank pieces.
    std::size_t own = pieces.size();
    pieces.emplace_back();
    for (const auto& child : node.children()) {
      if (child.is_text()) {
        pieces[own] += child.text_utf8();
      } else if (child.is_element() || child.is_fragment()) {
        visit(child, depth + 1, pieces);
      }
    }
  } else if (node.is_fragment()) {
    for (const auto& child : node.children()) visit(child, depth + 1, pieces);
  }
}

}  // namespace

CoreResult<void> apply_doc_update(ycrdt::Doc& doc, DocBytes update) {
  if (update.size() > kMaxDocUpdateBytes) return fail(CoreError::page_document("the update exceeds 16 MB"));
  return apply_bytes(doc, update);
}

namespace store {

// Logged updates passed the incoming limit when they were saved; merged
// ones may lawfully be larger, like a stored state.
CoreResult<ycrdt::Doc> load_doc_with_log(DocBytes state, const std::vector<std::vector<std::uint8_t>>& log) {
  auto doc = load_doc(state);
  if (!doc) return fail(doc.error());
  for (const auto& u : log) {
    if (auto a = apply_bytes(*doc, u); !a) return fail(a.error());
  }
  return doc;
}

}  // namespace store

CoreResult<ycrdt::Doc> load_doc(DocBytes state) {
  ycrdt::Doc doc;
  default_fragment(doc);
  if (state.empty()) return doc;
  // The limit guards single incoming updates only: a stored state is the
  // merge of many and may lawfully be larger.
  if (auto r = apply_bytes(doc, state); !r) return fail(r.error());
  return doc;
}

ycrdt::XmlFragmentRef default_fragment(ycrdt::Doc& doc) { return doc.get_xml_fragment("default"); }

CoreResult<std::vector<std::uint8_t>> merge_doc_update(DocBytes state, DocBytes update) {
  auto doc = load_doc(state);
  if (!doc) return fail(doc.error());
  if (auto r = apply_doc_update(*doc, update); !r) return fail(r.error());
  return doc->encode_state_as_update(ycrdt::StateVector{});
}

CoreResult<std::vector<std::uint8_t>> doc_state_vector(DocBytes state) {
  auto doc = load_doc(state);
  if (!doc) return fail(doc.error());
  return doc->encode_state_vector();
}

CoreResult<std::vector<std::uint8_t>> doc_update_since(DocBytes state, DocBytes state_vector) {
  auto sv = ycrdt::decode_state_vector(state_vector);
  if (!sv) return fail(CoreError::page_document("invalid state vector"));
  auto doc = load_doc(state);
  if (!doc) return fail(doc.error());
  return doc->encode_state_as_update(*sv);
}

CoreResult<std::string> doc_plain_text(DocBytes state) {
  auto doc = load_doc(state);
  if (!doc) return fail(doc.error());
  return fragment_plain_text(default_fragment(*doc));
}

std::string fragment_plain_text(ycrdt::XmlFragmentRef fragment) {
  std::vector<std::string> pieces;
  for (const auto& child : fragment.children()) visit(child, 0, pieces);
  std::size_t total = 0;
  for (auto& p : pieces) {
    if (trim_white_space(p).empty()) p.clear();
    total += p.size() + 1;
  }
  std::string out;
  out.reserve(total);
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

std::vector<std::uint8_t> empty_doc_state() { return {0x00, 0x00}; }

CoreResult<std::optional<std::vector<std::uint8_t>>> Store::page_doc_state(const Uuid& page_id) {
  return store::read(*this, [&](store::Connection& conn) -> CoreResult<std::optional<std::vector<std::uint8_t>>> {
    auto st = conn.prepare("SELECT state FROM page_docs WHERE page_id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(page_id)}); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::vector<std::uint8_t>>{};
    auto state = store::with_doc_log(conn, id_text(page_id), st->column_blob(0));
    if (!state) return fail(state.error());
    return std::optional<std::vector<std::uint8_t>>{std::move(*state)};
  });
}

CoreResult<std::string> Store::page_doc_text(const Uuid& page_id) {
  return store::read(*this, [&](store::Connection& conn) -> CoreResult<std::string> {
    auto st = conn.prepare("SELECT text FROM page_docs WHERE page_id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(page_id)}); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // Callers never see a missing document: no row or NULL reads as empty.
    if (!*row || st->column_is_null(0)) return std::string();
    std::string stored = st->column_text(0);
    // The stored text is as of the last compaction: with updates logged
    // since, it is taken from the document they make.
    auto log = store::doc_log_updates(conn, id_text(page_id));
    if (!log) return fail(log.error());
    if (log->empty()) return stored;
    auto state = conn.query_value("SELECT state FROM page_docs WHERE page_id=?1", {id_text(page_id)});
    if (!state) return fail(state.error());
    const auto* blob = *state ? std::get_if<store::Blob>(&**state) : nullptr;
    auto doc = store::load_doc_with_log(blob ? DocBytes(blob->bytes) : DocBytes(), *log);
    if (!doc) return fail(doc.error());
    return fragment_plain_text(default_fragment(*doc));
  });
}

// Saves an editor's update into the page document (the document socket's
// save). The document is decoded once: the state vectors before and after,
// the new stored state and its plain text all come from the same document.
CoreResult<DocUpdateSave> Store::save_doc_update(const Uuid& page_id, std::span<const std::uint8_t> update) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<DocUpdateSave> {
    if (auto w = store::check_page_writable(conn, page_id, store::kEditLevel); !w) return fail(w.error());
    const std::string id = id_text(page_id);
    // The update goes on top of everything saved, logged updates included.
    if (auto f = store::fold_doc_log(conn, id); !f) return fail(f.error());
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

CoreResult<void> Store::note_external_writes(store::Connection& conn) {
  // Another connection (another process on the same file, the sqlite3
  // shell) may have written anything: count that as a change of every
  // page's document, of the meta rows and of the data.
  auto st = conn.prepare("PRAGMA data_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  const std::int64_t seen = *row ? st->column_int64(0) : 0;
  if (seen != others_data_version_) {
    others_data_version_ = seen;
    ++meta_version_;
    data_version_.fetch_add(1, std::memory_order_acq_rel);
    page_list_version_.fetch_add(1, std::memory_order_acq_rel);
    doc_version_.fetch_add(1, std::memory_order_acq_rel);
    store::note_doc_external_write(*this, doc_version());
  }
  return {};
}

CoreResult<std::optional<std::int64_t>> Store::held_doc_row(store::Connection& conn, const std::string& page_id,
                                                            std::uint64_t held_version) {
  if (auto e = note_external_writes(conn); !e) return fail(e.error());
  // Under the store's lock: nothing else here writes the document until commit.
  auto rowid = conn.query_value("SELECT rowid FROM page_docs WHERE page_id=?1", {page_id});
  if (!rowid) return fail(rowid.error());
  if (!*rowid) return fail(CoreError::not_found("this page is not available offline"));
  const auto* row = std::get_if<std::int64_t>(&**rowid);
  if (!row || store::doc_row_version(*this, *row) > held_version) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{*row};
}

CoreResult<RoomDocSave> Store::save_room_document(const Uuid& page_id, std::span<const std::uint8_t> state,
                                                  std::string text, std::span<const std::uint8_t> outbox_update,
                                                  std::uint64_t held_version) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<RoomDocSave> {
    if (auto w = store::check_page_writable(conn, page_id, store::kEditLevel); !w) return fail(w.error());
    const std::string id = id_text(page_id);
    auto row = held_doc_row(conn, id, held_version);
    if (!row) return fail(row.error());
    if (!*row) return RoomDocSave{true, 0};
    // The room's document held the log: the state now does.
    auto s = store::write_whole_doc(conn, id, std::vector<std::uint8_t>(state.begin(), state.end()), std::move(text));
    if (!s) return fail(s.error());
    if (*s == 0) return fail(CoreError::not_found("this page is not available offline"));
    auto p = conn.execute("UPDATE pages SET updated_at=?2 WHERE id=?1", {id, conn.now_ms()});
    if (!p) return fail(p.error());
    if (auto q = store::queue_doc_update(conn, page_id, outbox_update); !q) return fail(q.error());
    return RoomDocSave{false, doc_version()};
  });
}

}  // namespace brantle
