// A document touched by many editing sessions holds one client id per
// session, most with a single struct: each must cost little to load.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ycrdt/doc.h"

namespace {

void var_uint(std::vector<uint8_t>& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
}

void var_string(std::vector<uint8_t>& out, const std::string& s) {
  var_uint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// `sessions` clients, client i appending one character after client i-1's,
// in the root text "t": one update.
std::vector<uint8_t> one_character_sessions(uint64_t sessions) {
  std::vector<uint8_t> u;
  var_uint(u, sessions);
  for (uint64_t i = sessions; i-- > 0;) {
    const uint64_t client = 1000 + i;
    var_uint(u, 1);  // one struct
    var_uint(u, client);
    var_uint(u, 0);  // from clock 0
    if (i == 0) {
      u.push_back(4);      // string content, no origin: the parent follows
      var_uint(u, 1);      // a root type, by name
      var_string(u, "t");
    } else {
      u.push_back(4 | 0x80);  // string content after an origin
      var_uint(u, client - 1);
      var_uint(u, 0);
    }
    var_string(u, "x");
  }
  var_uint(u, 0);  // no deletions
  return u;
}

TEST(ClientIds, AClientWithOneStructCostsUnderAKilobyte) {
  constexpr uint64_t kSessions = 5000;
  const auto update = one_character_sessions(kSessions);
  const size_t before = mallinfo2().uordblks;
  ycrdt::Doc doc;
  ASSERT_TRUE(doc.apply_update(update));
  EXPECT_FALSE(doc.has_pending());
  const size_t used = mallinfo2().uordblks - before;
  EXPECT_LT(used, kSessions * 1024) << used / kSessions << " bytes per client id";
  EXPECT_EQ(doc.state_vector().size(), kSessions);
}

}  // namespace
