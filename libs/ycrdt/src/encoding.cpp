/*
 * Implements the lib0 wire primitives behind Encoder and Decoder, along with Any's truthiness and
 * equality and the UTF-8/UTF-16 conversions. Encoder appends to its own byte vector and never
 * fails. Decoder moves a position through a borrowed span and reports every short or malformed
 * read as an Error; after a failed read the position stays wherever that read stopped. write_any
 * and read_any dispatch on one-byte tags from 127 down to 116 and recurse for objects and arrays,
 * and decoded objects are put in JavaScript property order. Strings travel as UTF-8, and the
 * UTF-16 helpers convert to and from the code units JavaScript uses, turning lone surrogates into
 * U+FFFD.
 */
#include "ycrdt/encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace ycrdt {

namespace {

Error eof() { return Error{"unexpected end of data"}; }

// JavaScript array-index keys ("0".."4294967294", canonical form) come first in
// property order, ascending; everything else keeps insertion order.
bool array_index_key(const std::string& k, uint64_t& out) {
  // An empty key is no index, and a key of more than ten digits cannot be below 4294967295. Both
  // are refused before parsing, which also keeps v from overflowing.
  if (k.empty() || k.size() > 10) return false;
  // A leading zero is not canonical: "01" stays an ordinary key, while "0" alone is an index.
  if (k.size() > 1 && k[0] == '0') return false;
  uint64_t v = 0;
  for (char c : k) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  // 4294967295 is excluded: "4294967294" passes as an index, while "4294967295" stays an ordinary
  // key.
  if (v >= 4294967295ull) return false;
  out = v;
  return true;
}

}  // namespace

bool Any::truthy() const {
  switch (kind) {
    case Kind::Undefined:
    case Kind::Null: return false;
    // Zero of either sign and NaN are falsy; every other number is truthy.
    case Kind::Number: return !(number == 0 || std::isnan(number));
    case Kind::BigInt: return bigint != 0;
    case Kind::Bool: return boolean;
    case Kind::String: return !string.empty();
    // Objects, arrays and bytes are truthy even when empty.
    default: return true;
  }
}

bool operator==(const Any& a, const Any& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Any::Kind::Undefined:
    case Any::Kind::Null: return true;
    // Compares bits rather than using double ==. So 0 and -0 differ, and a NaN equals a NaN only
    // when their bits match.
    case Any::Kind::Number: return std::bit_cast<uint64_t>(a.number) == std::bit_cast<uint64_t>(b.number);
    case Any::Kind::BigInt: return a.bigint == b.bigint;
    case Any::Kind::Bool: return a.boolean == b.boolean;
    case Any::Kind::String: return a.string == b.string;
    case Any::Kind::Bytes: return a.bytes == b.bytes;
    case Any::Kind::Array: return a.array == b.array;
    // Objects compare entry by entry in order, so the same entries in another order are unequal.
    case Any::Kind::Object: return a.object == b.object;
  }
  // Reached only for a kind value outside the enum.
  return false;
}

// ------------------------------------------------------------------ Encoder

void Encoder::write_var_uint(uint64_t v) {
  // Seven bits per byte, low bits first, with the high bit set on every byte but the last; 300 is
  // written as 0xAC 0x02.
  if (v < 0x80) {
    buf_.push_back(uint8_t(v));
    return;
  }
  while (v > 0x7f) {
    buf_.push_back(uint8_t(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(uint8_t(v));
}

void Encoder::write_var_int(double v) {
  // signbit is used rather than v < 0, so -0 keeps its sign flag. The first byte holds the
  // continuation bit, the sign bit and six value bits; each later byte holds seven value bits. For
  // -100 the first byte is 0x80|0x40|36 = 0xE4, then 100>>6 = 1 is written as 0x01.
  bool negative = std::signbit(v);
  uint64_t n = uint64_t(negative ? -v : v);
  buf_.push_back(uint8_t((n > 63 ? 0x80 : 0) | (negative ? 0x40 : 0) | (n & 63)));
  n >>= 6;
  while (n > 0) {
    buf_.push_back(uint8_t((n > 127 ? 0x80 : 0) | (n & 127)));
    n >>= 7;
  }
}

void Encoder::write_var_string(std::string_view s) {
  write_var_uint(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void Encoder::write_var_string_utf16(std::u16string_view s) {
  // First the UTF-8 length, then the bytes straight into the buffer.
  size_t len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c < 0x80) len += 1;
    else if (c < 0x800) len += 2;
    else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) len += 4, ++i;
    else len += 3;
  }
  write_var_uint(len);
  size_t at = buf_.size();
  // The bytes are written through a raw pointer into space reserved after the prefix, with no
  // per-byte push_back.
  buf_.resize(at + len);
  uint8_t* out = buf_.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp < 0x80) { *out++ = uint8_t(cp); continue; }
    // A high surrogate followed by a low one becomes one code point: D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      *out++ = uint8_t(0xC0 | (cp >> 6));
      *out++ = uint8_t(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = uint8_t(0xE0 | (cp >> 12));
      *out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
      *out++ = uint8_t(0x80 | (cp & 0x3F));
    } else {
      *out++ = uint8_t(0xF0 | (cp >> 18));
      *out++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
      *out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
      *out++ = uint8_t(0x80 | (cp & 0x3F));
    }
  }
}

void Encoder::write_var_bytes(std::span<const uint8_t> b) {
  write_var_uint(b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

void Encoder::write_float32(float v) {
  uint32_t u = std::bit_cast<uint32_t>(v);
  // Big-endian, most significant byte first. The raw bits keep -0 and NaN payloads as they are.
  for (int i = 3; i >= 0; --i) buf_.push_back(uint8_t(u >> (i * 8)));
}

void Encoder::write_float64(double v) {
  uint64_t u = std::bit_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(uint8_t(u >> (i * 8)));
}

void Encoder::write_bigint64(int64_t v) {
  // The two's complement bits of the signed value, big-endian.
  uint64_t u = uint64_t(v);
  for (int i = 7; i >= 0; --i) buf_.push_back(uint8_t(u >> (i * 8)));
}

void Encoder::write_any(const Any& v) {
  switch (v.kind) {
    case Any::Kind::Undefined: write_u8(127); break;
    case Any::Kind::Null: write_u8(126); break;
    case Any::Kind::Number: {
      double d = v.number;
      // Same choice of tag as lib0's writeAny.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
        write_u8(125);
        write_var_int(d);
      } else if (std::isnan(d) ? false : double(float(d)) == d) {
        write_u8(124);
        write_float32(float(d));
      } else {
        write_u8(123);
        write_float64(d);
      }
      break;
    }
    case Any::Kind::BigInt: write_u8(122); write_bigint64(v.bigint); break;
    // Tag 120 is true and 121 is false; the value is carried by the tag alone.
    case Any::Kind::Bool: write_u8(v.boolean ? 120 : 121); break;
    case Any::Kind::String: write_u8(119); write_var_string(v.string); break;
    case Any::Kind::Object:
      write_u8(118);
      // Entries go out in the object's stored order, each key as a plain UTF-8 var-string.
      write_var_uint(v.object.size());
      for (const auto& [k, val] : v.object) {
        write_var_string(k);
        write_any(val);
      }
      break;
    case Any::Kind::Array:
      write_u8(117);
      write_var_uint(v.array.size());
      for (const auto& e : v.array) write_any(e);
      break;
    case Any::Kind::Bytes: write_u8(116); write_var_bytes(v.bytes); break;
  }
}

// ------------------------------------------------------------------ Decoder

std::expected<std::span<const uint8_t>, Error> Decoder::take(size_t n) {
  // Fails without moving the position. The span returned points into the input, so it stays usable
  // only while that data lives.
  if (n > remaining()) return std::unexpected(eof());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::expected<uint8_t, Error> Decoder::read_u8() {
  if (at_end()) return std::unexpected(eof());
  return data_[pos_++];
}

std::expected<uint64_t, Error> Decoder::read_var_uint() {
  uint64_t num = 0;
  int shift = 0;
  while (pos_ < data_.size()) {
    uint8_t r = data_[pos_++];
    // Caps values at 53 bits. Once a byte reaches past bit 53, any value bit landing at 53 or
    // above is refused; at shift 49 only the byte's low four bits may be set.
    if (shift + 7 > 53 && (uint64_t(r & 0x7f) >> (53 - shift)) != 0)
      return std::unexpected(Error{"integer out of range"});
    num |= uint64_t(r & 0x7f) << shift;
    if (r < 0x80) return num;
    shift += 7;
    // A continuation after the eighth byte (shift 49) is refused.
    if (shift > 52) return std::unexpected(Error{"integer out of range"});
  }
  // The data ended while the continuation bit was still set.
  return std::unexpected(eof());
}

std::expected<double, Error> Decoder::read_var_int() {
  if (at_end()) return std::unexpected(eof());
  uint8_t r = data_[pos_++];
  // In the first byte, bit 7 continues, bit 6 is the sign and the low six bits are the lowest
  // value bits. Each later byte adds seven bits, starting at bit 6.
  uint64_t num = r & 63;
  bool negative = (r & 0x40) != 0;
  int shift = 6;
  bool more = (r & 0x80) != 0;
  while (more) {
    if (at_end()) return std::unexpected(eof());
    r = data_[pos_++];
    if (shift + 7 > 53 && (uint64_t(r & 0x7f) >> (53 - shift)) != 0)
      return std::unexpected(Error{"integer out of range"});
    num |= uint64_t(r & 0x7f) << shift;
    more = (r & 0x80) != 0;
    shift += 7;
    // Shift runs 6, 13, …, 48, 55, so a continuation after the byte at shift 48 is refused.
    if (more && shift > 52) return std::unexpected(Error{"integer out of range"});
  }
  double d = double(num);
  // A sign bit with zero magnitude gives back -0.0.
  return negative ? -d : d;
}

std::expected<std::string, Error> Decoder::read_var_string() {
  auto len = read_var_uint();
  if (!len) return std::unexpected(len.error());
  auto bytes = take(*len);
  if (!bytes) return std::unexpected(bytes.error());
  std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Checked here, so every string decoded from the wire is valid UTF-8.
  if (!is_valid_utf8(s)) return std::unexpected(Error{"invalid UTF-8 in string"});
  return s;
}

std::expected<std::span<const uint8_t>, Error> Decoder::read_var_bytes() {
  auto len = read_var_uint();
  if (!len) return std::unexpected(len.error());
  // The bytes are a view into the decoder's input, not a copy.
  return take(*len);
}

std::expected<float, Error> Decoder::read_float32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  uint32_t u = 0;
  for (uint8_t c : *b) u = (u << 8) | c;
  return std::bit_cast<float>(u);
}

std::expected<double, Error> Decoder::read_float64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  uint64_t u = 0;
  for (uint8_t c : *b) u = (u << 8) | c;
  return std::bit_cast<double>(u);
}

std::expected<int64_t, Error> Decoder::read_bigint64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  uint64_t u = 0;
  for (uint8_t c : *b) u = (u << 8) | c;
  return int64_t(u);
}

std::expected<Any, Error> Decoder::read_any(int depth) {
  // depth counts nested objects and arrays. The limit turns deeply nested input into an error
  // before recursion goes too deep.
  if (depth > kMaxAnyDepth) return std::unexpected(Error{"value nested too deeply"});
  auto tag = read_u8();
  if (!tag) return std::unexpected(tag.error());
  Any a;
  switch (*tag) {
    case 127: return a;
    case 126: a.kind = Any::Kind::Null; return a;
    case 125: {
      auto v = read_var_int();
      if (!v) return std::unexpected(v.error());
      a.kind = Any::Kind::Number;
      a.number = *v;
      return a;
    }
    case 124: {
      auto v = read_float32();
      if (!v) return std::unexpected(v.error());
      a.kind = Any::Kind::Number;
      a.number = double(*v);
      return a;
    }
    case 123: {
      auto v = read_float64();
      if (!v) return std::unexpected(v.error());
      a.kind = Any::Kind::Number;
      a.number = *v;
      return a;
    }
    case 122: {
      auto v = read_bigint64();
      if (!v) return std::unexpected(v.error());
      a.kind = Any::Kind::BigInt;
      a.bigint = *v;
      return a;
    }
    case 121: a.kind = Any::Kind::Bool; a.boolean = false; return a;
    case 120: a.kind = Any::Kind::Bool; a.boolean = true; return a;
    case 119: {
      auto s = read_var_string();
      if (!s) return std::unexpected(s.error());
      a.kind = Any::Kind::String;
      a.string = std::move(*s);
      return a;
    }
    case 118: {
      auto len = read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each entry takes at least two bytes: no allocation beyond the input.
      if (*len > remaining() / 2) return std::unexpected(eof());
      a.kind = Any::Kind::Object;
      std::vector<std::pair<uint64_t, size_t>> indexed;  // (index key, position in entries)
      std::vector<std::pair<std::string, Any>> entries;
      // Maps each key to its slot in entries, so a repeated key is found without a scan.
      std::unordered_map<std::string, size_t> position;
      for (uint64_t i = 0; i < *len; ++i) {
        auto k = read_var_string();
        if (!k) return std::unexpected(k.error());
        auto v = read_any(depth + 1);
        if (!v) return std::unexpected(v.error());
        // Assigning `__proto__` on a plain object never makes an own property.
        if (*k == "__proto__") continue;
        // A repeated key keeps its first place and takes the last value.
        auto [pos, fresh] = position.try_emplace(*k, entries.size());
        if (fresh) entries.emplace_back(std::move(*k), std::move(*v));
        else entries[pos->second].second = std::move(*v);
      }
      // Array-index keys are then moved to the front in ascending numeric order, and the rest keep
      // their first-seen order: keys b, 10, a, 2 come out as 2, 10, b, a.
      for (size_t i = 0; i < entries.size(); ++i) {
        uint64_t idx;
        if (array_index_key(entries[i].first, idx)) indexed.emplace_back(idx, i);
      }
      if (indexed.empty()) {
        a.object = std::move(entries);
      } else {
        std::sort(indexed.begin(), indexed.end());
        std::vector<bool> used(entries.size(), false);
        for (auto& [idx, i] : indexed) { a.object.push_back(std::move(entries[i])); used[i] = true; }
        for (size_t i = 0; i < entries.size(); ++i)
          if (!used[i]) a.object.push_back(std::move(entries[i]));
      }
      return a;
    }
    case 117: {
      auto len = read_var_uint();
      if (!len) return std::unexpected(len.error());
      // Each element needs at least its tag byte, so a count above the remaining bytes is refused
      // before reserve allocates.
      if (*len > remaining()) return std::unexpected(eof());
      a.kind = Any::Kind::Array;
      a.array.reserve(*len);
      for (uint64_t i = 0; i < *len; ++i) {
        auto v = read_any(depth + 1);
        if (!v) return std::unexpected(v.error());
        a.array.push_back(std::move(*v));
      }
      return a;
    }
    case 116: {
      auto b = read_var_bytes();
      if (!b) return std::unexpected(b.error());
      a.kind = Any::Kind::Bytes;
      // Copied out of the input, so the Any does not borrow the decoder's data.
      a.bytes.assign(b->begin(), b->end());
      return a;
    }
    // Any other tag fails, and the tag byte has already been consumed.
    default: return std::unexpected(Error{"unknown value tag"});
  }
}

// ------------------------------------------------------------------ UTF

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    // Lead bytes 0x80–0xC1 are refused: these are continuation bytes and overlong two-byte leads.
    // Leads from 0xF5 up are also refused, as they would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (size_t j = 1; j < len; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    // Refuses overlong three-byte forms and encoded surrogates; ED A0 80 decodes to U+D800 and
    // fails.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // Refuses overlong four-byte forms and code points above U+10FFFF; F4 90 80 80 decodes to
    // 0x110000 and fails.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
  // Input is validated UTF-8; malformed bytes would become U+FFFD.
  // Never more UTF-16 units than UTF-8 bytes: written through a pointer
  // into a buffer of that size, then cut to length (long texts are mostly
  // ASCII, and push_back per unit was most of a large document's load).
  std::u16string out;
  out.resize(s.size());
  char16_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { *o++ = c; ++i; continue; }
    // The lead byte alone sets the length, and continuation bytes are not checked. A stray
    // continuation byte, or a sequence cut off by the end, becomes one U+FFFD per byte, which
    // never outgrows the buffer.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > n) { *o++ = 0xFFFD; ++i; continue; }
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
    i += len;
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // D83D DE00. Those are two units for four input bytes.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = char16_t(0xD800 + (cp >> 10));
      *o++ = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = char16_t(cp);
    }
  }
  // Shrinks the buffer to the units actually written.
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // Reserves one byte per unit, enough for ASCII text; longer encodings grow the string.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp < 0x80) { out.push_back(char(cp)); continue; }
    // Uses the same pairing and U+FFFD rule as write_var_string_utf16, so both give identical
    // bytes for the same text.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace ycrdt
