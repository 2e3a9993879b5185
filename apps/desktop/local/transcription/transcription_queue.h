#pragma once
// The transcription queue: meetings wait in AppState.transcription and run
// one at a time, each in a worker child of this same program (worker mode)
// followed by a thread of its own. A failed or cancelled run leaves
// transcription.json in the meeting folder and (unless cancelled) a
// notification; a successful one leaves the child's transcript.
//
// Locks: AppState.recording is released before AppState.transcription is
// taken; a job's child lock is taken inside AppState.transcription or alone.

#include <expected>
#include <filesystem>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct AppState;

// Queues the meeting `id`: 404 "Not found" for no such meeting, 422 while it
// is being recorded or when no speech model is installed. A meeting already
// queued or running is left as it is. Deletes an older transcription.json.
std::expected<void, ApiError> start_transcription(AppState& state, const std::string& id);

// Starts the next waiting job on a thread of its own when none runs.
void ensure_transcription_worker(AppState& state);

// Where the meeting's transcription stands (keys in byte order): "running"
// with `progress` 0..100, "queued", "done" with `languages`, `model` and
// `segments`, the outcome's "failed"/"cancelled" with `error`, or "none";
// the first that applies.
Json transcription_status(AppState& state, const std::string& id, const std::filesystem::path& folder);
// The same for a meeting found by id; 404 "Not found" when there is none.
std::expected<Json, ApiError> meeting_transcription_status(AppState& state, const std::string& id);

// Takes the meeting out of the queue, or ends its running child (the job
// then records "cancelled"); answers its status afterwards.
std::expected<Json, ApiError> cancel_transcription(AppState& state, const std::string& id);

// Job threads still alive in this process (a test waits for none before it
// drops the server they hold).
int transcription_threads_alive();

// POST /api/desktop/meetings/{id}/transcribe and .../transcribe/cancel.
void register_transcription_queue_routes(Router& router);

}  // namespace brantle::local
