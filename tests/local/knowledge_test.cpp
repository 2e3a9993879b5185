#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "apps/desktop/local/knowledge.h"
#include "brantle-core/common/unicode_text.h"
#include "local/pages_fixture.h"

namespace brantle::local {
namespace {

using testing::PagesFixture;
using testing::Reply;

// Words "w000 w001 ..." (4 bytes each plus a space): byte 5*k starts word k.
std::string numbered_words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}w{:03}", i ? " " : "", i);
  return out;
}

TEST(UnicodeText, TrimCollapseAndLowerCase) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space("\xC2 x"), "\xC2 x");                // an invalid byte is kept
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(collapse_white_space("  a\n\tb\xE2\x80\xA8  c \xC2\x85"), "a b c");
  EXPECT_EQ(collapse_white_space(""), "");
  EXPECT_EQ(lower_case("ÀÉÎ ΣΑΣ Straße"), "àéî σας straße");  // final sigma; ß has no lower change
  EXPECT_EQ(lower_case("I\xC4\xB0"), "ii\xCC\x87");             // root locale: İ becomes i + dot, 3 bytes
}

// The growth of each character's UTF-8 form under lower_case, as the search
// excerpts add it up, against lower_case itself for every code point.
TEST(UnicodeText, LowerCaseGrowthOfEveryCharacter) {
  int changed = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
    const int want = static_cast<int>(lower_case(utf8).size()) - static_cast<int>(utf8.size());
    ASSERT_EQ(lower_case_growth(c), want) << std::hex << static_cast<unsigned>(c);
    if (want != 0) ++changed;
  }
  EXPECT_GT(changed, 10);  // the Kelvin sign, the dotted I, Ⱥ and others
}

TEST(SearchExcerpt, Cases) {
  const std::string words = numbered_words(100);  // 499 bytes
  struct Case {
    const char* name;
    std::string text, query, excerpt;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"not found: the first 160 bytes", words, "zzz", words.substr(0, 160), true},
      {"short text, not found", "just a few words", "zzz", "just a few words", false},
      {"found at 60: from the start", words, "w012", words.substr(0, 160), true},
      // w013 sits at 65: start 5 is "w001", the first space at or after it is 9.
      {"found past 60: after the next space", words, "w013", words.substr(10, 160), true},
      // q at 61: from byte 1, whose own space starts it after byte 1.
      {"found at 61", "a b" + std::string(57, 'x') + " q", "q", "b" + std::string(57, 'x') + " q", true},
      {"found at 60", "a b" + std::string(56, 'x') + " q", "q", "a b" + std::string(56, 'x') + " q", false},
      {"found right after a far space: the excerpt starts at the query", std::string(60, 'a') + " q rest", "q",
       "q rest", true},
      {"no space after the start: from the moved position", std::string(100, 'x') + "Q", "q",
       std::string(60, 'x') + "Q", true},
      // w099 at 495: from 435 ("w087"), the space at 439 starts it at "w088".
      {"the end reaches the text's end", words, "w099", words.substr(440), true},
      {"case-insensitive", "ALPHA beta GAMMA", "gamma", "ALPHA beta GAMMA", false},
      {"white space collapsed", "one\n\n\ttwo  \xE3\x80\x80three\r\n", "two", "one two three", false},
      {"two spaces in the query never match", words, "w050  w051", words.substr(0, 160), true},
      {"empty text", "", "x", "", false},
      // Long pages are lower-cased in pieces ending after the first space
      // past 2,048 bytes: a hit across that space is still found.
      {"a hit across the first piece's end", std::string(2047, 'y') + "X q", "x Q", "q", true},
      {"the same on a page that is not ASCII", "\xC3\xA9" + std::string(2046, 'y') + "X q", "x Q", "q", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Excerpt e = search_excerpt(c.text, c.query);
    EXPECT_EQ(e.text, c.excerpt);
    EXPECT_EQ(e.truncated, c.truncated);
  }
}

// The excerpt as first written, through valid_utf8, collapse_white_space
// and lower_case for every text: the one-pass normalising and the quicker
// path for ASCII pages must give the same excerpts.
Excerpt unicode_excerpt(std::string_view page_text, std::string_view query) {
  std::string text = collapse_white_space(valid_utf8(page_text));
  std::string lowered = lower_case(text);
  std::size_t found = lowered.find(lower_case(query));
  std::size_t start = 0;
  if (found != std::string::npos && found > 60 && lowered.size() == text.size()) {
    std::size_t from = found - 60;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    std::size_t space = text.find(' ', from);
    start = space == std::string::npos ? from : space + 1;
  }
  std::size_t end = std::min(start + 160, text.size());
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return Excerpt{text.substr(start, end - start), start != 0 || end < text.size()};
}

TEST(SearchExcerpt, TheOnePassNormalisingGivesTheExcerptsOfTheUnicodePath) {
  std::mt19937 rng(4646);
  // ASCII white space of every kind, characters next to it that are not
  // White_Space (0x1C to 0x1F, NUL), letters of both cases.
  const std::vector<std::string> pieces = {"harbour", "HARBOUR", "Harb", "x", "Q", " ", "  ", "\t", "\n", "\v",
                                           "\f", "\r", std::string(1, '\x1c'), std::string(1, '\x1f'),
                                           std::string(1, '\0'), "word", "a",
                                           // Other scripts, White_Space beyond ASCII (NBSP, NEL, LS, ideographic
                                           // space), a character that is not (U+180E), broken sequences.
                                           "\xC3\xA9", "\xC3\x89", "\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8",
                                           "\xE3\x80\x80", "\xE1\xA0\x8E", "\xFF", "\xE2\x82", "\xC0\xAF",
                                           "\xED\xA0\x80", "\xC4\xB0", "\xE2\x84\xAA",
                                           // Sigma in every position (its final form depends on the
                                           // word), a capital that grows (U+023A) and one that shrinks
                                           // (the ohm sign).
                                           "\xCE\xA3", "\xCE\xA3\xCE\xA3", "\xCF\x82", "\xC8\xBA",
                                           "\xE2\x84\xA6"};
  // Queries whose lower case is ASCII though they are not (the Kelvin sign
  // becomes k), or is not ASCII (a dotted capital I grows).
  const std::vector<std::string> queries = {"harbour", "HARB", "x q", "\xE2\x84\xAA", "\xC4\xB0", "word a", "zzz",
                                            "r w", "a", "\xCF\x82", "\xCF\x83 ", "\xCE\xA3\xCE\xA3", "\xC8\xBA"};
  for (int round = 0; round < 6600; ++round) {
    std::string text;
    // The last rounds make long pages, lower-cased in several pieces.
    int n = std::uniform_int_distribution<int>(0, round < 6000 ? 120 : 3000)(rng);
    for (int i = 0; i < n; ++i) text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    if (round % 5 == 0) text += "k";
    const std::string& q = queries[std::uniform_int_distribution<std::size_t>(0, queries.size() - 1)(rng)];
    if (round >= 6300) {
      // A long page of a few words, with the query put in anywhere, often
      // around where the first piece ends.
      static const std::vector<std::string> filler = {"word", " ", "\xCE\xA3", "\xC3\xA9", "\xE2\x84\xA6", "\n",
                                                      "y"};
      text.clear();
      const int size = std::uniform_int_distribution<int>(1500, 6000)(rng);
      while (static_cast<int>(text.size()) < size) {
        text += filler[std::uniform_int_distribution<std::size_t>(0, filler.size() - 1)(rng)];
      }
      const std::size_t at = round % 2 ? std::uniform_int_distribution<std::size_t>(2030, 2070)(rng)
                                       : std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
      text.insert(std::min(at, text.size()), q);
    }
    Excerpt got = search_excerpt(text, q), want = unicode_excerpt(text, q);
    ASSERT_EQ(got.text, want.text) << round;
    ASSERT_EQ(got.truncated, want.truncated) << round;
  }
}

TEST(SearchExcerpt, NeverCutsAMultiByteCharacter) {
  const std::string e2 = "\xC3\xA9";          // é
  const std::string e4 = "\xF0\x9F\x8C\xB1";  // 🌱
  // The end: byte 160 falls inside a character, which is kept whole.
  {
    std::string text = std::string(159, 'a') + e4 + "tail";
    Excerpt e = search_excerpt(text, "zzz");
    EXPECT_EQ(e.text, std::string(159, 'a') + e4);  // 163 bytes
    EXPECT_TRUE(e.truncated);
  }
  {
    std::string text = std::string(159, 'a') + e2;
    Excerpt e = search_excerpt(text, "zzz");
    EXPECT_EQ(e.text, text);  // ends at the text's end: not truncated
    EXPECT_FALSE(e.truncated);
  }
  // The start: position minus 60 falls inside "é" and no space follows, so
  // the excerpt starts at that character's first byte.
  {
    std::string text;
    for (int i = 0; i < 40; ++i) text += e2;
    text += "zq";                           // q at 81: 81 - 60 = 21 is the second byte of an é
    Excerpt e = search_excerpt(text, "Q");
    EXPECT_EQ(e.text, text.substr(20));
    EXPECT_TRUE(e.truncated);
  }
  // Lower-casing that changes the byte length ("İ" grows by a byte): the
  // excerpt starts at 0, though the query lies past byte 60.
  {
    std::string text = "\xC4\xB0 " + std::string(80, 'x') + " needle";
    Excerpt e = search_excerpt(text, "needle");
    EXPECT_EQ(e.text, text);
    EXPECT_FALSE(e.truncated);
    Excerpt same_length = search_excerpt("I " + std::string(80, 'x') + " needle", "needle");
    EXPECT_EQ(same_length.text, "needle");
  }
}

class KnowledgeSearch : public PagesFixture {
 protected:
  Json search(const std::string& query) {
    Reply r = server.get("/api/knowledge/search" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }
};

TEST_F(KnowledgeSearch, AnswersTheResultObject) {
  Uuid id = make_page("Roadmap");
  store().set_page_icon(id, "🗺");
  set_column(id, "updated_at", std::int64_t{1'700'000'000'123});
  set_text(id, "Plans for the\n\nlaunch");
  Reply r = server.get("/api/knowledge/search?q=%20launch%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fmt::format(R"({{"has_more":false,"indexing":{{"oversize":0,"pending":0,"unsupported":0}},)"
                                R"("results":[{{"excerpt":"Plans for the launch","icon":"🗺","id":"{0}","kind":"page",)"
                                R"("owner_name":null,"page_id":"{0}","page_title":"Roadmap","title":"Roadmap",)"
                                R"("truncated":false,"updated_at":"2023-11-14T22:13:20.123Z",)"
                                R"("verification":"unverified"}}]}})",
                                id.to_string()));
}

TEST_F(KnowledgeSearch, NothingToSearch) {
  make_page("Anything");
  const Json empty = Json::parse(
      R"({"has_more":false,"indexing":{"oversize":0,"pending":0,"unsupported":0},"results":[]})");
  for (const char* q : {"", "?q=", "?q=%20%09", "?q=Any&kind=record", "?q=Any&kind=Page", "?q=Any&kind="}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(search(q), empty);
  }
  for (const char* kind : {"", "&kind=all", "&kind=page", "&kind=pages", "&other=1&other=2"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(search(std::string("?q=any") + kind).at("results").size(), 1u);
  }
  Reply twice = server.get("/api/knowledge/search?q=a&q=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(KnowledgeSearch, CapsAtEightyMostRecentFirst) {
  auto fill = [&](int n, const std::string& word) {
    for (int i = 0; i < n; ++i) {
      Uuid id = make_page(fmt::format("{} {:02}", word, i));
      set_column(id, "updated_at", std::int64_t{10'000 + i});
    }
  };
  fill(85, "alpha");
  fill(80, "beta");
  Json alpha = search("?q=alpha");
  ASSERT_EQ(alpha.at("results").size(), 80u);
  EXPECT_EQ(alpha.at("has_more"), true);
  EXPECT_EQ(alpha.at("results")[0].at("title"), "alpha 84");
  EXPECT_EQ(alpha.at("results")[79].at("title"), "alpha 05");
  Json beta = search("?q=beta");
  EXPECT_EQ(beta.at("results").size(), 80u);
  EXPECT_EQ(beta.at("has_more"), false);
}

TEST_F(KnowledgeSearch, TitleHitsWildcardsAndTrash) {
  Uuid by_title = make_page("Budget");
  set_text(by_title, std::string(200, 'b'));
  Uuid by_text = make_page("Other");
  set_text(by_text, "the budget is tight");
  Uuid trashed = make_page("Budget old");
  ASSERT_TRUE(store().trash_page(trashed));
  set_column(by_title, "updated_at", std::int64_t{2});
  set_column(by_text, "updated_at", std::int64_t{1});

  Json r = search("?q=BUDGET");
  ASSERT_EQ(r.at("results").size(), 2u);
  EXPECT_EQ(r.at("results")[0].at("title"), "Budget");
  EXPECT_EQ(r.at("results")[0].at("excerpt"), std::string(160, 'b'));  // found by title only
  EXPECT_EQ(r.at("results")[0].at("truncated"), true);
  EXPECT_EQ(r.at("results")[1].at("excerpt"), "the budget is tight");

  // "%" and "_" are dropped by the store search: every live page matches.
  Json wild = search("?q=%25_");
  EXPECT_EQ(wild.at("results").size(), 2u);
}

TEST_F(KnowledgeSearch, FixedFiltersAndCapabilities) {
  Reply filters = server.get("/api/knowledge/search/filters");
  EXPECT_EQ(filters.status, 200);
  EXPECT_EQ(filters.body, R"({"owners":[],"teamspaces":[]})");
  Reply caps = server.get("/api/knowledge/search/capabilities");
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body,
            R"({"ocr_configured":false,"ocr_page_limit":0,"pdf_extraction_available":false,"pdf_page_limit":0,)"
            R"("semantic_configured":false})");
}

}  // namespace
}  // namespace brantle::local
