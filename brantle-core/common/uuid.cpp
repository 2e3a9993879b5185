/*
 * Builds, parses and prints 16-byte UUIDs. Both generators fill the bytes first (random bytes, or
 * the start of a SHA-1 digest) and then overwrite the version nibble of byte 6 and the variant
 * bits of byte 8. Parsing chooses a form by the text's length and shape, drops the hyphens, and
 * reads the 32 remaining hex digits through one helper. Printing runs the other way through
 * to_hex.
 */
#include "brantle-core/common/uuid.h"

#include "brantle-core/common/hex.h"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

namespace brantle {
namespace {

// Two digits make each byte, high nibble first: "4f" gives 4 * 16 + 15 = 79. Any character that
// hex_digit_value scores negative rejects the whole text.
std::optional<Uuid> parse_plain_hex(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Uuid u;
  for (int i = 0; i < 16; ++i) {
    int hi = hex_digit_value(s[2 * i]), lo = hex_digit_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  // Hyphens are allowed only at the four places of the 8-4-4-4-12 grouping. Once they are dropped,
  // the other 32 characters must all be hex digits.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex.push_back(s[i]);
  }
  return parse_plain_hex(hex);
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The OS random source failing is not recoverable for id generation;
    // fall back to the standard device rather than hand out a fixed id.
    std::random_device rd;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rd());
  }
  // The top nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. For example, 0xFF
  // turns into 0x4F and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::new_v5(const Uuid& ns, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(ns.bytes.data()), ns.bytes.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  Uuid u;
  // SHA-1 gives 20 bytes; only the first 16 are kept.
  std::memcpy(u.bytes.data(), digest, 16);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() == 32) return parse_plain_hex(text);
  if (text.size() == 36) return parse_hyphenated(text);
  // The braces, or the case-sensitive "urn:uuid:" prefix, are stripped to reach the 36-character
  // form.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == urn.size() + 36 && text.substr(0, urn.size()) == urn) return parse_hyphenated(text.substr(urn.size()));
  return std::nullopt;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

std::string Uuid::to_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string hex = to_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Uuid uuid_namespace_url() {
  return *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

}  // namespace brantle
