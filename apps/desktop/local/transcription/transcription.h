#pragma once
// The transcription settings routes: the overview of the settings and the
// speech models, the settings change, and download, cancel and delete of a
// model. The queue's own routes (meetings/{id}/transcribe...) live apart.

#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/json.h"

namespace brantle::local {

struct AppState;

// The JSON every route here answers with (keys in byte order). Reads one
// copy of Prefs; `downloads` and `download_errors` are each locked once per
// model, one after the other. Touches no file contents, only file sizes.
Json transcription_overview(AppState& state);

void register_transcription_routes(Router& router);

}  // namespace brantle::local
