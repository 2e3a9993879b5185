/*
 * Tests for the request extraction helpers: form decoding, reading a UUID path parameter, picking
 * known query names and validating a JSON body. Each refusal carries an HTTP status and a
 * plain-text content type rather than JSON.
 */
#include <gtest/gtest.h>

#include "apps/desktop/local/http/extract.h"

namespace brantle::local {
namespace {

TEST(FormPairs, DecodesLikeAForm) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_pairs(""), P{});
  EXPECT_EQ(form_pairs("a=1&b=2"), (P{{"a", "1"}, {"b", "2"}}));
  // The empty piece between the two ampersands is skipped, a key without = maps to an empty value,
  // and plus decodes to a space just as %20 does.
  EXPECT_EQ(form_pairs("q=a+b%20c&&x"), (P{{"q", "a b c"}, {"x", ""}}));
  EXPECT_EQ(form_pairs("k%65y=%7a"), (P{{"key", "z"}}));
  // A percent sign not followed by two hex digits is kept literally, along with what follows it,
  // instead of failing the whole string.
  EXPECT_EQ(form_pairs("a=%&b=%4&c=%zz&d=50%"), (P{{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "50%"}}));
  // Only the first = splits the pair, so any later one stays in the value.
  EXPECT_EQ(form_pairs("a==b"), (P{{"a", "=b"}}));
}

TEST(PathUuid, ParsesOrRefusesInPlainText) {
  HttpRequest req;
  req.params["id"] = "0b7e4b8e-2c1a-4d5e-9f00-123456789abc";
  auto ok = path_uuid(req);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->to_string(), "0b7e4b8e-2c1a-4d5e-9f00-123456789abc");
  // A value that is not a UUID is refused with status 400.
  req.params["id"] = "sidebar";
  auto bad = path_uuid(req);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(QueryParams, KnownNamesOnceEach) {
  HttpRequest req;
  // Names outside the allowed list are dropped even when repeated, and an allowed name that is
  // absent simply has no entry.
  req.query = "limit=5&other=1&other=2&q=a+b";
  auto ok = query_params(req, {"limit", "q", "trash"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at("limit"), "5");
  EXPECT_EQ(ok->at("q"), "a b");
  EXPECT_EQ(ok->count("trash"), 0u);
  EXPECT_EQ(ok->count("other"), 0u);
  // An allowed name that appears twice is refused with 400 instead of one value being picked.
  req.query = "epoch=a&epoch=b";
  auto twice = query_params(req, {"epoch"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().status, 400);
}

TEST(JsonBody, ContentTypeAndSyntax) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;  // 0: accepted
  };
  // The media type match ignores case and parameters and accepts a +json suffix. A missing or
  // different type gives 415, even one that only begins with application/json. An empty body, a
  // duplicate key, trailing content or truncated JSON gives 400.
  const Case cases[] = {
      {"application/json", R"({"title":"x"})", 0},
      {"application/json; charset=utf-8", "[1]", 0},
      {"Application/JSON", "{}", 0},
      {"application/merge-patch+json", "{}", 0},
      {std::nullopt, "{}", 415},
      {"text/plain", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application/json", "", 400},
      {"application/json", "{\"a\":1,\"a\":2}", 400},
      {"application/json", "{} {}", 400},
      {"application/json", "{\"a\":", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)") + " " + c.body);
    HttpRequest req;
    if (c.type) req.headers.push_back({"Content-Type", *c.type});
    req.body = c.body;
    auto got = json_body(req);
    if (c.status == 0) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // unprocessable gives status 422 for a message that names a missing field.
  EXPECT_EQ(unprocessable("missing field `title`").status, 422);
}

}  // namespace
}  // namespace brantle::local
