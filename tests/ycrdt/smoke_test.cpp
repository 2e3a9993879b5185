/*
 * Checks that a fresh document encodes as an update of two zero bytes.
 */
#include <gtest/gtest.h>
#include "ycrdt/doc.h"
TEST(Smoke, EmptyDoc) {
  ycrdt::Doc d;
  auto u = d.encode_state_as_update();
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (std::vector<uint8_t>{0, 0}));
}
