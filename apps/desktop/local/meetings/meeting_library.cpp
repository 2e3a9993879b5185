/*
 * Builds the meeting library from the meeting folders under the data directory and serves it on
 * four routes. list_meetings reads each folder's meeting.json, sizes its two track files and asks
 * transcription_status for the transcript's state, skipping the meeting being recorded.
 * folder_names feeds listed_names, so one unreadable directory entry does not end the listing.
 * Deletion checks the recording and then, under the transcription queue's lock, the queue before
 * removing the folder, and afterwards drops the cached transcript summary.
 */
#include "apps/desktop/local/meetings/meeting_library.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/local/transcription/transcript.h"
#include "apps/desktop/local/transcription/transcription_queue.h"

namespace brantle::local {

namespace fs = std::filesystem;

namespace {

// Each meeting folder holds these two tracks: their sizes are added together, and the longer one
// gives the duration.
constexpr std::string_view kTrackFiles[] = {"others.wav", "me.wav"};
// 16000 samples of 2 bytes each per second.
constexpr std::uint64_t kTrackBytesPerSecond = 32000;

// The file's size; 0 when it cannot be read (a missing track counts 0).
std::uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // A read error counts as 0, so a missing track adds nothing to the size or the duration.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Json time_or_null(const std::optional<UtcTime>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); }

// Reads in a row that fail before the listing is given up.
constexpr int kFailedReadsInARow = 16;

// The folder's entry names but "." and ".."; empty when it cannot be opened.
std::vector<std::string> folder_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  auto next = [d]() -> std::expected<std::optional<std::string>, int> {
    for (;;) {
      // readdir returns null both at the end of the listing and on an error; only errno, cleared
      // before each call, tells the two apart.
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return std::unexpected(errno);
        return std::nullopt;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      return std::string(e->d_name);
    }
  };
  auto names = listed_names(next);
  ::closedir(d);
  return names;
}

}  // namespace

// `failed` counts failures in a row and is reset by each name read. A clean end stops the loop at
// once. Example: fail, name, then 16 failures gives one name.
std::vector<std::string> listed_names(const ListingRead& next) {
  std::vector<std::string> names;
  for (int failed = 0; failed < kFailedReadsInARow;) {
    auto name = next();
    if (!name) {
      ++failed;
      continue;
    }
    if (!*name) break;
    failed = 0;
    names.push_back(std::move(**name));
  }
  return names;
}

std::uint64_t track_duration(const fs::path& track) {
  const std::uint64_t size = size_or_zero(track);
  // A file no longer than the 44-byte header gives 0. A file of 320044 bytes gives 320000 × 1000 /
  // 32000 = 10000 ms, with any remainder truncated.
  if (size <= kWavHeaderSize) return 0;
  return (size - kWavHeaderSize) * 1000 / kTrackBytesPerSecond;
}

Json list_meetings(AppState& state) {
  // Only the id is copied out, so the recording's lock is not held while the folders are read.
  const auto recording = state.recording.with(
      [](const std::optional<Recording>& r) -> std::optional<std::string> { return r ? std::optional(r->id) : std::nullopt; });

  struct Listed {
    UtcTime started_at;
    Json summary;
  };
  std::vector<Listed> listed;
  const fs::path meetings = state.data_dir / kMeetingsFolder;
  for (const std::string& name : folder_names(meetings)) {
    const fs::path folder = meetings / name;
    auto meta = read_meeting_meta(folder);
    // `recording` is none when nothing is being recorded, and then it never equals an id.
    if (!meta || !is_valid_meeting_id(meta->id) || meta->id == recording) continue;
    std::uint64_t duration_ms = 0, size = 0;
    for (auto name : kTrackFiles) {
      duration_ms = std::max(duration_ms, track_duration(folder / name));
      size += size_or_zero(folder / name);
    }
    // duration_s truncates the milliseconds: 10999 ms becomes 10.
    Json summary = {{"app", meta->app ? Json(*meta->app) : Json(nullptr)},
                    {"duration_s", duration_ms / 1000},
                    {"ended_at", time_or_null(meta->ended_at)},
                    {"id", meta->id},
                    {"size_bytes", size},
                    {"started_at", format_rfc3339(meta->started_at)},
                    {"transcript", transcription_status(state, meta->id, folder)}};
    listed.push_back({meta->started_at, std::move(summary)});
  }
  // Newest first; stable_sort keeps equal start times in the order of the folder listing.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.started_at > b.started_at; });
  Json out = Json::array();
  for (auto& l : listed) out.push_back(std::move(l.summary));
  return out;
}

namespace {

HttpResponse get_meetings(HttpRequest&, AppState& state) { return api_response(list_meetings(state)); }

StatusResult remove_meeting(AppState& state, const std::string& id) {
  auto folder = find_meeting(state.data_dir, id);
  if (!folder) return std::unexpected(folder.error());
  const bool recorded =
      state.recording.with([&](const std::optional<Recording>& r) { return r && r->id == id; });
  if (recorded) return std::unexpected(ApiError::make(422, "Stop the recording before deleting it"));
  // The queue's lock stays held until the folder is gone: a transcription
  // cannot be queued for it in between (start_transcription looks again).
  auto removed = state.transcription.with([&](const TranscriptionQueue& q) -> StatusResult {
    const bool busy = (q.current && q.current->meeting_id == id) ||
                      std::find(q.queue.begin(), q.queue.end(), id) != q.queue.end();
    if (busy) return std::unexpected(ApiError::make(422, "Cancel the transcription before deleting the recording"));
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) return std::unexpected(ApiError::make(500, "Internal error: " + ec.message()));
    return std::uint16_t{204};
  });
  // The cache is keyed by the folder's path string. This runs after the queue's lock is released,
  // whatever the removal returned.
  state.transcript_summaries.with([&](TranscriptSummaries& c) { c.erase(folder->string()); });
  return removed;
}

HttpResponse delete_meeting(HttpRequest& req, AppState& state) {
  return status_reply(remove_meeting(state, std::string(req.param("id"))));
}

StatusResult reveal(AppState& state, const std::string& id) {
  auto folder = find_meeting(state.data_dir, id);
  if (!folder) return std::unexpected(folder.error());
  auto shell = state.shell.get();
  if (!shell) return std::unexpected(ApiError::make(404, "Not available"));
  // The file manager is pointed at the folder's me.wav. Without a shell, the request gets 404.
  auto shown = shell->reveal_in_folder((*folder / "me.wav").string());
  if (!shown) return std::unexpected(ApiError::make(500, shown.error()));
  return std::uint16_t{204};
}

HttpResponse reveal_meeting(HttpRequest& req, AppState& state) {
  return status_reply(reveal(state, std::string(req.param("id"))));
}

HttpResponse get_transcript(HttpRequest& req, AppState& state) {
  auto folder = find_meeting(state.data_dir, req.param("id"));
  if (!folder) return error_reply(folder.error());
  auto transcript = read_transcript(*folder);
  // A transcript that is missing or cannot be read gives 404, while an unknown meeting gets
  // find_meeting's error.
  if (!transcript) return error_reply(ApiError::make(404, "Not found"));
  return api_response(
      Json{{"text", transcript_text(transcript->segments)}, {"transcript", transcript_json(*transcript)}});
}

}  // namespace

void register_meeting_library_routes(Router& router) {
  router.add("/api/desktop/meetings", "GET", plain_handler<get_meetings>());
  router.add("/api/desktop/meetings/{id}", "DELETE", plain_handler<delete_meeting>());
  router.add("/api/desktop/meetings/{id}/reveal", "POST", plain_handler<reveal_meeting>());
  router.add("/api/desktop/meetings/{id}/transcript", "GET", plain_handler<get_transcript>());
}

}  // namespace brantle::local
