// The range chooser on its own: the table of header values, and a seeded
// random run over values built from the characters that matter, checking
// that every range served lies inside the file.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "apps/desktop/local/http/file_range.h"

namespace brantle::local {
namespace {

TEST(FileRange, HeaderTable) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::optional<ByteRange> want;
  };
  // Header cases: besides the download table, spaces around the whole value are accepted. A start
  // one below 2^64-1 on a file of that size yields one byte. Two plus signs, or a plus before the
  // dash, are refused, as are any range on an empty file and an empty range.
  std::vector<Case> cases = {
      {"bytes=0-499", 1000, ByteRange{0, 499}},
      {"bytes=500-", 1000, ByteRange{500, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {"bytes=0-5000", 1000, ByteRange{0, 999}},
      {" bytes= 10 - 20 ", 1000, ByteRange{10, 20}},
      {"bytes=+5-+9", 1000, ByteRange{5, 9}},
      {"bytes=0-", 10'485'760, ByteRange{0, 4'194'303}},
      {"bytes=18446744073709551614-", 18446744073709551615ull, ByteRange{18446744073709551614ull, 18446744073709551614ull}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=abc", 1000, std::nullopt},
      {"bytes=18446744073709551615-", 1000, std::nullopt},
      {"bytes=0-99999999999999999999", 1000, std::nullopt},
      {"bytes=++1-2", 1000, std::nullopt},
      {"bytes=+-2", 1000, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=", 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " on " + std::to_string(c.size));
    EXPECT_EQ(choose_range(c.header, c.size), c.want);
  }
}

// 200,000 headers are built from up to five pieces or characters, with values at the 64-bit
// overflow edge among them. About three in four start with "bytes=". A third of the sizes are full
// 64-bit values, and the rest are under 5000.
TEST(FileRange, SeededRandomHeadersServeOnlyInsideTheFile) {
  // A fixed seed makes any failure repeat on the next run.
  std::mt19937_64 rng(20261214);
  const std::string alphabet = "bytes=-+,0123456789 \t9";
  const std::vector<std::string> pieces = {"bytes=", "-", "+", ",", "18446744073709551615", "18446744073709551616",
                                           "4194303", "0", " ", "99999999999999999999"};
  for (int i = 0; i < 200'000; ++i) {
    std::string header;
    int parts = static_cast<int>(rng() % 6);
    if (rng() % 4 != 0) header = "bytes=";
    for (int p = 0; p < parts; ++p) {
      if (rng() % 2) {
        header += pieces[rng() % pieces.size()];
      } else {
        header.push_back(alphabet[rng() % alphabet.size()]);
      }
    }
    std::uint64_t size = rng() % 3 == 0 ? rng() : rng() % 5000;
    auto r = choose_range(header, size);
    // Refusals are allowed; only served ranges are checked.
    if (!r) continue;
    ASSERT_LE(r->first, r->last) << header << " / " << size;
    // The inclusive end must lie inside the file, so no range ever reaches past the last byte.
    ASSERT_LT(r->last, size) << header << " / " << size;
    ASSERT_LE(r->last - r->first, 18446744073709551615ull);
  }
}

}  // namespace
}  // namespace brantle::local
