#pragma once
// The lib0 `Any` value: what Yjs stores in maps, arrays and attributes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ycrdt {

// A JavaScript-like value. Numbers are doubles as in JavaScript; the wire tag
// (integer, float32 or float64) is chosen from the value exactly as lib0 does,
// so a decoded value re-encodes to the bytes Yjs would write.
struct Any {
  enum class Kind : uint8_t { Undefined, Null, Number, BigInt, Bool, String, Object, Array, Bytes };

  Kind kind = Kind::Undefined;
  bool boolean = false;
  double number = 0;
  int64_t bigint = 0;
  std::string string;                               // UTF-8
  std::vector<uint8_t> bytes;
  std::vector<Any> array;
  std::vector<std::pair<std::string, Any>> object;  // JavaScript property order

  static Any undefined() { return Any{}; }
  static Any null() { Any a; a.kind = Kind::Null; return a; }
  static Any from_number(double v) { Any a; a.kind = Kind::Number; a.number = v; return a; }
  static Any from_bool(bool v) { Any a; a.kind = Kind::Bool; a.boolean = v; return a; }
  static Any from_string(std::string v) { Any a; a.kind = Kind::String; a.string = std::move(v); return a; }

  // JavaScript truthiness (used for sub-document options).
  bool truthy() const;
  // Structural equality; numbers compare bit-for-bit aware of -0 and NaN.
  friend bool operator==(const Any& a, const Any& b);
};

}  // namespace ycrdt
