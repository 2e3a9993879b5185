#pragma once
// lib0 binary encoding: the primitives of the Yjs wire format.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/any.h"
#include "ycrdt/error.h"

namespace ycrdt {

// Largest integer a JavaScript number holds exactly; lib0 refuses bigger var-ints.
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
// Nesting limit of decoded Any values; lib0 itself is bounded by the JS stack.
inline constexpr int kMaxAnyDepth = 1000;

// Appends lib0-encoded values to a byte buffer.
class Encoder {
 public:
  void write_u8(uint8_t v) { buf_.push_back(v); }
  void write_var_uint(uint64_t v);
  // Signed var-int with lib0's sign bit; `negative` carries -0.
  void write_var_int(double v);
  void write_var_string(std::string_view utf8);
  // A JavaScript (UTF-16) string as a lib0 var-string; lone surrogates become
  // U+FFFD as TextEncoder writes them.
  void write_var_string_utf16(std::u16string_view s);
  void write_var_bytes(std::span<const uint8_t> bytes);
  void write_raw(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void write_float32(float v);
  void write_float64(double v);
  void write_bigint64(int64_t v);
  void write_any(const Any& v);

  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Reads lib0-encoded values; every read checks bounds and returns an error value.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  std::expected<uint8_t, Error> read_u8();
  std::expected<uint64_t, Error> read_var_uint();
  std::expected<double, Error> read_var_int();
  // UTF-8 on the wire; invalid UTF-8 is refused as lib0's fatal TextDecoder does.
  std::expected<std::string, Error> read_var_string();
  std::expected<std::span<const uint8_t>, Error> read_var_bytes();
  std::expected<float, Error> read_float32();
  std::expected<double, Error> read_float64();
  std::expected<int64_t, Error> read_bigint64();
  std::expected<Any, Error> read_any(int depth = 0);

  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= data_.size(); }

 private:
  std::expected<std::span<const uint8_t>, Error> take(size_t n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// UTF-8 <-> UTF-16 as JavaScript sees strings. Lone surrogates become U+FFFD
// when written as UTF-8, as TextEncoder does.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
bool is_valid_utf8(std::string_view s);

}  // namespace ycrdt
