/*
 * Tests for the environment helpers: how parse_port reads a port number, how env_var falls back
 * from a BRANTLE_ name to its MOSSA_ counterpart only while the BRANTLE_ name is unset, how
 * env_var_os returns raw bytes where env_var gives none, and how quiet_mode matches its value
 * exactly. Every test that sets or clears variables goes through a testing::EnvGuard created
 * first.
 */
#include <gtest/gtest.h>

#include "apps/desktop/local/env.h"
#include "apps/desktop/local/local_server.h"
#include "local/support.h"

namespace brantle::local {
namespace {

// The cases trace the rule. An optional single plus may come first, followed by digits only, and
// leading zeros are allowed up to a value of 65535. Whitespace, a minus sign, a second plus, a
// letter, or a digit run too long for any integer all give nullopt, so an overflowing number is
// refused.
TEST(ParsePort, AcceptsOnlyPlusAndDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8123", 8123}, {"+8123", 8123}, {"08123", 8123}, {"0", 0},      {"+0", 0},
      {"65535", 65535}, {"0000065535", 65535},
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {"65536", std::nullopt}, {"70000", std::nullopt}, {"8123 ", std::nullopt}, {" 8123", std::nullopt},
      {"++8123", std::nullopt}, {"81a", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the quoted input, so the empty case and the space-padded cases
    // can be told apart.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(EnvVar, FormerPrefixOnlyWhenUnset) {
  testing::EnvGuard env;
  // Both names are cleared first so the first check sees neither one.
  env.unset("BRANTLE_TEST_X");
  env.unset("MOSSA_TEST_X");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), std::nullopt);

  env.set("MOSSA_TEST_X", "old");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), "old");

  env.set("BRANTLE_TEST_X", "");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), "");  // set, even empty, wins

  env.set("BRANTLE_TEST_X", "new");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), "new");

  // Set but not valid UTF-8: none, and the former name is not tried.
  env.set("BRANTLE_TEST_X", "\xff\xfe");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), std::nullopt);

  // Only names with the BRANTLE_ prefix fall back.
  env.unset("OTHER_TEST_X");
  env.set("MOSSA_OTHER_TEST_X", "no");
  EXPECT_EQ(env_var("OTHER_TEST_X"), std::nullopt);
}

// This follows the same fallback order as env_var, but it hands back bytes that env_var rejects as
// not UTF-8, whether they come from the BRANTLE_ name or the MOSSA_ one.
TEST(EnvVarOs, RawBytesWhereTextGivesNone) {
  testing::EnvGuard env;
  env.set("BRANTLE_TEST_X", "caf\xe9");
  env.set("MOSSA_TEST_X", "old");
  EXPECT_EQ(env_var_os("BRANTLE_TEST_X"), "caf\xe9");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), std::nullopt);

  env.unset("BRANTLE_TEST_X");
  EXPECT_EQ(env_var_os("BRANTLE_TEST_X"), "old");
  env.set("MOSSA_TEST_X", "\xff");
  EXPECT_EQ(env_var_os("BRANTLE_TEST_X"), "\xff");
  EXPECT_EQ(env_var("BRANTLE_TEST_X"), std::nullopt);
  env.unset("MOSSA_TEST_X");
  EXPECT_EQ(env_var_os("BRANTLE_TEST_X"), std::nullopt);
}

TEST(QuietMode, OnlyExactlyOne) {
  testing::EnvGuard env;
  // The MOSSA_ name is cleared so that the loop measures only the BRANTLE_ value.
  env.unset("MOSSA_DESKTOP_QUIET");
  struct Case {
    const char* value;
    bool on;
  };
  // Only the exact string 1 turns quiet mode on. Leading zeros, padding, other truthy words and
  // the empty string all count as off.
  const Case cases[] = {{"1", true},    {"01", false},  {"1 ", false}, {" 1", false},
                        {"true", false}, {"yes", false}, {"", false},   {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    env.set("BRANTLE_DESKTOP_QUIET", c.value);
    EXPECT_EQ(quiet_mode(), c.on);
  }
  env.unset("BRANTLE_DESKTOP_QUIET");
  EXPECT_FALSE(quiet_mode());
  env.set("MOSSA_DESKTOP_QUIET", "1");
  EXPECT_TRUE(quiet_mode());  // the former name answers while the new one is unset
  // An empty BRANTLE_ value still counts as set, so it hides the MOSSA_ value of 1 and quiet mode
  // stays off.
  env.set("BRANTLE_DESKTOP_QUIET", "");
  EXPECT_FALSE(quiet_mode());
}

}  // namespace
}  // namespace brantle::local
