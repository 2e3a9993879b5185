#pragma once
// The /api/desktop/meeting routes: the meeting status every route but the
// device list answers, start, pause, resume, stop, dismiss, the meeting
// settings and the lists of audio devices.

#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct AppState;

// The meeting status (keys in byte order). Never holds two of the prefs,
// meeting-watch and recording locks at once; under the recording lock it
// takes the clock's and the warnings' locks, and releases the recording
// lock last.
Json meeting_status(AppState& state);

void register_meeting_routes(Router& router);

}  // namespace brantle::local
