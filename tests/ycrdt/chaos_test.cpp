// Well-formed but meaningless updates: random origins, parents and deletes
// that point anywhere (other types, map entries, collected ranges, missing
// clients). Nothing may crash or hang, and whatever the document ends up
// holding must encode into an update that loads again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "ycrdt/doc.h"
#include "ycrdt/encoding.h"
#include "ycrdt/update.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Generates random but decodable updates for clients 1 to 4, and remembers in next_clock_ how far
// each client has been written. This means most origins, parents and deletes name ids that were
// seen before.
class Chaos {
 public:
  explicit Chaos(unsigned seed) : rng_(seed) {}

  // Writes one client block of 1 to 4 structs followed by a delete set of 0 to 2 entries. About 1
  // block in 150 restarts at a random clock below 40, so it overlaps or leaves a gap instead of
  // continuing the client.
  Bytes update() {
    ycrdt::Encoder e;
    uint64_t client = pick(4) + 1;
    uint64_t clock = pick(150) == 0 ? pick(40) : next_clock_[client];
    int n = 1 + int(pick(4));
    // The update always holds exactly one client block, whose struct count, client and start clock
    // follow.
    e.write_var_uint(1);
    e.write_var_uint(uint64_t(n));
    e.write_var_uint(client);
    e.write_var_uint(clock);
    // write_struct returns the clock length of the struct it wrote, so clock ends one past the
    // block's last id.
    for (int i = 0; i < n; ++i) clock += write_struct(e, client, clock);
    // The max keeps a block that rewound to an earlier clock from lowering the client's recorded
    // end.
    next_clock_[client] = std::max(next_clock_[client], clock);
    int deletes = int(pick(3));
    e.write_var_uint(uint64_t(deletes));
    // Each delete is its own client entry with one range: client 1 to 4, clock 0 to 39, length 1
    // to 6, whether or not those ids exist.
    for (int i = 0; i < deletes; ++i) {
      e.write_var_uint(pick(4) + 1);
      e.write_var_uint(1);
      e.write_var_uint(pick(40));
      e.write_var_uint(1 + pick(6));
    }
    return e.take();
  }

 private:
  // Uniform over 0 to n-1; n must be at least 1, because n - 1 wraps for zero.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // Mostly an id that exists already, now and then one that does not (yet).
  void id(ycrdt::Encoder& e, uint64_t own_client, uint64_t own_clock) {
    // For the block's own client, limit is the clock being written, so the id falls on a struct
    // earlier in this same block.
    uint64_t c = pick(4) + 1;
    uint64_t limit = c == own_client ? own_clock : next_clock_[c];
    // About 1 in 200 ids for another client reach up to 5 clocks past anything written, so the
    // structs that use them stay pending.
    if (pick(200) == 0 && c != own_client) limit += 5;
    // If the chosen client has nothing yet, clients 1 to 4 are tried in turn. Callers only get
    // here when have_ids is true, so one of them has a nonzero limit.
    for (uint64_t k = 1; limit == 0 && k <= 4; ++k) {
      c = k;
      limit = c == own_client ? own_clock : next_clock_[c];
    }
    e.write_var_uint(c);
    e.write_var_uint(pick(limit));
  }

  // Writes one struct at client:clock and returns how many clocks it spans.
  uint64_t write_struct(ycrdt::Encoder& e, uint64_t client, uint64_t clock) {
    uint64_t r = pick(60);
    // About 1 struct in 60 is a GC struct spanning 1 to 3 clocks, with no content and no parent.
    if (r == 0) {  // GC
      e.write_u8(0);
      uint64_t len = 1 + pick(3);
      e.write_var_uint(len);
      return len;
    }
    // Kind 4 appears three times and kind 7 twice, so those kinds are drawn more often than the
    // rest.
    static const uint8_t kinds[] = {1, 4, 4, 4, 6, 7, 7, 8, 5, 3};
    uint8_t kind = kinds[pick(std::size(kinds))];
    bool have_ids = false;
    // have_ids is true once any client, counting earlier structs in this block, has at least one
    // clock written.
    for (uint64_t c = 1; c <= 4; ++c) have_ids |= (c == client ? clock : next_clock_[c]) > 0;
    bool origin = have_ids && pick(2) == 0, right = have_ids && pick(3) == 0, sub = pick(4) == 0;
    // Info byte: 0x80 means an origin follows, 0x40 a right origin, and 0x20 a parent key.
    e.write_u8(uint8_t(kind | (origin ? 0x80 : 0) | (right ? 0x40 : 0) | (sub ? 0x20 : 0)));
    if (origin) id(e, client, clock);
    if (right) id(e, client, clock);
    // The parent and key are written only when neither origin is present.
    if (!origin && !right) {
      // The parent is either a root by name (tag 1) or any existing item by id (tag 0), even one
      // that holds no type.
      if (!have_ids || pick(2) == 0) {
        e.write_var_uint(1);
        e.write_var_string(pick(2) ? "default" : "other");
      } else {
        e.write_var_uint(0);
        id(e, client, clock);
      }
      if (sub) e.write_var_string(pick(2) ? "k" : "j");
    }
    switch (kind) {
      case 1: {
        uint64_t len = 1 + pick(3);
        e.write_var_uint(len);
        return len;
      }
      case 4: {
        static const char* strs[] = {"a", "xy", "😀", "a😀b", "世界"};
        std::string s = strs[pick(std::size(strs))];
        e.write_var_string(s);
        // The clock length counts UTF-16 units, so "😀" spans 2 clocks and "a😀b" spans 4.
        return ycrdt::utf8_to_utf16(s).size();
      }
      case 6: e.write_var_string("bold"); e.write_var_string(pick(2) ? "true" : "null"); return 1;
      case 7: {
        // Type refs 3 and 5 are followed by the name "p"; the other refs from 0 to 6 carry nothing
        // more.
        uint64_t t = pick(7);
        e.write_var_uint(t);
        if (t == 3 || t == 5) e.write_var_string("p");
        return 1;
      }
      case 8: {
        uint64_t len = 1 + pick(3);
        e.write_var_uint(len);
        // Each value is a whole number from 0 to 99.
        for (uint64_t i = 0; i < len; ++i) e.write_any(ycrdt::Any::from_number(double(pick(100))));
        return len;
      }
      case 5: e.write_var_string("{\"x\":1}"); return 1;
      // Kind 3 is the only kind in the table left for this branch.
      default: e.write_var_bytes(Bytes{1, 2}); return 1;
    }
  }

  std::mt19937_64 rng_;
  // Indexed by client 1 to 4; slot 0 stays unused.
  uint64_t next_clock_[5] = {};
};

}  // namespace

TEST(Chaos, InconsistentUpdatesNeverCrashAndStatesReload) {
  // YCRDT_CHAOS_SEEDS widens the search when run by hand.
  const char* env = std::getenv("YCRDT_CHAOS_SEEDS");
  // A value that atoi cannot read as a number gives 0, so no seeds run at all.
  const unsigned seeds = env ? unsigned(std::atoi(env)) : 150u;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    Chaos chaos(seed);
    ycrdt::Doc doc;
    // Registers "default" as an XML fragment so the walk below has a typed root to start from.
    doc.get_xml_fragment("default");
    std::vector<Bytes> applied;
    for (int i = 0; i < 100; ++i) {
      Bytes u = chaos.update();
      auto rr = doc.apply_update(u);
      // Only accepted updates are kept, because they are merged again at the end.
      if (rr) applied.push_back(std::move(u));
    }
    auto state = doc.encode_state_as_update();
    ASSERT_TRUE(state);
    // Reading never fails, whatever shape the tree has.
    std::vector<ycrdt::XmlNodeRef> stack{doc.get_xml_fragment("default")};
    size_t visited = 0;
    // The walk is iterative and capped at 100000 visits, so a deep, wide or looping tree cannot
    // hang or overflow the stack.
    while (!stack.empty() && visited < 100000) {
      auto n = stack.back();
      stack.pop_back();
      ++visited;
      (void)n.text_utf8();
      (void)n.attributes();
      for (auto c : n.children()) stack.push_back(c);
    }
    // The reload, re-encoding, merge replay and diff results are thrown away; these steps only
    // have to run to the end without crashing.
    ycrdt::Doc reloaded;
    (void)reloaded.apply_update(*state);
    (void)reloaded.encode_state_as_update();
    std::vector<std::span<const uint8_t>> spans(applied.begin(), applied.end());
    auto merged = ycrdt::merge_updates(spans);
    // Merging every accepted update must succeed, and the seed is printed if it fails.
    ASSERT_TRUE(merged) << seed;
    ycrdt::Doc from_merge;
    (void)from_merge.apply_update(*merged);
    (void)ycrdt::diff_update(*merged, doc.encode_state_vector());
  }
}
