#pragma once
// The meeting library: the recorded meetings listed newest first with their
// length, size and transcription status, deleted, shown in the file
// manager, and their transcripts read. Everything comes from the meeting
// folders; nothing about meetings is in the workspace database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct AppState;

// A track's length in whole milliseconds from its size alone: 16 kHz mono
// 16-bit after a 44-byte header; 0 for a missing or shorter file.
std::uint64_t track_duration(const std::filesystem::path& track);

// One read of a folder listing: the next name, none at its end, or the
// system's error number for an entry that could not be read.
using ListingRead = std::function<std::expected<std::optional<std::string>, int>()>;
// The names a listing gives, in its order. An entry that cannot be read is
// skipped and the listing goes on; only a run of reads that all fail (a
// folder that stopped answering) ends it early.
std::vector<std::string> listed_names(const ListingRead& next);

// Every meeting but the one being recorded, newest first (equal start times
// in the folder listing's order); folders without a readable meeting.json
// or with a malformed stored id are left out. Never fails.
Json list_meetings(AppState& state);

// GET /api/desktop/meetings, DELETE /api/desktop/meetings/{id},
// POST .../reveal and GET .../transcript.
void register_meeting_library_routes(Router& router);

}  // namespace brantle::local
