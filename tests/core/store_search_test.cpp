// The page search through its trigram index against the plain LIKE scan it
// replaces: the same pages in the same order for random texts and queries,
// while pages change between searches.

#include <gtest/gtest.h>

#include <random>

#include "brantle-core/store/reads.h"
#include "brantle-core/store/search_index.h"
#include "store_edits_fixture.h"

namespace brantle::testing::edits {
namespace {

class StoreSearch : public StoreTest {
 protected:
  // What the search answered before it had an index: the LIKE scan.
  std::vector<std::string> scanned(std::string_view query) {
    std::string pattern = "%";
    for (char c : query) {
      if (c != '%' && c != '_') pattern.push_back(c);
    }
    pattern.push_back('%');
    auto rows = store::read(store(), [&](store::Connection& c) {
      return store::list_pages_where(c, store::kSearchPagesTail, pattern);
    });
    EXPECT_TRUE(rows) << rows.error().text();
    return ids(rows ? *rows : std::vector<PageRow>{});
  }
  std::vector<std::string> searched(std::string_view query) {
    auto rows = store().search_pages(query);
    EXPECT_TRUE(rows) << rows.error().text();
    return ids(rows ? *rows : std::vector<PageRow>{});
  }
  static std::vector<std::string> ids(const std::vector<PageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id.to_string());
    return out;
  }
  std::int64_t stale() {
    return *store::read(store(), [](store::Connection& c) { return store::stale_search_pages(c); });
  }
};

// Pieces that fold (ASCII letters), that do not (accented and CJK letters),
// and the characters LIKE treats as wildcards.
const std::vector<std::string> kPieces = {"a", "A", "b", "B", "ab", "Ab", "é", "É", "ß", "日本", "語", " ",
                                          "%", "_", "\"", "x", "X", "q", "harbour", "HARBOUR", "\n"};

std::string random_text(std::mt19937& rng, int max_pieces) {
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> len(0, max_pieces);
  std::string out;
  for (int i = len(rng); i > 0; --i) out += kPieces[piece(rng)];
  return out;
}

// A query cut from a text (whole characters), with ASCII case flipped at
// random; or a random one.
std::string random_query(std::mt19937& rng, const std::vector<std::string>& texts) {
  std::uniform_int_distribution<int> coin(0, 3);
  if (coin(rng) == 0 || texts.empty()) return random_text(rng, 4);
  const std::string& t = texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng)];
  if (t.empty()) return "ab";
  std::size_t from = std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(rng);
  while (from > 0 && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) --from;
  std::size_t to = std::min(t.size(), from + std::uniform_int_distribution<std::size_t>(1, 8)(rng));
  while (to < t.size() && (static_cast<unsigned char>(t[to]) & 0xC0) == 0x80) ++to;
  std::string q = t.substr(from, to - from);
  for (char& c : q) {
    if (coin(rng) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (coin(rng) == 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return q;
}

TEST_F(StoreSearch, IndexedSearchAnswersAsTheScan) {
  std::mt19937 rng(20261214);
  std::vector<Uuid> pages;
  std::vector<std::string> texts;
  std::int64_t stamp = 1;
  auto add = [&](bool trashed, bool with_doc) {
    std::string title = random_text(rng, 3);
    Uuid id = add_page(title, std::nullopt, 4, trashed, stamp++);
    texts.push_back(title);
    if (with_doc) {
      std::string text = random_text(rng, 12);
      exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'0000',?2)", {id_text(id), text});
      texts.push_back(text);
    }
    pages.push_back(id);
  };
  for (int i = 0; i < 60; ++i) add(i % 7 == 0, i % 5 != 0);
  // Over 100 pages that all match: the cap and the order come into play.
  for (int i = 0; i < 110; ++i) {
    Uuid id = add_page("harbour " + std::to_string(i), std::nullopt, 4, false, stamp++);
    pages.push_back(id);
  }

  std::uniform_int_distribution<std::size_t> any_page(0, 59);
  std::uniform_int_distribution<int> action(0, 6);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Change something between searches: each kind of change the index's
    // triggers follow.
    const Uuid& p = pages[any_page(rng)];
    switch (action(rng)) {
      case 0: {
        std::string t = random_text(rng, 3);
        texts.push_back(t);
        exec("UPDATE pages SET title=?1, updated_at=?2 WHERE id=?3", {t, stamp++, id_text(p)});
        break;
      }
      case 1: {
        std::string t = random_text(rng, 12);
        texts.push_back(t);
        exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'00',?2) ON CONFLICT(page_id) DO UPDATE SET "
             "text=excluded.text",
             {id_text(p), t});
        exec("UPDATE pages SET updated_at=?1 WHERE id=?2", {stamp++, id_text(p)});
        break;
      }
      case 2: exec("DELETE FROM page_docs WHERE page_id=?1", {id_text(p)}); break;
      case 3: exec("UPDATE pages SET trashed=NOT trashed WHERE id=?1", {id_text(p)}); break;
      case 4: add(false, true); break;
      default: break;
    }
    std::string q = random_query(rng, texts);
    SCOPED_TRACE(q);
    EXPECT_EQ(searched(q), scanned(q));
  }
  EXPECT_EQ(searched("harbour"), scanned("harbour"));
  EXPECT_EQ(stale(), 0);  // a search with the index brings it up to date first

  // Fixed cases: short queries keep the scan, wildcards are plain text.
  for (const char* q : {"a", "AB", "é", "日本", "%", "_", "a%b", "HaRbOuR 10", "\"", "é É", "ß", "zzzz"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(searched(q), scanned(q));
  }
}

// Pages changed in the same millisecond: the walk in time order answers
// them in the order the scan's sort leaves them, and stops at 100.
TEST_F(StoreSearch, PagesOfTheSameTimeComeInTheScansOrder) {
  std::mt19937 rng(7);
  // Enough hits for the walk, few enough for the sort (fewer than 300).
  for (int i = 0; i < 700; ++i) {
    std::int64_t stamp = std::uniform_int_distribution<std::int64_t>(1, 6)(rng);
    Uuid id = add_page(i % 2 ? "harbour" : "other", std::nullopt, 4, i % 9 == 0, stamp);
    if (i % 3 == 0) exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'00','by the harbour')", {id_text(id)});
  }
  for (const char* q : {"harbour", "HARB", "other", "by the", "y the h"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(searched(q), scanned(q));
  }
  EXPECT_EQ(searched("harbour").size(), 100u);
}

TEST_F(StoreSearch, PagesDeletedAndRowidsReusedLeaveNoFalseHitsOrMisses) {
  Uuid a = add_page("alpha page", std::nullopt, 4, false, 10);
  exec("INSERT INTO page_docs(page_id,state,text) VALUES(?1,x'00','the quokka text')", {id_text(a)});
  EXPECT_EQ(searched("quokka").size(), 1u);
  EXPECT_EQ(stale(), 0);
  exec("DELETE FROM page_docs WHERE page_id=?1", {id_text(a)});
  exec("DELETE FROM pages WHERE id=?1", {id_text(a)});
  // A new page may take the freed rowid.
  Uuid b = add_page("beta page", std::nullopt, 4, false, 20);
  EXPECT_EQ(searched("quokka"), scanned("quokka"));
  EXPECT_TRUE(searched("quokka").empty());
  EXPECT_EQ(searched("beta"), (std::vector<std::string>{b.to_string()}));
  EXPECT_EQ(stale(), 0);
}

TEST(SearchPhrase, QuotesTheNeedleAndSkipsWhatTheIndexCannotNarrow) {
  EXPECT_EQ(store::search_phrase("abc"), "\"abc\"");
  EXPECT_EQ(store::search_phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(store::search_phrase("日本語"), "\"日本語\"");
  EXPECT_EQ(store::search_phrase("ab"), std::nullopt);
  EXPECT_EQ(store::search_phrase("日本"), std::nullopt);  // six bytes, two characters
  EXPECT_EQ(store::search_phrase(std::string("ab\0c", 4)), std::nullopt);
}

TEST(SearchPhrase, EveryTrigramOnceJoinedByAnd) {
  EXPECT_EQ(store::search_phrase("abcd"), "\"abc\" AND \"bcd\"");
  EXPECT_EQ(store::search_phrase("aaaaa"), "\"aaa\"");
  EXPECT_EQ(store::search_phrase("日本語だ"), "\"日本語\" AND \"本語だ\"");
  EXPECT_EQ(store::search_phrase("ab\xff"), std::nullopt);  // not UTF-8
  // Repeated trigrams are asked once; a long needle asks for its first 32.
  auto terms = [](const std::string& needle) {
    auto q = store::search_phrase(needle);
    EXPECT_TRUE(q);
    std::size_t n = 1;
    for (std::size_t at = q->find(" AND "); at != std::string::npos; at = q->find(" AND ", at + 1)) ++n;
    return n;
  };
  std::string twice;
  for (int i = 0; i < 40; ++i) twice += static_cast<char>('a' + i % 26);
  EXPECT_EQ(terms(twice), 26u);
  EXPECT_EQ(terms("abcdefghijklmnopqrstuvwxyz0123456789ABCD"), 32u);
}

// A workspace whose index was made with positions gets one without, and its
// searches answer as the scan before and after the pages are re-indexed.
TEST(SearchIndexMigration, AnIndexWithPositionsIsMadeAgainWithout) {
  TempDir dir;
  const auto path = dir / "workspace.db";
  {
    auto opened = open_store(path);
    ASSERT_TRUE(opened);
    Store& s = **opened;
    for (int i = 0; i < 30; ++i) {
      auto id = s.create_page(std::nullopt, i % 2 ? "harbour side " + std::to_string(i) : "inland");
      ASSERT_TRUE(id);
    }
    auto old_layout = store::write(s, [](store::Connection& c) -> CoreResult<void> {
      for (const char* sql :
           {"DROP TABLE page_search",
            "CREATE VIRTUAL TABLE page_search USING fts5(title, text, content='', tokenize='trigram')",
            "INSERT INTO page_search(rowid, title, text) SELECT rowid, title, '' FROM pages",
            "DELETE FROM page_search_stale"}) {
        if (auto r = c.exec_batch(sql); !r) return r;
      }
      return {};
    });
    ASSERT_TRUE(old_layout) << old_layout.error().text();
  }
  auto reopened = open_store(path);
  ASSERT_TRUE(reopened) << reopened.error().text();
  Store& s = **reopened;
  auto sql = store::read(s, [](store::Connection& c) {
    return c.query_value("SELECT sql FROM sqlite_master WHERE name='page_search'");
  });
  ASSERT_TRUE(sql && *sql);
  EXPECT_NE(std::get<std::string>(**sql).find("detail=none"), std::string::npos);
  EXPECT_EQ(*store::read(s, [](store::Connection& c) { return store::stale_search_pages(c); }), 30);
  auto scanned = [&](const char* q) {
    auto rows = store::read(s, [&](store::Connection& c) {
      return store::list_pages_where(c, store::kSearchPagesTail, std::string("%") + q + "%");
    });
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.id.to_string());
    return out;
  };
  auto searched = [&](const char* q) {
    auto rows = s.search_pages(q);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.id.to_string());
    return out;
  };
  for (const char* q : {"harbour", "ARBO", "inland", "side 1", "zzz"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(searched(q), scanned(q));
  }
  EXPECT_EQ(searched("harbour").size(), 15u);
  EXPECT_EQ(*store::read(s, [](store::Connection& c) { return store::stale_search_pages(c); }), 0);
}

}  // namespace
}  // namespace brantle::testing::edits
