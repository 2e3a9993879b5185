/*
 * Answers the interface's account, user, notification and list endpoints with fixed JSON or bare
 * statuses. Every handler ignores the request. Only auth_me and list_users read the state, through
 * local_user. register_fixed_answer_routes binds each handler to its path and method on the
 * router.
 */
#include "apps/desktop/local/fixed_answers.h"

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"

namespace brantle::local {

HttpResponse page_buttons(HttpRequest&, AppState&) { return api_response(Json::array()); }

HttpResponse database_sources(HttpRequest&, AppState&) { return api_response(Json{{"sources", Json::array()}}); }

HttpResponse auth_me(HttpRequest&, AppState& state) { return api_response(local_user(state)); }

HttpResponse auth_logout(HttpRequest&, AppState&) { return HttpResponse::empty(204); }

HttpResponse oidc_status(HttpRequest&, AppState&) { return api_response(Json{{"enabled", false}}); }

HttpResponse list_users(HttpRequest&, AppState& state) {
  auto me = local_user(state);
  // A store failure while building the local user becomes that error's reply, not an empty list.
  if (!me) return error_reply(std::move(me.error()));
  return api_response(Json::array({std::move(*me)}));
}

HttpResponse empty_list(HttpRequest&, AppState&) { return api_response(Json::array()); }

HttpResponse notifications_read_all(HttpRequest&, AppState&) { return HttpResponse::empty(204); }

void register_fixed_answer_routes(Router& r) {
  r.add("/api/databases/{id}/sources", "GET", plain_handler<database_sources>());
  r.add("/api/pages/{id}/buttons", "GET", plain_handler<page_buttons>());
  r.add("/api/auth/me", "GET", plain_handler<auth_me>());
  r.add("/api/auth/logout", "POST", plain_handler<auth_logout>());
  r.add("/api/auth/oidc/status", "GET", plain_handler<oidc_status>());
  r.add("/api/users", "GET", plain_handler<list_users>());
  // The four list routes share one handler, and each answers an empty array.
  for (const char* path : {"/api/teamspaces", "/api/projects", "/api/notifications", "/api/templates"}) {
    r.add(path, "GET", plain_handler<empty_list>());
  }
  r.add("/api/notifications/read-all", "POST", plain_handler<notifications_read_all>());
}

}  // namespace brantle::local
