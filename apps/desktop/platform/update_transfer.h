#pragma once
// HTTPS transfers of the update service (libcurl): the manifest into
// memory, a package into a file. Only https, also after redirects; the
// server is verified against the system store, or the test tool's CA file.

#include <cstdint>
#include <expected>
#include <string>

namespace brantle::platform {

// The body of a 2xx answer, at most `limit` bytes.
std::expected<std::string, std::string> fetch_text(const std::string& url, std::uint64_t limit);

// Writes the body of a 2xx answer to `fd` (asking for
// application/octet-stream), at most `cap` bytes. A status outside 2xx
// fails with "Download request failed with status: {code} {reason}".
std::expected<void, std::string> fetch_to_file(const std::string& url, int fd, std::uint64_t cap);

}  // namespace brantle::platform
