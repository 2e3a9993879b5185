#pragma once
// Queuing a meeting's transcription. The queue and its worker are not built
// yet: until they are, every request is refused with 501.

#include <expected>
#include <string>

#include "apps/desktop/local/api_error.h"

namespace brantle::local {

struct AppState;

// Queues the meeting `id` for transcription; refused for now with 501
// "Not implemented yet", which a finished recording reports like any refusal.
std::expected<void, ApiError> start_transcription(AppState& state, const std::string& id);

}  // namespace brantle::local
