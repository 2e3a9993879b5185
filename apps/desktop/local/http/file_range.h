#pragma once
// Reading a cached attachment for one request: the single byte range a
// `range` header asks for (or the whole file), and the media type a file
// name's extension suggests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

// First and last byte served, both inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// An open range is served at most this far.
inline constexpr std::uint64_t kOpenRangeBytes = 4'194'304;

// What a `range` header asks of a file of `size` bytes: one range inside the
// file, or none (unsatisfiable). Only "bytes=" with one range is served.
std::optional<ByteRange> choose_range(std::string_view header, std::uint64_t size);

struct RangeRead {
  std::optional<ByteRange> range;
  std::uint64_t size = 0;
  bool unsatisfiable = false;
  // A range's bytes, read here.
  std::string bytes;
  // The whole file, sent from the open file in pieces.
  std::optional<FileBody> file;
};

// Opens the cached copy and reads what the header asks (none: the whole
// file, as an open file). Blocks: runs on the blocking pool.
std::expected<RangeRead, std::error_code> read_file_range(const std::filesystem::path& path,
                                                           std::optional<std::string> header);

// The media type for a name's extension (common images, audio, video,
// documents, text); empty when the extension is not known.
std::string media_type_for_name(std::string_view name);

}  // namespace brantle::local
