/*
 * Turns a `range` header into one inclusive byte range clamped to the file's size, then opens a
 * regular file and either hands back the whole file as an open descriptor to be sent in pieces, or
 * reads just that range into memory with pread. choose_range decides what is served;
 * read_file_range uses it only when a header was given. Media types come from a fixed extension
 * table, looked up after lowercasing.
 */
#include "apps/desktop/local/http/file_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

namespace brantle::local {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // A lone "+" leaves nothing and is refused; "++5" keeps a "+" and fails on it below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10, so the test never
    // overflows itself; "18446744073709551616" is refused at its last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The descriptor is closed when the last copy of the pointer goes away, so a FileBody may outlive
// this call.
std::shared_ptr<const int> own_fd(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

std::optional<ByteRange> choose_range(std::string_view header, std::uint64_t size) {
  std::string_view text = trim(header);
  // "bytes=" must be lowercase; only spaces and tabs around the whole header are trimmed.
  if (text.size() < 6 || !text.starts_with("bytes=")) return std::nullopt;
  // An empty file satisfies no range at all.
  if (size == 0) return std::nullopt;
  std::string_view rest = text.substr(6);
  // Several ranges are treated like an unsatisfiable one.
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start_text = trim(rest.substr(0, dash));
  std::string_view end_text = trim(rest.substr(dash + 1));
  std::optional<std::uint64_t> start, end;
  if (!start_text.empty() && !(start = parse_number(start_text))) return std::nullopt;
  if (!end_text.empty() && !(end = parse_number(end_text))) return std::nullopt;

  ByteRange r;
  if (start && !end) {
    // An open range "500-" is capped at kOpenRangeBytes: last becomes 500 + 4194303 = 4194803,
    // clamped below.
    r = {*start, saturating_add(*start, kOpenRangeBytes - 1)};
  } else if (start && end) {
    r = {*start, *end};
  } else if (end) {
    // "-0" asks for no bytes.
    if (*end == 0) return std::nullopt;
    // Suffix range: "-500" on 1000 bytes gives {500, 999}; "-2000" gives {0, 999}.
    r = {*end > size ? 0 : size - *end, size - 1};
  } else {
    // Only "-" with neither number.
    return std::nullopt;
  }
  // size is at least 1 here, so size - 1 cannot wrap; "0-5000" on 1000 bytes becomes {0, 999}.
  r.last = std::min(r.last, size - 1);
  // Catches a start at or past the end ("1000-" on 1000 bytes) and a reversed range ("9-3").
  if (r.first >= size || r.last < r.first) return std::nullopt;
  return r;
}

std::expected<RangeRead, std::error_code> read_file_range(const std::filesystem::path& path,
                                                           std::optional<std::string> header) {
  auto io_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error();
  // From here every early return closes the descriptor.
  auto file = own_fd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error();
  // Directories and devices are refused before any size is trusted.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  RangeRead out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (!header) {
    out.file = FileBody{std::move(file), 0, out.size};
    return out;
  }
  auto range = choose_range(*header, out.size);
  if (!range) {
    // size is still filled in alongside the flag.
    out.unsatisfiable = true;
    return out;
  }
  out.range = range;
  // Inclusive bounds: {500, 999} is 500 bytes.
  std::uint64_t length = range->last - range->first + 1;
  out.bytes.resize(static_cast<std::size_t>(length));
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.bytes.data() + done, static_cast<std::size_t>(length - done),
                        static_cast<off_t>(range->first + done));
    if (n < 0) {
      // An interrupted read is retried from the same offset.
      if (errno == EINTR) continue;
      return io_error();
    }
    // The file shrank under us: what was promised cannot be sent.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // pread may return fewer bytes than asked; the loop continues from the new offset.
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::string media_type_for_name(std::string_view name) {
  auto dot = name.rfind('.');
  // No dot means no type; "archive.tar.gz" looks up "gz" only.
  if (dot == std::string_view::npos) return {};
  std::string ext;
  // ASCII lowercasing, so "PHOTO.JPG" matches "jpg".
  for (char c : name.substr(dot + 1)) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"avif", "image/avif"},
      {"svg", "image/svg+xml"},     {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
      {"heic", "image/heic"},       {"tif", "image/tiff"},        {"tiff", "image/tiff"},
      {"mp3", "audio/mpeg"},        {"m4a", "audio/mp4"},         {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},         {"opus", "audio/ogg"},        {"wav", "audio/wav"},
      {"weba", "audio/webm"},       {"flac", "audio/flac"},       {"aac", "audio/aac"},
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},         {"webm", "video/webm"},
      {"ogv", "video/ogg"},         {"mov", "video/quicktime"},   {"pdf", "application/pdf"},
      {"txt", "text/plain"},        {"md", "text/markdown"},      {"csv", "text/csv"},
      {"json", "application/json"}, {"html", "text/html"},        {"htm", "text/html"},
      {"zip", "application/zip"},   {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"rtf", "application/rtf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

}  // namespace brantle::local
