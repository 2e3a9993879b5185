#pragma once
// Three lists of the sync screen: the sync issues (with dismissal), the
// queue of local changes waiting to be pushed, and the pages kept offline
// (with pinning and unpinning).

#include <expected>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/uuid.h"

namespace brantle::local {

struct AppState;
class Router;

// GET /api/desktop/issues: the open issues, newest first.
HttpResponse list_issues(HttpRequest& req, AppState& state);
// DELETE /api/desktop/issues/{id}: hides the issue; 204 also for an unknown id.
HttpResponse dismiss_issue(HttpRequest& req, AppState& state);
// GET /api/desktop/queue: the first 200 queued changes and the count of all.
HttpResponse list_queue(HttpRequest& req, AppState& state);
// GET /api/desktop/offline: the offline rows (trashed pages left out) and
// whether the whole workspace is kept.
HttpResponse list_offline(HttpRequest& req, AppState& state);
// {"kept", "pinned", "server", "whole"} of one page id.
ApiResult offline_state_json(AppState& state, const Uuid& page_id);
// GET /api/desktop/offline/{id}: the page must exist (trashed or not).
HttpResponse get_offline(HttpRequest& req, AppState& state);
// PUT /api/desktop/offline/{id}: pins an existing page and wakes the sync loop.
HttpResponse keep_offline(HttpRequest& req, AppState& state);
// DELETE /api/desktop/offline/{id}: removes the id's offline row, whatever
// its reason; no page check, no wake-up.
HttpResponse unkeep_offline(HttpRequest& req, AppState& state);

void register_desktop_list_routes(Router& routes);

}  // namespace brantle::local
