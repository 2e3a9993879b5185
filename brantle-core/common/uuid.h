#pragma once
// UUIDs: parsing of the usual text forms, the canonical text, version 4 and 5.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantle {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid nil() { return {}; }
  // Random (version 4), from the operating system's secure random source.
  static Uuid new_v4();
  // Name-based (version 5, SHA-1) in the given namespace.
  static Uuid new_v5(const Uuid& ns, std::string_view name);
  // Accepts 32 hex digits, the hyphenated 36-character form, the hyphenated
  // form between braces, and "urn:uuid:" + hyphenated; hex in either case.
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  // 36-character lower-case hyphenated text.
  std::string to_string() const;
  // 32 lower-case hex digits, no hyphens.
  std::string to_hex() const;

  auto operator<=>(const Uuid&) const = default;
};

// The RFC 4122 namespace for URLs.
Uuid uuid_namespace_url();

}  // namespace brantle

template <>
struct std::hash<brantle::Uuid> {
  std::size_t operator()(const brantle::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (auto b : u.bytes) h = h * 131 + b;
    return h;
  }
};
