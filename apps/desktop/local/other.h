#pragma once
// The "other" area of the local API: the user's favorite pages (kept in
// desktop.json, each one pinned for offline use when added) and the trash
// summary. The fixed account answers live in fixed_answers.h.

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;
class Router;

// GET /api/favorites: {"page_ids": [...]} in stored order.
HttpResponse list_favorites(HttpRequest& req, AppState& state);
// PUT /api/favorites/{id}: appends the id when missing, saves desktop.json
// (also when unchanged), then pins the page (a failed pin is ignored); 204.
HttpResponse favorite_add(HttpRequest& req, AppState& state);
// DELETE /api/favorites/{id}: removes the id and saves; the pin stays; 204.
HttpResponse favorite_remove(HttpRequest& req, AppState& state);
// GET /api/trash/summary: page and root counts of the trash.
HttpResponse trash_summary(HttpRequest& req, AppState& state);

void register_other_routes(Router& routes);

}  // namespace brantle::local
