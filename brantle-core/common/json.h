#pragma once
// JSON helpers shared by the store and the local server. nlohmann's defaults
// are too lenient for stored records (duplicate keys, a byte-order mark) and
// too loose in comparison (1 == 1.0), so every strict read goes through here.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"

namespace brantle {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value, optionally surrounded by whitespace. Refuses a
// byte-order mark, a key given twice in one object and trailing characters.
// Failures are the invalid-data kind with the reader's description.
CoreResult<Json> parse_json_strict(std::string_view text);
CoreResult<OrderedJson> parse_ordered_json_strict(std::string_view text);

// Lenient parse (nlohmann's own rules); invalid data on failure.
CoreResult<Json> parse_json(std::string_view text);

// Structural equality where an integer and a float are never equal, and
// integers compare by value whatever their signedness.
bool json_same(const Json& a, const Json& b);

// Compact text; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string json_dump(const Json& value);
std::string json_dump(const OrderedJson& value);
// Pretty text with two-space indentation.
std::string json_dump_pretty(const OrderedJson& value);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence (no overlong form, surrogate
// or value past U+10FFFF) at byte `i`, with its code point in `cp`; 0 where
// valid_utf8 puts U+FFFD instead.
std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp);

}  // namespace brantle
