/*
 * Strict JSON parsing through a SAX builder that refuses duplicate keys, deep nesting and a
 * leading byte-order mark, plus a lenient parse, a type-aware equality, replacing dumps and UTF-8
 * repair. parse_strict drives nlohmann's sax_parse over StrictBuilder, which keeps a stack of open
 * containers and places each value into the top one. utf8_char_at decodes one sequence, and
 * valid_utf8 walks a string with it.
 */
#include "brantle-core/common/json.h"

#include <set>
#include <string>
#include <vector>

namespace brantle {
namespace {

// Deepest nesting of objects and arrays the strict parser accepts: no record
// or request body comes near it, and it bounds the parser's own memory.
constexpr std::size_t kMaxJsonDepth = 512;

// SAX handler that builds the value and refuses duplicate keys.
template <typename J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  J root;
  // The refusal text reported by parse_strict; when it stays empty, "invalid JSON" is reported
  // instead.
  std::string error;

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(v)); }
  bool binary(binary_t& v) override { return put(J::binary(v)); }

  bool start_object(std::size_t) override { return open(J::object()); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // A key already seen in this object fails the parse. Otherwise operator[] creates the member
    // now, and its address waits in pending for the value that follows.
    if (!f.keys.insert(k).second) {
      error = "duplicate key \"" + k + "\"";
      return false;
    }
    f.pending = &(*f.value)[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // One open object or array; an empty set allocates nothing, so a level
  // without keys costs no allocation of its own.
  struct Frame {
    J* value;
    J* pending = nullptr;  // the member slot of the last key read
    std::set<std::string> keys;
  };
  std::vector<Frame> stack_;
  bool has_root_ = false;

  bool put(J v) { return place(std::move(v)) != nullptr; }

  // Example: with 512 containers open, a 513th opening bracket is refused, so the deepest accepted
  // document nests 512 levels.
  bool open(J v) {
    if (stack_.size() >= kMaxJsonDepth) {
      error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    J* slot = place(std::move(v));
    if (!slot) return false;
    // The frame keeps a raw pointer into the tree. It stays usable because a container grows only
    // while its own frame is on top, after every child frame pointing into it has been popped.
    stack_.push_back(Frame{slot, nullptr, {}});
    return true;
  }

  J* place(J v) {
    if (stack_.empty()) {
      root = std::move(v);
      has_root_ = true;
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      *f.pending = std::move(v);
      return f.pending;
    }
    f.value->push_back(std::move(v));
    return &f.value->back();
  }
};

template <typename J>
CoreResult<J> parse_strict(std::string_view text) {
  // A UTF-8 byte-order mark is refused explicitly before the library sees the text.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(CoreError::invalid_data("byte-order mark at the start of the JSON text"));
  }
  StrictBuilder<J> builder;
  bool ok = false;
  try {
    // The last argument makes the library require the end of input after the value, so trailing
    // characters fail.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(CoreError::invalid_data(ex.what()));
  }
  if (!ok) return fail(CoreError::invalid_data(builder.error.empty() ? "invalid JSON" : builder.error));
  return std::move(builder.root);
}

}  // namespace

CoreResult<Json> parse_json_strict(std::string_view text) { return parse_strict<Json>(text); }
CoreResult<OrderedJson> parse_ordered_json_strict(std::string_view text) { return parse_strict<OrderedJson>(text); }

CoreResult<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& ex) {
    return fail(CoreError::invalid_data(ex.what()));
  }
}

bool json_same(const Json& a, const Json& b) {
  using T = Json::value_t;
  auto is_int = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  if (is_int(a.type()) && is_int(b.type())) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // nlohmann counts unsigned numbers as integers too, so signed-only is tested by excluding
    // unsigned. Example: a parsed 5 (unsigned) equals a signed 5, but unsigned
    // 18446744073709551615 never equals signed -1.
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned())
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: equal only when the signed one is non-negative.
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // Any other type mismatch, including an integer against a float such as 1 against 1.0, is
  // unequal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      // Equal sizes plus every key of a being found in b with an equal value make the objects
      // equal, since keys within an object are unique.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto jt = b.find(it.key());
        if (jt == b.end() || !json_same(*it, *jt)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_same(a[i], b[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

std::string json_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string json_dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string json_dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// The caller must keep i below s.size(). Example: "\xC3\xA9" gives length 2 and cp 0x03 << 6 |
// 0x29 = 0xE9. "\xC0\x80" decodes to 0, which is below 0x80 for two bytes, so this overlong form
// returns 0.
std::size_t utf8_char_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte fixes the length: 110xxxxx gives two, 1110xxxx three and 11110xxx four. A
  // continuation byte, or 0xF8 and above, as the lead gives 0.
  const std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (const std::size_t len = utf8_char_at(text, i, cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only the one bad byte is skipped, so a truncated "\xE2\x82" becomes two replacement
      // characters, one per byte.
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

}  // namespace brantle
