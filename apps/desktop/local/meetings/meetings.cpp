/*
 * Maps meetings to disk. Ids are validated before they become paths, new folders are named
 * uniquely from the UTC start second, and Meta is written to and strictly read from meeting.json.
 * The recorder calls create_meeting_folder and write_meeting_meta at start, and read_meeting_meta
 * and write_meeting_meta at finish. Reading uses POSIX open and read; writing goes through
 * write_file_atomic.
 */
#include "apps/desktop/local/meetings/meetings.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "brantle-core/common/atomic_file.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

namespace fs = std::filesystem;

bool is_valid_meeting_id(std::string_view id) {
  // A base id is 15 bytes, so the 40-byte limit leaves room for "-N" suffixes.
  if (id.empty() || id.size() > 40) return false;
  // Read as unsigned char, so bytes of 0x80 and above fall outside every accepted range.
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, ApiError> find_meeting(const fs::path& data_dir, std::string_view id) {
  // An invalid id answers the same 404 as a missing meeting.
  if (!is_valid_meeting_id(id)) return std::unexpected(ApiError::make(404, "Not found"));
  fs::path folder = data_dir / kMeetingsFolder / std::string(id);
  std::error_code ec;
  // A folder without meeting.json, or a check that itself fails (ec set), counts as not found.
  if (!fs::is_regular_file(folder / kMeetingFile, ec)) return std::unexpected(ApiError::make(404, "Not found"));
  return folder;
}

std::string meeting_base_id(UtcTime started) {
  // Whole seconds only, so two starts in the same second share a base id and differ by suffix.
  std::time_t secs = static_cast<std::time_t>(started.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // strftime returns 0 when the text does not fit. Fifteen characters fit easily in 32 bytes for
  // four-digit years.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

std::expected<NewMeetingFolder, std::string> create_meeting_folder(const fs::path& data_dir, UtcTime started) {
  fs::path meetings = data_dir / kMeetingsFolder;
  std::error_code ec;
  fs::create_directories(meetings, ec);
  if (ec) return std::unexpected(ec.message());
  std::string base = meeting_base_id(started);
  std::string candidate = base;
  // The candidates are tried in order: base, base-2, base-3 and so on, until one is created or a
  // real error occurs.
  for (unsigned n = 2;; ++n) {
    fs::path folder = meetings / candidate;
    // symlink_status: a dangling link also makes the name taken.
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      // create_directory (not create_directories) fails when another start
      // took the name in the meantime, so two recordings never share it.
      if (fs::create_directory(folder, ec)) return NewMeetingFolder{candidate, folder};
      // A name taken meanwhile moves on to the next suffix; any other failure ends the search with
      // its message.
      if (ec && ec != std::errc::file_exists) return std::unexpected(ec.message());
    }
    candidate = fmt::format("{}-{}", base, n);
  }
}

std::string meeting_meta_text(const Meta& meta) {
  // OrderedJson keeps insertion order, which fixes the key order of meeting.json.
  OrderedJson j = OrderedJson::object();
  j["id"] = meta.id;
  j["app"] = meta.app ? OrderedJson(*meta.app) : OrderedJson(nullptr);
  j["started_at"] = format_rfc3339(meta.started_at);
  j["ended_at"] = meta.ended_at ? OrderedJson(format_rfc3339(*meta.ended_at)) : OrderedJson(nullptr);
  return json_dump_pretty(j);
}

namespace {

std::expected<std::string, std::string> read_whole(const fs::path& file) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    // A read of 0 bytes is end of file.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<UtcTime, std::string> time_field(const OrderedJson& v, const char* key) {
  if (!v.is_string()) return std::unexpected(fmt::format("{} is not a text", key));
  // get_ref reads the stored string without copying it.
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(fmt::format("{} is not an RFC 3339 time", key));
  return *t;
}

}  // namespace

std::expected<Meta, std::string> read_meeting_meta(const fs::path& folder) {
  auto text = read_whole(folder / kMeetingFile);
  if (!text) return std::unexpected(text.error());
  // The strict parser is where a key given twice becomes an error.
  auto parsed = parse_ordered_json_strict(*text);
  if (!parsed) return std::unexpected(parsed.error().message);
  const OrderedJson& j = *parsed;
  if (!j.is_object()) return std::unexpected(std::string("meeting.json is not an object"));
  Meta meta;
  auto id = j.find("id");
  if (id == j.end()) return std::unexpected(std::string("id is missing"));
  if (!id->is_string()) return std::unexpected(std::string("id is not a text"));
  meta.id = id->get<std::string>();
  // A null app is treated like an absent one.
  if (auto app = j.find("app"); app != j.end() && !app->is_null()) {
    if (!app->is_string()) return std::unexpected(std::string("app is not a text"));
    meta.app = app->get<std::string>();
  }
  auto started = j.find("started_at");
  if (started == j.end()) return std::unexpected(std::string("started_at is missing"));
  auto s = time_field(*started, "started_at");
  if (!s) return std::unexpected(s.error());
  meta.started_at = *s;
  // ended_at is null while the meeting is still being recorded.
  if (auto ended = j.find("ended_at"); ended != j.end() && !ended->is_null()) {
    auto e = time_field(*ended, "ended_at");
    if (!e) return std::unexpected(e.error());
    meta.ended_at = *e;
  }
  return meta;
}

// The permissions are 0644: owner read and write, group and others read.
void write_meeting_meta(const fs::path& folder, const Meta& meta) {
  // The house writer for whole files: a reader never sees half a record.
  (void)write_file_atomic(folder / kMeetingFile, meeting_meta_text(meta),
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
}

}  // namespace brantle::local
