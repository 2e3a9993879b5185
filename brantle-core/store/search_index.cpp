#include "brantle-core/store/search_index.h"

#include <vector>

namespace brantle::store {
namespace {

// The stale row keeps the first values seen after the last refresh: those
// are what the page's entry was made from. "WHERE NOT EXISTS" rather than
// OR IGNORE: the conflict policy of the statement that fires a trigger
// (an upsert, OR REPLACE) overrides the trigger's own.
constexpr const char* kSearchIndexScript = R"SQL(
CREATE VIRTUAL TABLE page_search USING fts5(title, text, content='', tokenize='trigram');
CREATE TABLE IF NOT EXISTS page_search_stale (page_rowid INTEGER PRIMARY KEY, title TEXT, text TEXT);
CREATE TRIGGER IF NOT EXISTS page_search_page_new AFTER INSERT ON pages BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text) SELECT new.rowid, NULL, NULL
    WHERE NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=new.rowid);
END;
CREATE TRIGGER IF NOT EXISTS page_search_page_title BEFORE UPDATE OF title, id ON pages BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT old.rowid, old.title, COALESCE((SELECT text FROM page_docs WHERE page_id=old.id), '')
    WHERE NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS page_search_page_gone BEFORE DELETE ON pages BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT old.rowid, old.title, COALESCE((SELECT text FROM page_docs WHERE page_id=old.id), '')
    WHERE NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=old.rowid);
END;
CREATE TRIGGER IF NOT EXISTS page_search_doc_new BEFORE INSERT ON page_docs BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT p.rowid, p.title, COALESCE((SELECT text FROM page_docs WHERE page_id=new.page_id), '')
    FROM pages p WHERE p.id=new.page_id
      AND NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=p.rowid);
END;
CREATE TRIGGER IF NOT EXISTS page_search_doc_text BEFORE UPDATE OF text, page_id ON page_docs BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT p.rowid, p.title, old.text FROM pages p WHERE p.id=old.page_id
      AND NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=p.rowid);
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT p.rowid, p.title, COALESCE((SELECT text FROM page_docs WHERE page_id=new.page_id), '')
    FROM pages p WHERE p.id=new.page_id
      AND NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=p.rowid);
END;
CREATE TRIGGER IF NOT EXISTS page_search_doc_gone BEFORE DELETE ON page_docs BEGIN
  INSERT INTO page_search_stale(page_rowid, title, text)
    SELECT p.rowid, p.title, old.text FROM pages p WHERE p.id=old.page_id
      AND NOT EXISTS (SELECT 1 FROM page_search_stale WHERE page_rowid=p.rowid);
END;
)SQL";

}  // namespace

CoreResult<void> ensure_search_index(Connection& conn) {
  // The order searches walk the pages in (newest first, ties by rowid).
  if (auto r = conn.exec_batch("CREATE INDEX IF NOT EXISTS pages_updated ON pages(updated_at DESC)"); !r) return r;
  auto exists = conn.query_value("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='page_search'");
  if (!exists) return fail(exists.error());
  if (exists->has_value() && std::get<std::int64_t>(**exists) != 0) return {};
  if (auto r = conn.exec_batch(kSearchIndexScript); !r) return r;
  auto r = conn.execute("INSERT OR IGNORE INTO page_search_stale(page_rowid, title, text) SELECT rowid, NULL, NULL FROM pages");
  if (!r) return fail(r.error());
  return {};
}

CoreResult<std::int64_t> stale_search_pages(Connection& conn) {
  auto n = conn.query_value("SELECT count(*) FROM page_search_stale");
  if (!n) return fail(n.error());
  return n->has_value() ? std::get<std::int64_t>(**n) : 0;
}

CoreResult<std::int64_t> refresh_search_index(Connection& conn, std::int64_t limit) {
  struct Stale {
    std::int64_t rowid;
    std::optional<std::string> title;
    std::string text;
  };
  std::vector<Stale> stale;
  {
    auto st = conn.prepare("SELECT page_rowid, title, text FROM page_search_stale ORDER BY page_rowid LIMIT ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, limit); !b) return fail(b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      stale.push_back({st->column_int64(0), st->column_optional_text(1), st->column_text(2)});
    }
  }
  for (const auto& s : stale) {
    if (s.title) {
      auto r = conn.execute("INSERT INTO page_search(page_search, rowid, title, text) VALUES('delete', ?1, ?2, ?3)",
                            {s.rowid, *s.title, s.text});
      if (!r) return fail(r.error());
    }
    auto r = conn.execute(
        "INSERT INTO page_search(rowid, title, text) SELECT p.rowid, p.title, "
        "COALESCE((SELECT text FROM page_docs WHERE page_id=p.id), '') FROM pages p WHERE p.rowid=?1",
        {s.rowid});
    if (!r) return fail(r.error());
    auto d = conn.execute("DELETE FROM page_search_stale WHERE page_rowid=?1", {s.rowid});
    if (!d) return fail(d.error());
  }
  return stale_search_pages(conn);
}

std::optional<std::string> search_phrase(std::string_view needle) {
  std::size_t chars = 0;
  for (char c : needle) {
    if (c == '\0') return std::nullopt;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars < 3) return std::nullopt;
  std::string phrase = "\"";
  for (char c : needle) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

}  // namespace brantle::store
