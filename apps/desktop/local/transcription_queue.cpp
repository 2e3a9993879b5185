/*
 * Refuses every request to queue a meeting's transcription with a 501 error, whatever the meeting.
 */
#include "apps/desktop/local/transcription_queue.h"

namespace brantle::local {

std::expected<void, ApiError> start_transcription(AppState&, const std::string&) {
  return std::unexpected(ApiError::make(501, "Not implemented yet"));
}

}  // namespace brantle::local
