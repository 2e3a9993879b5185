#pragma once
// API handlers whose answer never depends on the workspace beyond the local
// user: the interface calls them, the desktop app has nothing more to say.

#include "apps/desktop/local/http/http.h"

namespace brantle::local {

struct AppState;
class Router;

// GET /api/pages/{id}/buttons: [] for any id.
HttpResponse page_buttons(HttpRequest& req, AppState& state);
// GET /api/databases/{id}/sources: {"sources": []} for any id.
HttpResponse database_sources(HttpRequest& req, AppState& state);
// GET /api/auth/me: the local user object.
HttpResponse auth_me(HttpRequest& req, AppState& state);
// POST /api/auth/logout: 204.
HttpResponse auth_logout(HttpRequest& req, AppState& state);
// GET /api/auth/oidc/status: {"enabled": false}.
HttpResponse oidc_status(HttpRequest& req, AppState& state);
// GET /api/users: [local user].
HttpResponse list_users(HttpRequest& req, AppState& state);
// GET /api/teamspaces, /api/projects, /api/notifications, /api/templates: [].
HttpResponse empty_list(HttpRequest& req, AppState& state);
// POST /api/notifications/read-all: 204.
HttpResponse notifications_read_all(HttpRequest& req, AppState& state);

// The routes of every handler above.
void register_fixed_answer_routes(Router& routes);

}  // namespace brantle::local
