/*
 * Keeps each page's logged document updates beside its stored state and folds them into that
 * state. A room appends updates with append_room_update, and readers merge the log on top of the
 * state through with_doc_log and load_doc_with_log. Compaction later rewrites the state with the
 * log applied. Writes that name a held_version are checked first through held_doc_row; when the
 * document row's version has moved past that value, they return a result with its first flag set
 * and change nothing. compact_page_log decodes outside the lock, then writes back only if the
 * snapshot's state version and log rows still stand.
 */
#include "brantle-core/store/page_doc_log.h"

#include <span>
#include <utility>

#include "brantle-core/store/doc_versions.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"
#include "ycrdt/update.h"

namespace brantle {

namespace store {

// Rows come back in id order, so the returned updates can be applied one after another as they
// were appended.
CoreResult<std::vector<std::vector<std::uint8_t>>> doc_log_updates(Connection& conn, const std::string& page_id,
                                                                   std::int64_t* last_id) {
  auto st = conn.prepare("SELECT id,bytes FROM page_doc_log WHERE page_id=?1 ORDER BY id");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({page_id}); !b) return fail(b.error());
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Written on every row, so with ids 4, 9 and 12 it ends at 12, the highest id read; with no
    // rows it is never touched.
    if (last_id) *last_id = st->column_int64(0);
    out.push_back(st->column_blob(1));
  }
  return out;
}

CoreResult<std::vector<std::uint8_t>> with_doc_log(Connection& conn, const std::string& page_id,
                                                   std::vector<std::uint8_t> state) {
  auto log = doc_log_updates(conn, page_id);
  if (!log) return fail(log.error());
  // An empty log skips the merge, so the caller's bytes come back unchanged.
  if (log->empty()) return state;
  // Merging without a document is cheap next to decoding the state.
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(log->size() + 1);
  parts.emplace_back(state);
  for (const auto& u : *log) parts.emplace_back(u);
  // Any failure of the merge is reported the same way, whatever ycrdt says, because no document is
  // decoded here to tell the causes apart.
  auto merged = ycrdt::merge_updates(parts);
  if (!merged) return fail(CoreError::page_document("invalid update"));
  return std::move(*merged);
}

// The result is the count from the UPDATE, so a page without a page_docs row yields 0 even though
// its log rows are still deleted.
CoreResult<std::int64_t> write_whole_doc(Connection& conn, const std::string& page_id, std::vector<std::uint8_t> state,
                                         std::string text, std::optional<std::int64_t> last_log_id) {
  auto w = conn.execute("UPDATE page_docs SET state=?2,text=?3 WHERE page_id=?1",
                        {page_id, Blob{std::move(state)}, std::move(text)});
  if (!w) return fail(w.error());
  // With last_log_id, only rows up to that id go; updates appended after the snapshot stay and are
  // merged after the new state. Without it, the whole log is dropped, because the caller's state
  // is taken to hold all of it.
  auto d = last_log_id ? conn.execute("DELETE FROM page_doc_log WHERE page_id=?1 AND id<=?2", {page_id, *last_log_id})
                       : conn.execute("DELETE FROM page_doc_log WHERE page_id=?1", {page_id});
  if (!d) return fail(d.error());
  return *w;
}

CoreResult<void> fold_doc_log(Connection& conn, const std::string& page_id) {
  auto log = doc_log_updates(conn, page_id);
  if (!log) return fail(log.error());
  if (log->empty()) return {};
  auto stored = conn.query_value("SELECT state FROM page_docs WHERE page_id=?1", {page_id});
  if (!stored) return fail(stored.error());
  // With no document row the log is left in place, and nothing is written.
  if (!*stored) return {};
  // A NULL state is loaded as an empty document, so the log is applied onto an empty default
  // fragment.
  const auto* blob = std::get_if<Blob>(&**stored);
  auto doc = load_doc_with_log(blob ? std::span<const std::uint8_t>(blob->bytes) : std::span<const std::uint8_t>(), *log);
  if (!doc) return fail(doc.error());
  // The text is recomputed from the folded document so that page_docs.text matches the new state;
  // no last id is passed because this transaction read the whole log.
  auto w = write_whole_doc(conn, page_id, doc->encode_state_as_update(ycrdt::StateVector{}),
                           fragment_plain_text(default_fragment(*doc)));
  if (!w) return fail(w.error());
  return {};
}

namespace {

// Size of one page's log, returned to rooms so they can judge when to compact.
struct LogStats {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};

CoreResult<LogStats> log_stats(Connection& conn, const std::string& page_id) {
  // coalesce turns the NULL sum of an empty log into 0; three rows of 10, 20 and 30 bytes give {3,
  // 60}.
  auto st = conn.prepare("SELECT count(*),coalesce(sum(length(bytes)),0) FROM page_doc_log WHERE page_id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({page_id}); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return LogStats{};
  return LogStats{st->column_int64(0), st->column_int64(1)};
}

// One page's log as read for compaction.
struct LogSnapshot {
  // Identifies the page_docs row whose write version is compared at write-back.
  std::int64_t rowid = 0;
  // doc_version() at snapshot time; a later state write raises the row's version above it.
  std::uint64_t version = 0;
  std::vector<std::uint8_t> state;
  std::vector<std::vector<std::uint8_t>> log;
  // Highest log id in the snapshot, used both to count the folded rows again and to delete only
  // those rows.
  std::int64_t last_id = 0;
};

}  // namespace

}  // namespace store

// Adds the room's update to the log rather than rewriting the state, stamps the page, queues the
// update itself for the server, and returns the new doc_version with the log's size.
CoreResult<RoomDocAppend> Store::append_room_update(const Uuid& page_id, std::span<const std::uint8_t> update,
                                                    std::uint64_t held_version) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<RoomDocAppend> {
    if (auto w = store::check_page_writable(conn, page_id, store::kEditLevel); !w) return fail(w.error());
    const std::string id = id_text(page_id);
    auto row = held_doc_row(conn, id, held_version);
    if (!row) return fail(row.error());
    // The stored document changed after the room loaded it, so the update is not logged and the
    // room must reload.
    if (!*row) return RoomDocAppend{true, 0, 0, 0};
    auto a = conn.execute("INSERT INTO page_doc_log(page_id,bytes) VALUES(?1,?2)",
                          {id, store::Blob{std::vector<std::uint8_t>(update.begin(), update.end())}});
    if (!a) return fail(a.error());
    // The page's document changed without its row: a room of another
    // epoch of this page (one being reset) must see that.
    store::note_doc_row_written(*this, **row, doc_version());
    auto p = conn.execute("UPDATE pages SET updated_at=?2 WHERE id=?1", {id, conn.now_ms()});
    if (!p) return fail(p.error());
    if (auto q = store::queue_doc_update(conn, page_id, update); !q) return fail(q.error());
    auto stats = store::log_stats(conn, id);
    if (!stats) return fail(stats.error());
    return RoomDocAppend{false, doc_version(), stats->rows, stats->bytes};
  });
}

// Replaces the stored state with the room's whole document and deletes the entire log, since the
// room's state holds every logged update; it is skipped when the held version is stale.
CoreResult<RoomDocSave> Store::compact_room_document(const Uuid& page_id, std::span<const std::uint8_t> state,
                                                     std::string text, std::uint64_t held_version) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<RoomDocSave> {
    const std::string id = id_text(page_id);
    auto row = held_doc_row(conn, id, held_version);
    if (!row) return fail(row.error());
    if (!*row) return RoomDocSave{true, 0};
    auto w = store::write_whole_doc(conn, id, std::vector<std::uint8_t>(state.begin(), state.end()), std::move(text));
    if (!w) return fail(w.error());
    return RoomDocSave{false, doc_version()};
  });
}

CoreResult<std::int64_t> Store::compact_page_logs() {
  // The list of pages is read in one transaction, and each page is then compacted in its own
  // transactions.
  auto pages = store::read(*this, [&](store::Connection& conn) -> CoreResult<std::vector<std::string>> {
    auto st = conn.prepare("SELECT DISTINCT page_id FROM page_doc_log");
    if (!st) return fail(st.error());
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  });
  if (!pages) return fail(pages.error());

  std::int64_t done = 0;
  for (const std::string& text : *pages) {
    auto id = Uuid::parse(text);
    // Ids that do not parse are skipped rather than failing the whole run.
    if (!id) continue;
    auto r = compact_page_log(*id);
    if (!r) return fail(r.error());
    // Only pages whose write-back succeeded are counted; the first error stops the run and returns
    // it.
    if (r->folded) ++done;
  }
  return done;
}

CoreResult<DocLogCompaction> Store::compact_page_log(const Uuid& page_id) {
  const std::string id = id_text(page_id);
  DocLogCompaction out;
  // Read under the lock, decoded and encoded outside it, written back only
  // when nothing replaced the stored state meanwhile. Updates appended
  // meanwhile stay in the log, after the ones folded.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto snap = store::read(*this, [&](store::Connection& conn) -> CoreResult<std::optional<store::LogSnapshot>> {
      // Noted before reading versions, so that a write from another connection raises doc_version
      // before the snapshot records it.
      if (auto e = note_external_writes(conn); !e) return fail(e.error());
      out.doc_version = doc_version();
      store::LogSnapshot s;
      s.version = doc_version();
      auto st = conn.prepare("SELECT rowid,state FROM page_docs WHERE page_id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind_all({id}); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<store::LogSnapshot>{};  // the trigger empties such logs
      s.rowid = st->column_int64(0);
      s.state = st->column_blob(1);
      auto log = store::doc_log_updates(conn, id, &s.last_id);
      if (!log) return fail(log.error());
      s.log = std::move(*log);
      // An empty log leaves nothing to fold.
      if (s.log.empty()) return std::optional<store::LogSnapshot>{};
      return std::optional<store::LogSnapshot>{std::move(s)};
    });
    if (!snap) return fail(snap.error());
    if (!*snap) {
      out.log_rows = out.log_bytes = 0;
      return out;
    }
    store::LogSnapshot& s = **snap;
    auto doc = store::load_doc_with_log(s.state, s.log);
    if (!doc) return out;  // left as it is: readers still merge the log
    out.log_rows = static_cast<std::int64_t>(s.log.size());
    std::vector<std::uint8_t> state = doc->encode_state_as_update(ycrdt::StateVector{});
    std::string text = fragment_plain_text(default_fragment(*doc));
    auto w = store::write(*this, [&](store::Connection& conn) -> CoreResult<bool> {
      if (auto e = note_external_writes(conn); !e) return fail(e.error());
      // A state written after the snapshot would be overwritten by an older fold, so the attempt
      // is given up and retried.
      if (store::doc_state_version(*this, s.rowid) > s.version) return false;
      auto kept = conn.query_value("SELECT count(*) FROM page_doc_log WHERE page_id=?1 AND id<=?2", {id, s.last_id});
      if (!kept) return fail(kept.error());
      const auto* n = *kept ? std::get_if<std::int64_t>(&**kept) : nullptr;
      // The rows up to last_id must still number as many as were folded; for example, 4 rows read
      // up to id 17 with only 3 left means some were removed, so this attempt is dropped.
      if (!n || *n != static_cast<std::int64_t>(s.log.size())) return false;
      // The document is the same: a room that held it still does, so its
      // next append is not taken for a change under it.
      const std::uint64_t held = store::doc_row_version(*this, s.rowid);
      auto u = store::write_whole_doc(conn, id, std::move(state), std::move(text), s.last_id);
      if (!u) return fail(u.error());
      // Records the row's old version, not a new one, so rooms holding it are not reset.
      store::note_doc_row_written(*this, s.rowid, held);
      auto stats = store::log_stats(conn, id);
      if (!stats) return fail(stats.error());
      out.log_rows = stats->rows;
      out.log_bytes = stats->bytes;
      out.doc_version = doc_version();
      return true;
    });
    if (!w) return fail(w.error());
    if (*w) {
      out.folded = true;
      return out;
    }
  }
  return out;
}

CoreResult<std::uint64_t> Store::page_doc_version(const Uuid& page_id) {
  return store::read(*this, [&](store::Connection& conn) -> CoreResult<std::uint64_t> {
    if (auto e = note_external_writes(conn); !e) return fail(e.error());
    auto rowid = conn.query_value("SELECT rowid FROM page_docs WHERE page_id=?1", {id_text(page_id)});
    if (!rowid) return fail(rowid.error());
    // Without a row, the global version is returned, which any stale check compares against.
    if (!*rowid) return doc_version();  // no document: nothing any room could hold
    const auto* row = std::get_if<std::int64_t>(&**rowid);
    // A rowid that is not an integer also falls back to the global version.
    return row ? store::doc_row_version(*this, *row) : doc_version();
  });
}

}  // namespace brantle
