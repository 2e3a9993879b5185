#include "apps/desktop/local/fixed_answers.h"

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/helpers.h"

namespace brantle::local {

HttpResponse page_buttons(HttpRequest&, AppState&) { return api_response(Json::array()); }

HttpResponse database_sources(HttpRequest&, AppState&) { return api_response(Json{{"sources", Json::array()}}); }

HttpResponse auth_me(HttpRequest&, AppState& state) { return api_response(local_user(state)); }

HttpResponse auth_logout(HttpRequest&, AppState&) { return HttpResponse::empty(204); }

HttpResponse oidc_status(HttpRequest&, AppState&) { return api_response(Json{{"enabled", false}}); }

HttpResponse list_users(HttpRequest&, AppState& state) {
  auto me = local_user(state);
  if (!me) return api_error_response(std::move(me.error()));
  return api_response(Json::array({std::move(*me)}));
}

HttpResponse empty_list(HttpRequest&, AppState&) { return api_response(Json::array()); }

HttpResponse notifications_read_all(HttpRequest&, AppState&) { return HttpResponse::empty(204); }

}  // namespace brantle::local
