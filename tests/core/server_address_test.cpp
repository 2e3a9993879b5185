// The server-address check: how typed addresses normalise, which faults
// each refusal names, and that no input crashes it or normalises to
// something that would normalise differently again.

#include "brantle-core/client/server_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brantle {
namespace {

// Each pair is a typed address and the origin it must normalise to: scheme and host lower-cased,
// default ports, path, query, fragment, empty user info and outer white space dropped,
// international hosts put in xn-- form, numeric and IPv6 hosts rewritten canonically, and a bare
// host given https.
TEST(ServerAddress, Normalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Sync.EXAMPLE:443/a?b#c", "https://sync.example"},
      {"sync.example", "https://sync.example"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://Bücher.example", "https://xn--bcher-kva.example"},
      {"http://[0:0::1]:80", "http://[::1]"},
      {"https://0x7f.1", "https://127.0.0.1"},
      {"  https://h.example:8443//  ", "https://h.example:8443"},
      {"\u3000sync.example\u00a0", "https://sync.example"},
      {"https://017700000001", "https://127.0.0.1"},
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
      {"https://[::ffff:1.2.3.4]", "https://[::ffff:102:304]"},
      {"https://ex%41mple.com", "https://example.com"},
      {"https://faß.de", "https://xn--fa-hia.de"},
      {"https://h.example:", "https://h.example"},
      {"https://@h.example", "https://h.example"},
      {"https://\\h.example\\x", "https://h.example"},
      {"https:\\\\h.example", "https://https"},
  };
  // ASSERT stops at the first address that fails to normalise and prints its error beside it.
  for (const auto& [typed, expected] : cases) {
    auto got = normalize_server_address(typed);
    ASSERT_TRUE(got.has_value()) << typed << ": " << got.error();
    EXPECT_EQ(*got, expected) << typed;
  }
}

// Refusal texts fall in three groups: nothing typed, a parse fault after a shared prefix, and user
// name or password in the address, which parse_url accepts but normalisation refuses with its own
// text.
TEST(ServerAddress, Refusals) {
  // Keeps the shared prefix in one place so every parse-fault case is checked against the same
  // wording.
  const std::string invalid = "This is not a valid server address: ";
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "Enter the server address"},
      {"", "Enter the server address"},
      {"ftp://x", invalid + "The scheme must be http or https"},
      {"foo://x", invalid + "The scheme must be http or https"},
      {"https://", invalid + "empty host"},
      {"https://:443", invalid + "empty host"},
      {"https://u@", invalid + "empty host"},
      {"://x", invalid + "relative URL without a base"},
      {"1http://x", invalid + "relative URL without a base"},
      {"https://h.example:99999", invalid + "invalid port number"},
      {"https://h.example:65536", invalid + "invalid port number"},
      {"https://h.example:8o", invalid + "invalid port number"},
      {"https://[::1", invalid + "invalid IPv6 address"},
      {"https://[1::2::3]", invalid + "invalid IPv6 address"},
      {"https://[::1.2.3]", invalid + "invalid IPv6 address"},
      {"https://1.2.3.256", invalid + "invalid IPv4 address"},
      {"https://1.2.3.4.5", invalid + "invalid IPv4 address"},
      {"https://09.1", invalid + "invalid IPv4 address"},
      {"https://4294967296", invalid + "invalid IPv4 address"},
      {"https://a b.example", invalid + "invalid domain character"},
      {"https://a%zz.example", invalid + "invalid domain character"},
      {"https://a<b", invalid + "invalid domain character"},
      {"https://xn--a.example", invalid + "invalid international domain name"},
      {"https://%ff.example", invalid + "invalid international domain name"},
      {"https://u@h.example", "Leave the user name and password out of the address"},
      {"https://:pw@h.example", "Leave the user name and password out of the address"},
      {"https://a@b@h.example", "Leave the user name and password out of the address"},
  };
  // The streamed message is built only when the assertion fails, that is when got holds a value,
  // so dereferencing it there is valid.
  for (const auto& [typed, message] : cases) {
    auto got = normalize_server_address(typed);
    ASSERT_FALSE(got.has_value()) << typed << " gave " << *got;
    EXPECT_EQ(got.error(), message) << typed;
  }
}

// parse_url accepts any scheme and keeps user name and password; it lower-cases the scheme but not
// the user info, keeps the IPv6 host in brackets, and origin() joins scheme, host and port without
// user info or path.
TEST(ServerAddress, ParsedParts) {
  auto url = parse_url("WSS://U:P@[::1]:8443/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->username, "U");
  EXPECT_EQ(url->password, "P");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->origin(), "wss://[::1]:8443");

  // An opaque URL such as mailto has no host, and origin() then gives no value rather than an
  // empty string.
  auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->host, std::nullopt);
  EXPECT_EQ(opaque->origin(), std::nullopt);
}

// The path as written, for links of the program's own scheme: with and
// without a host, opaque, with a query or fragment cut off, and the braces
// that a percent-encoding parser would have escaped.
TEST(ServerAddress, PathAsWritten) {
  // host is optional so that a URL with no authority, std::nullopt, is told apart from one with an
  // empty authority, "".
  struct Case {
    const char* input;
    std::optional<std::string> host;
    const char* path;
  };
  // The path is the raw text after the authority up to ? or #, keeping case, doubled slashes,
  // braces and quotes; a fragment that starts with a slash is not taken as path.
  const std::vector<Case> cases = {
      {"brantle://page/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "page",
       "/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"},
      {"BRANTLE://PAGE//x/?q=1#f", "PAGE", "//x/"},
      {"brantle:", std::nullopt, ""},
      {"brantle://", "", ""},
      {"brantle://open#/page/x", "open", ""},
      {"brantle:page/x", std::nullopt, "page/x"},
      {"brantle:/page/x", std::nullopt, "/page/x"},
      {"brantle://page/');alert(1);//", "page", "/');alert(1);//"},
      {"https://h.example/a/b?c", "h.example", "/a/b"},
      {"file:///tmp/x", "", "/tmp/x"},
      {"mailto:a@b", std::nullopt, "a@b"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
  }
}

// Random inputs built from the pieces that matter to the parser, plus raw
// bytes: every one gives a value or a refusal, and every normalised address
// normalises to itself.
TEST(ServerAddress, RandomInputsNeverCrashAndNormaliseStably) {
  // Scheme spellings, separators, port and IPv4 pieces, percent escapes, the xn-- prefix,
  // non-ASCII letters and dots, white space, NUL and invalid UTF-8 lead bytes are joined at random
  // into combinations a hand-written table would not list.
  const std::vector<std::string> pieces = {
      "http", "https", "HTTPS", "ftp", "://", ":", "/", "\\", "//", "@", "[", "]", ":443", ":80", ":65535",
      ":99999", "0x", "0X7f", "1", "255", "256", "077", "09", ".", "..", "%", "%41", "%ff", "%2e", "xn--",
      "bcher-kva", "ü", "ß", "\u200d", "\u0627", "Ａ", "。", " ", "\t", "\n", "?", "#", "a", "Ex", "localhost",
      "::", "ffff", "1.2.3.4", "-", "\xff", "\xc3", std::string(1, '\0'), "\x7f"};
  // A fixed seed makes every run draw the same 20000 inputs, so a failure reproduces.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Each input joins 0 to 11 draws; 0 draws gives the empty string.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // About one draw in ten is a random byte instead of a piece.
      if (rng() % 10 == 0) input.push_back(static_cast<char>(rng() % 256));
      else input += pieces[rng() % pieces.size()];
    }
    auto parsed = parse_url(input);
    // origin() is called only to exercise it on whatever parsed; its value is thrown away.
    if (parsed) (void)parsed->origin();
    auto got = normalize_server_address(input);
    // A refusal must still carry a message for the user.
    if (!got) {
      EXPECT_FALSE(got.error().empty());
      continue;
    }
    // Normalising an accepted result again must succeed and give the same text; PrintToString
    // shows the input with its control and non-ASCII bytes escaped.
    auto again = normalize_server_address(*got);
    ASSERT_TRUE(again.has_value()) << "input " << testing::PrintToString(input) << " gave " << *got << ": "
                                   << again.error();
    EXPECT_EQ(*again, *got) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace brantle
