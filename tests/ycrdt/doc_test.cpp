// Document behaviour on hand-made updates: pending structs and deletes, map
// conflicts, cut surrogates, deep nesting, and the read API on the store fixtures.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "ycrdt/doc.h"
#include "ycrdt/encoding.h"
#include "ycrdt/update.h"

using Bytes = std::vector<uint8_t>;
using ycrdt::Doc;
using ycrdt::Encoder;

namespace {

// A struct id: the client plus the clock within that client.
struct Id {
  uint64_t client, clock;
};

// Writes one update of items, all of one client, plus an optional delete set.
class UpdateWriter {
 public:
  UpdateWriter(uint64_t client, uint64_t clock) : client_(client), clock_(clock) {}
  // Item under a root type (no origins).
  UpdateWriter& root_item(const std::string& root, const std::string* key, uint8_t kind,
                          const std::function<void(Encoder&)>& content) {
    // The 0x20 flag announces the key, which is written right after the parent.
    body_.write_u8(uint8_t(kind | (key ? 0x20 : 0)));
    // Parent tag 1 means the parent is a root type named by a string.
    body_.write_var_uint(1);
    body_.write_var_string(root);
    if (key) body_.write_var_string(*key);
    content(body_);
    ++count_;
    return *this;
  }
  // Item under the type held by item `parent`.
  UpdateWriter& child_item(Id parent, const std::string* key, uint8_t kind, const std::function<void(Encoder&)>& content) {
    body_.write_u8(uint8_t(kind | (key ? 0x20 : 0)));
    // Parent tag 0 means the parent is the type held by the item at the given id.
    body_.write_var_uint(0);
    body_.write_var_uint(parent.client);
    body_.write_var_uint(parent.clock);
    if (key) body_.write_var_string(*key);
    content(body_);
    ++count_;
    return *this;
  }
  // Item placed by its origins.
  UpdateWriter& placed_item(const Id* origin, const Id* right, uint8_t kind, const std::function<void(Encoder&)>& content) {
    // No parent is written here: the decoder takes it from the origin or right item.
    body_.write_u8(uint8_t(kind | (origin ? 0x80 : 0) | (right ? 0x40 : 0)));
    if (origin) { body_.write_var_uint(origin->client); body_.write_var_uint(origin->clock); }
    if (right) { body_.write_var_uint(right->client); body_.write_var_uint(right->clock); }
    content(body_);
    ++count_;
    return *this;
  }
  UpdateWriter& deletes(uint64_t client, uint64_t clock, uint64_t len) {
    ds_.push_back({client, clock, len});
    return *this;
  }
  Bytes bytes() const {
    Encoder e;
    // A writer with no items encodes zero client blocks, and then only its delete set.
    e.write_var_uint(count_ ? 1 : 0);
    if (count_) {
      e.write_var_uint(count_);
      e.write_var_uint(client_);
      e.write_var_uint(clock_);
      e.write_raw(body_.bytes());
    }
    e.write_var_uint(ds_.size());
    for (auto& d : ds_) {
      // Each delete becomes a separate client entry holding one range, so two deletes for the same
      // client give two entries.
      e.write_var_uint(d[0]);
      e.write_var_uint(1);
      e.write_var_uint(d[1]);
      e.write_var_uint(d[2]);
    }
    return e.take();
  }

 private:
  uint64_t client_, clock_;
  uint64_t count_ = 0;
  Encoder body_;
  std::vector<std::array<uint64_t, 3>> ds_;
};

auto str(const std::string& s) { return [s](Encoder& e) { e.write_var_string(s); }; }
// Type content: ref 3 followed by the element's name, as in the chaos generator.
auto element(const std::string& name) { return [name](Encoder& e) { e.write_var_uint(3); e.write_var_string(name); }; }
// Type content with ref 6 and no name; the nesting test reads the node it creates with is_text.
auto xml_text() { return [](Encoder& e) { e.write_var_uint(6); }; }
auto any_string(const std::string& s) {
  // Any content is written as a count, here 1, followed by the values.
  return [s](Encoder& e) { e.write_var_uint(1); e.write_any(ycrdt::Any::from_string(s)); };
}
constexpr uint8_t kString = 4, kType = 7, kAny = 8;

// Dereferences without checking, so a failed encoding ends the test rather than failing it.
Bytes state(const Doc& d) { return *d.encode_state_as_update(); }

std::string text_of_root(Doc& d, const char* name) {
  d.get_xml_fragment(name);  // roots are only names on the wire
  return d.root(name).text_utf8();
}

}  // namespace

// An empty update is zero client blocks and zero delete entries. Registering a root adds no
// structs, and an empty state vector is a single zero count.
TEST(Doc, EmptyDocumentEncodesAsTwoZeroBytes) {
  Doc d;
  EXPECT_EQ(state(d), (Bytes{0, 0}));
  d.get_xml_fragment("default");
  EXPECT_EQ(state(d), (Bytes{0, 0}));
  EXPECT_EQ(d.encode_state_vector(), Bytes{0});
  EXPECT_TRUE(d.apply_update(Bytes{0, 0}));
  EXPECT_EQ(state(d), (Bytes{0, 0}));
  EXPECT_FALSE(d.has_pending());
}

TEST(Doc, MalformedUpdateLeavesTheDocumentUnchanged) {
  Doc d;
  auto good = UpdateWriter(1, 0).root_item("t", nullptr, kString, str("ab")).bytes();
  ASSERT_TRUE(d.apply_update(good));
  Bytes before = state(d);
  // Every nonempty proper prefix of a good update must be refused and must leave the encoded state
  // unchanged.
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes prefix(good.begin(), good.begin() + ptrdiff_t(n));
    if (n == 0) continue;
    EXPECT_FALSE(d.apply_update(prefix)) << n;
    EXPECT_EQ(state(d), before);
  }
  // Declares one struct for client 1 at clock 0 whose struct byte does not decode; the error must
  // carry a message.
  auto r = d.apply_update(Bytes{1, 1, 1, 0, 0x1f});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

// b sits after a0, and del removes a0, but a0 is unknown at first, so both wait. Once a arrives, b
// integrates and a is deleted, leaving "b".
TEST(Doc, MissingDependenciesWaitAsPendingAndAreEncoded) {
  const Id a0{1, 0};
  Bytes a = UpdateWriter(1, 0).root_item("t", nullptr, kString, str("a")).bytes();
  Bytes b = UpdateWriter(2, 0).placed_item(&a0, nullptr, kString, str("b")).bytes();
  Bytes del = UpdateWriter(3, 0).deletes(1, 0, 1).bytes();

  Doc d;
  ASSERT_TRUE(d.apply_update(b));
  ASSERT_TRUE(d.apply_update(del));
  EXPECT_TRUE(d.has_pending());
  // Nothing has been integrated yet, so no client has a clock.
  EXPECT_TRUE(d.state_vector().empty());
  // The pending parts travel with the encoded state.
  Bytes with_pending = state(d);
  Doc copy;
  ASSERT_TRUE(copy.apply_update(with_pending));
  EXPECT_TRUE(copy.has_pending());

  for (Doc* x : {&d, &copy}) {
    ASSERT_TRUE(x->apply_update(a));
    EXPECT_FALSE(x->has_pending());
    EXPECT_EQ(text_of_root(*x, "t"), "b");
    // Client 3 only deleted and wrote no structs, so it has no entry.
    EXPECT_EQ(x->state_vector(), (ycrdt::StateVector{{1, 1}, {2, 1}}));
  }
  EXPECT_EQ(state(d), state(copy));
}

// The same key written concurrently by clients 3 and 5 under one element: client 5's "left" must
// win in both orders, and the two states must match byte for byte.
TEST(Doc, ConcurrentMapValuesResolveToTheHigherClient) {
  const std::string key = "align";
  Bytes el = UpdateWriter(1, 0).root_item("default", nullptr, kType, element("paragraph")).bytes();
  Bytes low = UpdateWriter(3, 0).child_item({1, 0}, &key, kAny, any_string("right")).bytes();
  Bytes high = UpdateWriter(5, 0).child_item({1, 0}, &key, kAny, any_string("left")).bytes();
  Bytes first, second;
  for (int order = 0; order < 2; ++order) {
    Doc d;
    auto frag = d.get_xml_fragment("default");
    ASSERT_TRUE(d.apply_update(el));
    ASSERT_TRUE(d.apply_update(order ? high : low));
    ASSERT_TRUE(d.apply_update(order ? low : high));
    auto kids = frag.children();
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].node_name(), "paragraph");
    auto attrs = kids[0].attributes();
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].first, "align");
    EXPECT_EQ(attrs[0].second.string, "left");
    (order ? second : first) = state(d);
  }
  EXPECT_EQ(first, second);
}

// "😀" is two UTF-16 units, at clocks 1:0 and 1:1, and "x" goes between them. Each half is a lone
// surrogate, so it reads as U+FFFD (bytes EF BF BD).
TEST(Doc, CutSurrogatePairReadsAsReplacementCharacters) {
  const Id left{1, 0}, right{1, 1};
  Doc d;
  ASSERT_TRUE(d.apply_update(UpdateWriter(1, 0).root_item("t", nullptr, kString, str("😀")).bytes()));
  ASSERT_TRUE(d.apply_update(UpdateWriter(2, 0).placed_item(&left, &right, kString, str("x")).bytes()));
  EXPECT_EQ(text_of_root(d, "t"), "\xef\xbf\xbdx\xef\xbf\xbd");
  Doc again;
  ASSERT_TRUE(again.apply_update(state(d)));
  EXPECT_EQ(text_of_root(again, "t"), "\xef\xbf\xbdx\xef\xbf\xbd");
}

// "hello" takes 1:0 to 1:4 and " world" takes 1:5 to 1:10. Deleting 6 clocks from 1:2 removes "llo
// wo" and leaves "he"+"rld".
TEST(Doc, DeletedTextIsCollectedAndMerged) {
  const Id end{1, 4};
  Doc d;
  ASSERT_TRUE(d.apply_update(UpdateWriter(1, 0).root_item("t", nullptr, kString, str("hello")).bytes()));
  ASSERT_TRUE(d.apply_update(UpdateWriter(1, 5).placed_item(&end, nullptr, kString, str(" world")).bytes()));
  ASSERT_TRUE(d.apply_update(UpdateWriter(2, 0).deletes(1, 2, 6).bytes()));
  EXPECT_EQ(text_of_root(d, "t"), "herld");
  // "he" | deleted(6) | "rld": three structs, the deleted one without its text.
  Bytes s = state(d);
  std::string raw(s.begin(), s.end());
  EXPECT_EQ(raw.find("llo"), std::string::npos);
  EXPECT_NE(raw.find("rld"), std::string::npos);
  // s[0] is the client count (1), so s[1] is the struct count of that client's block.
  EXPECT_EQ(s[1], 3);  // struct count of the only client
}

// Builds a chain of 100000 elements, each item 1:i inside the element 1:i-1, with a text node at
// the bottom.
TEST(Doc, HundredThousandNestedElementsWithoutRecursion) {
  constexpr uint64_t kDepth = 100000;
  UpdateWriter w(1, 0);
  w.root_item("default", nullptr, kType, element("p"));
  for (uint64_t i = 1; i < kDepth; ++i) w.child_item({1, i - 1}, nullptr, kType, element("p"));
  w.child_item({1, kDepth - 1}, nullptr, kType, xml_text());
  const Bytes u = w.bytes();

  Doc d;
  auto frag = d.get_xml_fragment("default");
  ASSERT_TRUE(d.apply_update(u));
  ycrdt::XmlNodeRef n = frag;
  uint64_t depth = 0;
  // Steps into the first child until a node has none. The depth counts the text node too, hence
  // kDepth + 1.
  for (auto kids = n.children(); !kids.empty(); kids = n.children()) {
    n = kids[0];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth + 1);
  EXPECT_TRUE(n.is_text());
  // Re-encoding must give back exactly the update that was written.
  EXPECT_EQ(state(d), u);

  // Deleting the outermost element deletes and collects everything below it.
  ASSERT_TRUE(d.apply_update(UpdateWriter(2, 0).deletes(1, 0, 1).bytes()));
  EXPECT_TRUE(frag.children().empty());
  Bytes collected = state(d);
  // With the whole chain collected, the state is only a short GC run and the delete set.
  EXPECT_LT(collected.size(), 40u);
  Doc reloaded;
  ASSERT_TRUE(reloaded.apply_update(collected));
  EXPECT_EQ(state(reloaded), collected);
}

TEST(Updates, StateVectorsAndMergeWithoutDocument) {
  // An empty buffer decodes as an empty vector. {2, 1} claims two entries but ends after one byte,
  // so it fails.
  EXPECT_TRUE(ycrdt::decode_state_vector({})->empty());
  EXPECT_FALSE(ycrdt::decode_state_vector(Bytes{2, 1}));
  ycrdt::StateVector sv{{1, 5}, {300, 2}};
  // The count 2 comes first, then client 300 as 0xac 0x02 with clock 2, then client 1 with clock
  // 5, in that order.
  EXPECT_EQ(ycrdt::encode_state_vector(sv), (Bytes{2, 0xac, 0x02, 2, 1, 5}));
  EXPECT_EQ(*ycrdt::decode_state_vector(ycrdt::encode_state_vector(sv)), sv);

  EXPECT_EQ(*ycrdt::merge_updates({}), (Bytes{0, 0}));
  Bytes a = UpdateWriter(1, 0).root_item("t", nullptr, kString, str("ab")).bytes();
  const Id a1{1, 1};
  Bytes b = UpdateWriter(1, 2).placed_item(&a1, nullptr, kString, str("c")).bytes();
  // b comes before a and appears twice; the merge must still give a result that loads "abc" with
  // nothing pending.
  std::vector<std::span<const uint8_t>> parts{b, a, b};
  auto merged = ycrdt::merge_updates(parts);
  ASSERT_TRUE(merged);
  Doc d;
  ASSERT_TRUE(d.apply_update(*merged));
  EXPECT_EQ(text_of_root(d, "t"), "abc");
  EXPECT_FALSE(d.has_pending());

  // A diff against {1:2} holds only "c".
  auto diff = ycrdt::diff_update(*merged, ycrdt::encode_state_vector({{1, 2}}));
  ASSERT_TRUE(diff);
  Doc e;
  ASSERT_TRUE(e.apply_update(a));
  ASSERT_TRUE(e.apply_update(*diff));
  EXPECT_EQ(text_of_root(e, "t"), "abc");
  // {7} claims seven entries and holds none, so the diff must fail.
  EXPECT_FALSE(ycrdt::diff_update(*merged, Bytes{7}));
  // One client block with one struct, then the input ends.
  Bytes bad{1, 1};
  std::vector<std::span<const uint8_t>> with_bad{a, bad};
  EXPECT_FALSE(ycrdt::merge_updates(with_bad));
}

// ------------------------------------------------------------------ store fixtures

namespace {

bool only_white_space(const std::string& s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

// The store's plain-text rule, written out here to check that the fixtures
// say what their README promises and that the read API gives what it needs.
std::string plain_text(Doc& d) {
  std::vector<std::string> pieces;
  std::function<void(ycrdt::XmlNodeRef, int, std::vector<std::string>&)> visit =
      [&](ycrdt::XmlNodeRef n, int depth, std::vector<std::string>& out) {
        // Nodes below depth 64 are skipped entirely, which is why nested-depth-65 reads as "".
        if (depth > 64) return;
        if (n.is_text()) {
          out.push_back(n.text_utf8());
        } else if (n.is_element()) {
          std::string own;
          std::vector<std::string> nested;
          for (auto c : n.children()) {
            if (c.is_text()) own += c.text_utf8();
            else visit(c, depth + 1, nested);
          }
          out.push_back(own);
          out.insert(out.end(), nested.begin(), nested.end());
        } else {
          for (auto c : n.children()) visit(c, depth + 1, out);
        }
      };
  for (auto c : d.get_xml_fragment("default").children()) visit(c, 0, pieces);
  std::string joined;
  for (auto& p : pieces) {
    if (p.empty() || only_white_space(p)) continue;
    if (!joined.empty()) joined += '\n';
    joined += p;
  }
  return joined;
}

}  // namespace

TEST(Fixtures, StoreFixturesReadAsTheirReadmeSays) {
  // The fixture directory is found from the BRANTLE_SOURCE_DIR macro given at build time.
  const std::filesystem::path dir = std::filesystem::path(BRANTLE_SOURCE_DIR) / "tests/fixtures/yjs";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"four-paragraphs.bin", "a\nb"},
      {"bullet-list.bin", "one\ntwo\nthree"},
      {"nested-depth-64.bin", "deep"},
      {"nested-depth-65.bin", ""},
      {"own-text-then-child.bin", "own\nchild"},
      {"runs-around-child.bin", "firstsecond\ninner"},
      {"emoji-cjk.bin", "Hello 😀 世界 👩‍👩‍👧 テスト"},
      {"formatted-and-edited.bin", "plain bold link"},
      {"empty.bin", ""},
  };
  for (const auto& [file, expected] : cases) {
    std::ifstream in(dir / file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    Doc d;
    d.get_xml_fragment("default");
    ASSERT_TRUE(d.apply_update(bytes)) << file;
    EXPECT_EQ(plain_text(d), expected) << file;
    // Re-encoding each fixture must reproduce its file byte for byte.
    EXPECT_EQ(state(d), bytes) << file;
  }
}

TEST(Doc, UpdatesFullOfSplitsDoNotTakeQuadraticTime) {
  // A long text, then a delete set that removes every other character and
  // items inserted after every sixth: each cuts the text once more.
  constexpr uint64_t kLen = 300000;
  Doc d;
  ASSERT_TRUE(d.apply_update(UpdateWriter(1, 0).root_item("t", nullptr, kString, str(std::string(kLen, 'a'))).bytes()));
  Encoder del;
  // Written by hand: zero client blocks, then one delete client (client 1) with kLen/2 ranges,
  // each one clock long at an even clock.
  del.write_var_uint(0);
  del.write_var_uint(1);
  del.write_var_uint(1);
  del.write_var_uint(kLen / 2);
  for (uint64_t c = 0; c < kLen; c += 2) {
    del.write_var_uint(c);
    del.write_var_uint(1);
  }
  ASSERT_TRUE(d.apply_update(del.bytes()));
  UpdateWriter ins(2, 0);
  // Each "b" goes between the odd clock c and c+1, for c = 1, 7, 13, and so on, which is 50000
  // inserts for kLen 300000.
  for (uint64_t c = 1; c + 1 < kLen; c += 6) {
    const Id origin{1, c}, right{1, c + 1};
    ins.placed_item(&origin, &right, kString, str("b"));
  }
  ASSERT_TRUE(d.apply_update(ins.bytes()));
  std::string text = text_of_root(d, "t");
  // 150000 kept odd clocks plus 50000 inserts. The text starts with clock 1, b, clocks 3, 5 and 7,
  // b, then clock 9, which is "abaaaba".
  EXPECT_EQ(text.size(), kLen / 2 + kLen / 6);
  EXPECT_EQ(text.substr(0, 7), "abaaaba");
  Doc again;
  ASSERT_TRUE(again.apply_update(state(d)));
  EXPECT_EQ(text_of_root(again, "t"), text);
}

TEST(Doc, RunsOfGcStructsAreOneRange) {
  // 200,000 one-clock GC structs: held and written as a single range.
  constexpr uint64_t kCount = 200000;
  Encoder e;
  // One client block of kCount GC structs, each one clock long, for client 1 from clock 0,
  // followed by an empty delete set.
  e.write_var_uint(1);
  e.write_var_uint(kCount);
  e.write_var_uint(1);
  e.write_var_uint(0);
  for (uint64_t i = 0; i < kCount; ++i) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  Doc d;
  ASSERT_TRUE(d.apply_update(e.bytes()));
  EXPECT_EQ(d.state_vector(), (ycrdt::StateVector{{1, kCount}}));
  Bytes s = state(d);
  EXPECT_LT(s.size(), 20u);
  // Merging the raw update with the compact state must also collapse to one short range.
  std::vector<std::span<const uint8_t>> parts{e.bytes(), s};
  auto merged = ycrdt::merge_updates(parts);
  ASSERT_TRUE(merged);
  EXPECT_LT(merged->size(), 20u);
}
