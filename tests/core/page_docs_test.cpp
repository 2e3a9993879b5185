#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"
#include "support/yjs_updates.h"

namespace brantle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole document saved by real Yjs: "yjs/<name>" are the shared fixtures
// (tests/interop/gen-fixtures.mjs), "page_docs/<name>" this suite's own
// (tests/interop/page_docs).
Bytes fixture(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(BRANTLE_SOURCE_DIR) / "tests/fixtures" / (name + ".bin");
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << p;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string levels(int from, int to) {
  std::string out;
  for (int k = from; k <= to; ++k) {
    if (k > from) out += '\n';
    out += "level " + std::to_string(k);
  }
  return out;
}

void expect_page_document_error(const CoreResult<Bytes>& r, const std::string& message) {
  ASSERT_FALSE(r) << "expected the error " << message;
  EXPECT_EQ(r.error().kind, CoreErrorKind::PageDocument);
  EXPECT_EQ(r.error().message, message);
}

struct PlainTextCase {
  const char* fixture;
  std::string text;
};

void PrintTo(const PlainTextCase& c, std::ostream* os) { *os << c.fixture; }

class PlainText : public ::testing::TestWithParam<PlainTextCase> {};

TEST_P(PlainText, ExtractsTheDocumentMadeByYjs) {
  auto text = doc_plain_text(fixture(GetParam().fixture));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PlainText,
    ::testing::Values(
        // Blank paragraphs drop out, an empty one and one of spaces alike.
        PlainTextCase{"yjs/four-paragraphs", "a\nb"},
        // List and list-item elements add no line of their own.
        PlainTextCase{"yjs/bullet-list", "one\ntwo\nthree"},
        PlainTextCase{"yjs/nested-depth-64", "deep"},
        PlainTextCase{"yjs/nested-depth-65", ""},
        // An element's own text comes before its nested elements' text, and
        // its runs join without a separator even with an element between them.
        PlainTextCase{"yjs/own-text-then-child", "own\nchild"},
        PlainTextCase{"yjs/runs-around-child", "firstsecond\ninner"},
        PlainTextCase{"yjs/emoji-cjk",
                      "Hello \xF0\x9F\x98\x80 \xE4\xB8\x96\xE7\x95\x8C "
                      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
                      "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
        // Formats and links leave no trace; deleted text and blocks are gone.
        PlainTextCase{"yjs/formatted-and-edited", "plain bold link"},
        PlainTextCase{"yjs/empty", ""},
        // Element k sits k levels below the fragment's children, each with its
        // own text before element k + 1: 64 is kept, 65 and 66 are not.
        PlainTextCase{"page_docs/nested-66-levels", levels(0, 64)},
        // An embed adds nothing; text typed after deletions reads in order.
        PlainTextCase{"page_docs/formatted-text", "plain bold link \xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80"},
        // A text node under the root and one in a nested fragment stand alone;
        // pieces of Unicode white space only drop, kept pieces keep their spaces.
        PlainTextCase{"page_docs/loose-text-fragment-blanks",
                      "loose text\nin fragment\nfragment paragraph\n  kept  "},
        PlainTextCase{"page_docs/concurrent-edits", "b: shared by a"}),
    [](const auto& info) {
      std::string n = info.param.fixture;
      for (auto& c : n)
        if (c == '-' || c == '/') c = '_';
      return n;
    });

TEST(PageDocs, EmptyStateIsTheEmptyDocument) {
  for (const Bytes& state : {Bytes{}, empty_doc_state()}) {
    EXPECT_EQ(*doc_plain_text(state), "");
    EXPECT_EQ(*doc_state_vector(state), Bytes{0x00}) << "no clients";
  }
  auto doc = load_doc({});
  ASSERT_TRUE(doc);
  EXPECT_TRUE(default_fragment(*doc).is_fragment());
  EXPECT_EQ(doc->encode_state_as_update(ycrdt::StateVector{}), empty_doc_state());
}

TEST(PageDocs, SizeCheckAllowsSixteenMebibytesAndRefusesOneByteMoreBeforeDecoding) {
  // Neither would decode: the texts tell which check refused them.
  Bytes exact(kMaxDocUpdateBytes, 0xff);
  Bytes over(kMaxDocUpdateBytes + 1, 0xff);
  expect_page_document_error(merge_doc_update({}, exact), "invalid update");
  auto r = merge_doc_update({}, over);
  expect_page_document_error(r, "the update exceeds 16 MB");
  EXPECT_EQ(r.error().text(), "page document: the update exceeds 16 MB");

  auto doc = load_doc({});
  ASSERT_TRUE(doc);
  auto applied = apply_doc_update(*doc, over);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "the update exceeds 16 MB");
}

TEST(PageDocs, StoredStateLargerThanTheUpdateLimitStaysUsable) {
  // A valid update of exactly the limit is accepted...
  std::uint64_t last = 0;
  Bytes first = testing::one_paragraph_update_of_size(7, kMaxDocUpdateBytes, &last);
  ASSERT_EQ(first.size(), 16777216u);
  auto state = merge_doc_update({}, first);
  ASSERT_TRUE(state) << state.error().text();
  // ...and one more edit grows the stored state past it.
  state = merge_doc_update(*state, testing::insert_after_update(8, 0, 7, last, std::string(100, 'b')));
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_GT(state->size(), kMaxDocUpdateBytes);

  // Saving a keystroke into it, reading its text and serving it all still work.
  auto next = merge_doc_update(*state, testing::insert_after_update(9, 0, 8, 99, "!"));
  ASSERT_TRUE(next) << next.error().text();
  auto text = doc_plain_text(*next);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->size(), last - 1 + 100 + 1);
  EXPECT_TRUE(text->ends_with("ab" + std::string(99, 'b') + "!"));
  EXPECT_TRUE(doc_state_vector(*next));
  EXPECT_TRUE(doc_update_since(*next, {}));
}

TEST(PageDocs, UpdateSinceEmptyVectorIsTheWholeDocumentAndSinceItsOwnAddsNothing) {
  Bytes state = fixture("yjs/runs-around-child");
  auto whole = doc_update_since(state, {});
  ASSERT_TRUE(whole) << whole.error().text();
  auto rebuilt = merge_doc_update({}, *whole);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*doc_plain_text(*rebuilt), "firstsecond\ninner");
  EXPECT_EQ(*doc_state_vector(*rebuilt), *doc_state_vector(state));

  auto sv = doc_state_vector(state);
  ASSERT_TRUE(sv);
  auto nothing = doc_update_since(state, *sv);
  ASSERT_TRUE(nothing) << nothing.error().text();
  ASSERT_FALSE(nothing->empty());
  EXPECT_EQ((*nothing)[0], 0x00) << "no structs";
  EXPECT_EQ(*merge_doc_update(state, *nothing), *merge_doc_update(state, empty_doc_state()));
  EXPECT_EQ(*doc_plain_text(*merge_doc_update({}, *nothing)), "");
}

TEST(PageDocs, DiffAgainstAnOlderVectorCarriesOnlyTheNewEdit) {
  std::uint64_t last = 0;
  Bytes base = *merge_doc_update({}, testing::paragraphs_update(7, {"one", "two"}, &last));
  Bytes old_sv = *doc_state_vector(base);
  Bytes keystroke = testing::insert_after_update(8, 0, 7, last, "!");
  Bytes now = *merge_doc_update(base, keystroke);

  auto diff = doc_update_since(now, old_sv);
  ASSERT_TRUE(diff);
  auto caught_up = merge_doc_update(base, *diff);
  ASSERT_TRUE(caught_up);
  EXPECT_EQ(*doc_plain_text(*caught_up), "one\ntwo!");
  EXPECT_LT(diff->size(), now.size());
}

TEST(PageDocs, MergingTheSameUpdateTwiceChangesNothingMore) {
  Bytes update = fixture("page_docs/formatted-text");
  auto once = merge_doc_update(empty_doc_state(), update);
  ASSERT_TRUE(once);
  auto twice = merge_doc_update(*once, update);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
}

TEST(PageDocs, UndecodableBytesAreRefusedWithTheirOwnTexts) {
  Bytes damaged = fixture("yjs/four-paragraphs");
  damaged.resize(damaged.size() / 2);

  expect_page_document_error(merge_doc_update({}, damaged), "invalid update");
  expect_page_document_error(merge_doc_update(damaged, empty_doc_state()), "invalid update");
  expect_page_document_error(doc_state_vector(damaged), "invalid update");
  auto text = doc_plain_text(damaged);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "invalid update");

  Bytes good = fixture("yjs/four-paragraphs");
  expect_page_document_error(doc_update_since(good, Bytes{0x05, 0x01}), "invalid state vector");
  // The vector is checked first, so a damaged state does not hide it.
  expect_page_document_error(doc_update_since(damaged, Bytes{0x05, 0x01}), "invalid state vector");
  expect_page_document_error(doc_update_since(damaged, {}), "invalid update");
}

class PageDocStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_store(dir_ / "workspace.db");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
  }
  void put_doc(const Uuid& page, const Bytes& state, const std::string& text) {
    auto r = store::write(*store_, [&](store::Connection& c) {
      return c.execute("INSERT INTO page_docs(page_id,state,text) VALUES(?1,?2,?3)",
                       {id_text(page), store::Blob{state}, text});
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(PageDocStoreTest, StoredStateAndTextReadBackAndAMissingRowIsNoFailure) {
  Uuid page = Uuid::new_v4(), empty = Uuid::new_v4(), missing = Uuid::new_v4();
  Bytes state = fixture("yjs/four-paragraphs");
  put_doc(page, state, *doc_plain_text(state));
  put_doc(empty, {}, "");

  EXPECT_EQ(*store_->page_doc_state(page), std::optional<Bytes>{state});
  EXPECT_EQ(*store_->page_doc_text(page), "a\nb");
  EXPECT_EQ(*store_->page_doc_state(empty), std::optional<Bytes>{Bytes{}}) << "an empty state is not a missing one";
  EXPECT_EQ(*store_->page_doc_state(missing), std::nullopt);
  EXPECT_EQ(*store_->page_doc_text(missing), "");
}

TEST_F(PageDocStoreTest, ANewPagesDocumentLoadsAsTheEmptyDocument) {
  auto page = store_->create_page(std::nullopt, "Fresh");
  ASSERT_TRUE(page) << page.error().text();
  auto state = store_->page_doc_state(*page);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ(**state, empty_doc_state());
  EXPECT_EQ(*doc_plain_text(**state), "");
  EXPECT_EQ(*store_->page_doc_text(*page), "");
}

TEST(EmptyDocState, IsNoStructsAndNoDeletions) { EXPECT_EQ(empty_doc_state(), (Bytes{0x00, 0x00})); }

}  // namespace
}  // namespace brantle
