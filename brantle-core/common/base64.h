#pragma once
// Standard base64 (RFC 4648 alphabet) with padding, as the outbox carries Yjs
// updates inside JSON.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brantle {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: canonical padding only, no whitespace, no stray bits; none otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace brantle
