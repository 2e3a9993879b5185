#include "brantle-core/store/search_index.h"

#include <set>
#include <string>
#include <vector>

#include "brantle-core/common/json.h"

namespace brantle::store {
namespace {

// The stale row keeps the first values seen after the last refresh: those
// are what the page's entry was made from. "WHERE NOT EXISTS" rather than
// OR IGNORE: the conflict policy of the statement that fires a trigger
// (an upsert, OR REPLACE) overrides the trigger's own.
constexpr const char* kSearchIndexScript = R"SQL(
CREATE VIRTUAL TABLE page_search USING fts5(title, text, content='', tokenize='trigram', detail=none);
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
  auto made = conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name='page_search'");
  if (!made) return fail(made.error());
  if (made->has_value()) {
    const auto* sql = std::get_if<std::string>(&**made);
    if (sql && sql->find("detail=none") != std::string::npos) return {};
    // An index made with positions (forty times the size, for candidates the
    // LIKE checks anyway) is made again without: every page is re-indexed by
    // the searches' refreshes, and counts as a candidate until then.
    if (auto r = conn.exec_batch("DROP TABLE page_search; DELETE FROM page_search_stale;"); !r) return r;
  }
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
  // The tokenizer's characters: a needle that is not UTF-8 could split into
  // other trigrams than the texts it is in.
  if (valid_utf8(needle) != needle) return std::nullopt;
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < needle.size();) {
    if (needle[i] == '\0') return std::nullopt;
    std::size_t j = i + 1;
    while (j < needle.size() && (static_cast<unsigned char>(needle[j]) & 0xC0) == 0x80) ++j;
    chars.push_back(needle.substr(i, j - i));
    i = j;
  }
  if (chars.size() < 3) return std::nullopt;
  // Every trigram of the needle is in a text that holds it. The index keeps
  // no positions, so their order is not asked: a few more candidates, which
  // the LIKE turns away. Some trigrams narrow as well as all of a long needle.
  constexpr std::size_t kMaxTrigrams = 32;
  std::set<std::string> taken;
  std::string query;
  for (std::size_t k = 0; k + 3 <= chars.size() && taken.size() < kMaxTrigrams; ++k) {
    std::string trigram;
    for (std::size_t c = k; c < k + 3; ++c) trigram.append(chars[c]);
    if (!taken.insert(trigram).second) continue;
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char c : trigram) {
      if (c == '"') query += '"';
      query += c;
    }
    query += '"';
  }
  return query;
}

}  // namespace brantle::store
