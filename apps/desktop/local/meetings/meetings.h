#pragma once
// Meeting folders: the id that names a meeting's folder under
// `<data_dir>/meetings`, how a route finds it, how a new recording chooses
// one, and the meeting record `meeting.json`.
//
// meeting.json is the Meta as pretty JSON: keys in field order (id, app,
// started_at, ended_at), two spaces per level, null for an absent optional
// field, times as RFC 3339 UTC text ending in "Z" (a fraction only when it is
// not zero), and no line feed after the closing brace.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/local/api_error.h"
#include "brantle-core/common/time_text.h"

namespace brantle::local {

inline constexpr std::string_view kMeetingsFolder = "meetings";
inline constexpr std::string_view kMeetingFile = "meeting.json";

// 1 to 40 bytes, each an ASCII letter, digit or "-". Anything else (dots,
// slashes, non-ASCII bytes) is invalid, so a valid id never leaves its folder.
bool is_valid_meeting_id(std::string_view id);

// `<data_dir>/meetings/<id>` when the id is valid and the folder holds
// meeting.json as a file; else 404 "Not found". Touches nothing on disk.
std::expected<std::filesystem::path, ApiError> find_meeting(const std::filesystem::path& data_dir,
                                                            std::string_view id);

// The base id of a recording started at `started`: UTC "%Y%m%d-%H%M%S".
std::string meeting_base_id(UtcTime started);

struct NewMeetingFolder {
  std::string id;
  std::filesystem::path folder;
};
// Creates the folder of a new recording (and any missing parent): the base id
// of `started`, else the base id with "-2", "-3", ... appended, the first
// name under which nothing (folder or file) exists. The error is the system's
// text of the failure.
std::expected<NewMeetingFolder, std::string> create_meeting_folder(const std::filesystem::path& data_dir,
                                                                   UtcTime started);

// The meeting record, fields in the order of meeting.json.
struct Meta {
  std::string id;
  std::optional<std::string> app;
  UtcTime started_at;
  std::optional<UtcTime> ended_at;
  friend bool operator==(const Meta&, const Meta&) = default;
};

// The bytes of meeting.json for `meta`.
std::string meeting_meta_text(const Meta& meta);
// Reads `<folder>/meeting.json`: one JSON object with `id` and `started_at`
// required, `app` and `ended_at` optional (null = absent), other keys
// ignored; a key given twice, a wrong type or a time that is not RFC 3339 is
// an error. The error is a readable text; nothing throws.
std::expected<Meta, std::string> read_meeting_meta(const std::filesystem::path& folder);
// Writes `<folder>/meeting.json` whole. A failure is dropped: the recording
// goes on without it.
void write_meeting_meta(const std::filesystem::path& folder, const Meta& meta);

}  // namespace brantle::local
