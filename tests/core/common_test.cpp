/*
 * Checks the core's small shared helpers one by one. These cover the display text of each error
 * kind, UUID parsing in its accepted spellings, name-based and random generation, and the id
 * helpers built on them. They also check the strict JSON readers that refuse what the ordinary
 * parser tolerates, type-exact JSON comparison, and the replacement of invalid UTF-8 on output.
 */
#include <gtest/gtest.h>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/ids.h"

namespace brantle {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError err;
    const char* text;
  } cases[] = {
      {CoreError::local_storage("disk I/O error"), "local storage: disk I/O error"},
      {CoreError::invalid_data("bad"), "invalid data: bad"},
      {CoreError::page_document("x"), "page document: x"},
      {CoreError::not_found("page"), "not found: page"},
      {CoreError::read_only("p"), "read only: p"},
      {CoreError::invalid_input("Invalid title"), "Invalid title"},
      {CoreError::network_policy("metered"), "not allowed by the network policy: metered"},
      {CoreError::network("timed out"), "network: timed out"},
      {CoreError::server_answered(409, "conflict"), "server answered 409: conflict"},
      {CoreError::not_signed_in(), "the device is not signed in"},
      {CoreError::pairing("p"), "pairing: p"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
  // server_answered also keeps the status as a field, not only in the text.
  EXPECT_EQ(CoreError::server_answered(409, "conflict").status, 409);
}

TEST(Uuid, ParsesTheUsualForms) {
  const std::string canon = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
  // Accepted forms are hyphenated, bare 32 hex digits in any case, braced, and urn:uuid with
  // hyphens. Each one prints back lowercase and hyphenated.
  for (const char* text : {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6BA7B8119DAD11D180B400C04FD430C8",
                           "{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6BA7B811-9dad-11d1-80b4-00c04fd430c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canon);
  }
  // Rejected forms are too short, a wrong separator, an unclosed brace, a non-hex digit, and the
  // urn prefix without hyphens.
  for (const char* text : {"", "abc", "6ba7b811-9dad-11d1-80b4-00c04fd430c", "6ba7b811x9dad-11d1-80b4-00c04fd430c8",
                           "{6ba7b811-9dad-11d1-80b4-00c04fd430c8", "6ba7b8119dad11d180b400c04fd430cg",
                           "urn:uuid:6ba7b8119dad11d180b400c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, NameBasedMatchesReference) {
  // Values from Python's uuid.uuid5(uuid.NAMESPACE_URL, name).
  EXPECT_EQ(Uuid::new_v5(uuid_namespace_url(), "https://brantle.example/workspace").to_string(),
            "8edf8bd7-d234-599a-87ce-f2c4eb5121f1");
  // An empty name still yields an id, and a non-ASCII name is hashed from its UTF-8 bytes to match
  // the reference.
  EXPECT_EQ(Uuid::new_v5(uuid_namespace_url(), "").to_string(), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(Uuid::new_v5(uuid_namespace_url(), "zażółć").to_string(), "5ded8794-f040-57e2-8740-dc943ffc5336");
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  auto a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  // Character 14 is the version digit. Character 19 carries the variant, so it must be one of 8,
  // 9, a or b.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
}

TEST(Ids, ParseIdErrorText) {
  auto bad = parse_id("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().text(), "invalid ID abc");
  EXPECT_EQ(json_id(Json("6ba7b811-9dad-11d1-80b4-00c04fd430c8"))->to_string(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  // Only JSON strings are read as ids; the number 5 is refused.
  EXPECT_FALSE(json_id(Json(5)));
  EXPECT_EQ(id_json(Uuid::nil()), Json("00000000-0000-0000-0000-000000000000"));
}

// Duplicate keys are refused at any depth, along with a byte-order mark, trailing text, a second
// document, empty input and truncated input. Whitespace around a document is accepted, and every
// refusal is InvalidData.
TEST(StrictJson, RefusesWhatTheLenientReaderAccepts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" \n{\"a\":[1,2,{\"b\":null}]}\t ", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().kind, CoreErrorKind::InvalidData);
    }
  }
  auto nested = parse_json_strict(R"({"x":{"y":[1,{"z":"w"}]},"n":-3,"f":1.5})");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["x"]["y"][1]["z"], "w");
  EXPECT_EQ((*nested)["n"], -3);
}

TEST(StrictJson, OrderedKeepsOrder) {
  auto r = parse_ordered_json_strict(R"({"b":1,"a":2})");
  ASSERT_TRUE(r);
  // The dump keeps "b" before "a" as written instead of sorting keys.
  EXPECT_EQ(json_dump(*r), R"({"b":1,"a":2})");
  EXPECT_FALSE(parse_ordered_json_strict(R"({"b":1,"b":2})"));
}

TEST(JsonSame, IntegersAndFloatsDiffer) {
  // json_same compares number types as well as values, recursively through arrays and objects.
  EXPECT_FALSE(json_same(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(Json::parse("1") == Json::parse("1.0"));  // why json_same exists
  EXPECT_TRUE(json_same(Json::parse("1"), Json(static_cast<std::int64_t>(1))));
  EXPECT_TRUE(json_same(Json::parse("-1"), Json(-1)));
  EXPECT_FALSE(json_same(Json::parse("[1,{\"a\":2}]"), Json::parse("[1,{\"a\":2.0}]")));
  EXPECT_TRUE(json_same(Json::parse("{\"a\":[true,null,\"x\"]}"), Json::parse("{\"a\":[true,null,\"x\"]}")));
  EXPECT_FALSE(json_same(Json::parse("{\"a\":1}"), Json::parse("{\"a\":1,\"b\":1}")));
}

TEST(JsonDump, InvalidUtf8BecomesReplacement) {
  Json j = std::string("a\xFF" "b");
  // Invalid bytes become U+FFFD on output. A truncated sequence gives one replacement, and an
  // encoded surrogate gives one replacement per byte. A valid four-byte character passes
  // unchanged.
  EXPECT_EQ(json_dump(j), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(valid_utf8("x\xC3"), "x\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // lone surrogate
  EXPECT_EQ(valid_utf8("ok \xF0\x9F\x98\x80"), "ok \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace brantle
