#pragma once
// The background download of one speech model: streamed into the part file
// beside the model path, hashed as it arrives, and moved into place only
// when its length and SHA-256 digest match the catalog. Progress, cancel and
// the outcome travel through AppState.downloads, download_errors and one
// notification on failure.

#include <memory>
#include <string_view>

#include "apps/desktop/local/transcription/models.h"
#include "apps/desktop/local/transcription/transcription_state.h"

namespace brantle::local {

struct AppState;

// The title of the one notification a failed download shows.
inline constexpr std::string_view kDownloadFailedTitle = "The transcription model could not be downloaded";

// The whole download, blocking: on a thread of its own (run_long). Removes the
// id's entry from `downloads` when it ends, then records a failure's text in
// `download_errors`. Never throws.
void download_model(AppState& state, const ModelEntry& entry, DownloadProgress& progress);

// Runs download_model for an entry the caller has just put into
// `downloads`, as a task of the runtime whose transfer runs on a thread of
// its own.
void start_download_task(std::shared_ptr<AppState> state, ModelEntry entry,
                         std::shared_ptr<DownloadProgress> progress);

// The standard reason phrase of an HTTP status code; empty when it has none.
std::string_view reason_phrase(long code);

}  // namespace brantle::local
