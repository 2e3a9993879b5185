#pragma once
// The sync screen's state: the desktop status object (also the reply of the
// sync-now route) and the workspace's sync settings with their two routes.

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/settings.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

struct AppState;
class Router;

// "wifi_only", "wifi_and_cellular" or "manual".
Json network_name(SyncNetwork network);
// "unmetered", "cellular" or "offline".
Json connection_name(ConnectionKind kind);

// The desktop status object (16 keys). Reads the device token (blocking:
// call it from the blocking pool). Holds the sync status while it reads the
// queue and the issues, so the figures belong to one moment of the cycle.
ApiResult status_json(AppState& state);
// The four keys of the sync-settings reply.
ApiResult sync_settings_json(AppState& state);

// PATCH /api/desktop/sync-settings with a JSON value: applies the known keys
// of an object (an unknown network refuses the whole request), saves and
// wakes the sync loop, even when nothing changed.
HttpResponse update_sync_settings(HttpRequest& req, AppState& state);
// GET /api/desktop/sync-settings.
HttpResponse get_sync_settings(HttpRequest& req, AppState& state);

}  // namespace brantle::local
