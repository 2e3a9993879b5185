// lib0 primitives: exact bytes as lib0 writes them, and refusal of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ycrdt/encoding.h"

using ycrdt::Any;
using ycrdt::Decoder;
using ycrdt::Encoder;
using Bytes = std::vector<uint8_t>;

// Seven bits per byte, low bits first, with 0x80 meaning more bytes follow. 300 becomes 0x2c|0x80
// and then 2; 2^32 becomes four 0x80 bytes and then 1<<4; 2^53-1 uses 49+4 bits.
TEST(Lib0, VarUintBytesAndRoundTrip) {
  const std::vector<std::pair<uint64_t, Bytes>> cases = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {(uint64_t{1} << 32), {0x80, 0x80, 0x80, 0x80, 0x10}},
      {ycrdt::kMaxSafeInteger, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto& [v, bytes] : cases) {
    Encoder e;
    e.write_var_uint(v);
    EXPECT_EQ(e.bytes(), bytes) << v;
    Decoder d(bytes);
    EXPECT_EQ(*d.read_var_uint(), v);
    EXPECT_TRUE(d.at_end());
  }
}

// Refused: 2^53, whose last byte carries bits past 53; a ninth byte; a dangling continuation byte;
// and empty input.
TEST(Lib0, VarUintRefusesMoreThan53BitsAndTruncation) {
  for (const Bytes& bad : std::vector<Bytes>{
           {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f},  // 2^53
           {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
           {0x80},
           {}}) {
    Decoder d(bad);
    EXPECT_FALSE(d.read_var_uint().has_value());
  }
}

// The first byte holds continuation 0x80, sign 0x40 and 6 value bits, so -0.0 is 0x40, 64 needs a
// second byte, and -64 is 0xc0 followed by 1.
TEST(Lib0, VarIntSignAndNegativeZero) {
  const std::vector<std::pair<double, Bytes>> cases = {
      {0, {0x00}}, {-0.0, {0x40}}, {63, {0x3f}}, {64, {0x80, 0x01}}, {-1, {0x41}}, {-64, {0xc0, 0x01}},
      {2147483647, {0xbf, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto& [v, bytes] : cases) {
    Encoder e;
    e.write_var_int(v);
    EXPECT_EQ(e.bytes(), bytes) << v;
    Decoder d(bytes);
    double back = *d.read_var_int();
    EXPECT_EQ(back, v);
    EXPECT_EQ(std::signbit(back), std::signbit(v));
  }
}

// 5 is tag 125 with a var int. 1.5 is exact as a float32, so it is tag 124 with big-endian
// 0x3fc00000. 0.1 is not exact as a float32, so it is tag 123 with 8 bytes. A string is tag 119
// with its UTF-8 byte length.
TEST(Lib0, AnyTagsFollowLib0) {
  auto enc = [](const Any& a) {
    Encoder e;
    e.write_any(a);
    return e.take();
  };
  EXPECT_EQ(enc(Any::undefined()), Bytes{127});
  EXPECT_EQ(enc(Any::null()), Bytes{126});
  EXPECT_EQ(enc(Any::from_number(5)), (Bytes{125, 5}));
  EXPECT_EQ(enc(Any::from_number(-0.0)), (Bytes{125, 0x40}));
  EXPECT_EQ(enc(Any::from_number(1.5)), (Bytes{124, 0x3f, 0xc0, 0, 0}));
  EXPECT_EQ(enc(Any::from_number(0.1)), (Bytes{123, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}));
  // Integers beyond 31 bits are written as floats, as lib0 does.
  EXPECT_EQ(enc(Any::from_number(4294967296.0))[0], 124);
  // NaN is written with the 8-byte float tag.
  EXPECT_EQ(enc(Any::from_number(std::nan("")))[0], 123);
  EXPECT_EQ(enc(Any::from_bool(true)), Bytes{120});
  EXPECT_EQ(enc(Any::from_bool(false)), Bytes{121});
  EXPECT_EQ(enc(Any::from_string("é")), (Bytes{119, 2, 0xc3, 0xa9}));
}

TEST(Lib0, AnyRoundTripKeepsUndefinedNullAndFloatWidths) {
  Any obj;
  obj.kind = Any::Kind::Object;
  obj.object = {{"u", Any::undefined()}, {"n", Any::null()}, {"f32", Any::from_number(0.5)},
                {"f64", Any::from_number(0.1)}, {"s", Any::from_string("😀")}};
  Any big;
  big.kind = Any::Kind::BigInt;
  big.bigint = -1234567890123456789;
  Any bytes;
  bytes.kind = Any::Kind::Bytes;
  bytes.bytes = {0, 255};
  Any arr;
  arr.kind = Any::Kind::Array;
  arr.array = {obj, big, bytes, Any::from_number(-7)};
  Encoder e;
  e.write_any(arr);
  Decoder d(e.bytes());
  // The value decoded back must equal the original, including the undefined and null entries, the
  // float widths, the big integer and the bytes.
  auto back = d.read_any();
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == arr);
  EXPECT_TRUE(d.at_end());
}

TEST(Lib0, ObjectKeysTakeJavaScriptOrder) {
  // {b:1, 2:x, a:2, 1:y, b:3, __proto__:4} reads as {1:y, 2:x, b:3, a:2}
  Encoder e;
  e.write_u8(118);
  e.write_var_uint(6);
  const std::vector<std::pair<std::string, Any>> in = {
      {"b", Any::from_number(1)}, {"2", Any::from_string("x")}, {"a", Any::from_number(2)},
      {"1", Any::from_string("y")}, {"b", Any::from_number(3)}, {"__proto__", Any::from_number(4)}};
  for (auto& [k, v] : in) {
    e.write_var_string(k);
    e.write_any(v);
  }
  Decoder d(e.bytes());
  auto o = d.read_any();
  ASSERT_TRUE(o);
  std::vector<std::string> keys;
  for (auto& [k, v] : o->object) keys.push_back(k);
  // Integer-like keys come first in ascending order, then the other keys in first-seen order. The
  // repeated b keeps its first place but takes the last value, and __proto__ is dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "b", "a"}));
  EXPECT_EQ(o->object[2].second.number, 3);
}

TEST(Lib0, BadAnyInputIsAnError) {
  const std::vector<Bytes> cases = {
      {},                    // nothing
      {115},                 // unknown tag
      {119, 5, 'a'},         // string past the end
      {119, 2, 0xc3, 0x28},  // invalid UTF-8
      {119, 3, 0xed, 0xa0, 0x80},  // encoded surrogate
      {117, 0xff, 0xff, 0xff, 0x0f},  // array count beyond the data
      {124, 0, 0},           // short float
  };
  for (const auto& b : cases) {
    Decoder d(b);
    EXPECT_FALSE(d.read_any().has_value());
  }
  // 100000 arrays, each holding one nested array, with null at the bottom: decoding must refuse
  // this depth rather than recurse through it.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(117);
    deep.push_back(1);
  }
  deep.push_back(126);
  Decoder d(deep);
  EXPECT_FALSE(d.read_any().has_value());
}

TEST(Lib0, Utf16ConversionReplacesLoneSurrogates) {
  // "😀" becomes the surrogate pair D83D DE00.
  EXPECT_EQ(ycrdt::utf8_to_utf16("a😀"), (std::u16string{u'a', 0xd83d, 0xde00}));
  // Each lone surrogate becomes U+FFFD, so the cut pair around "x" reads as three characters.
  EXPECT_EQ(ycrdt::utf16_to_utf8(std::u16string{0xd83d, u'x', 0xde00}), "\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(ycrdt::utf16_to_utf8(u"世界😀"), "世界😀");
}

TEST(Lib0, Utf16VarStringMatchesTextEncoder) {
  // Writing UTF-16 directly must give the same bytes as converting to UTF-8 first, including a
  // lone high surrogate and a reversed pair.
  const std::vector<std::u16string> cases = {u"", u"abc", u"é世界😀", std::u16string{0xd83d}, std::u16string{u'a', 0xde00, 0xd83d}};
  for (const auto& s : cases) {
    Encoder direct, via_utf8;
    direct.write_var_string_utf16(s);
    via_utf8.write_var_string(ycrdt::utf16_to_utf8(s));
    EXPECT_EQ(direct.bytes(), via_utf8.bytes());
  }
}
