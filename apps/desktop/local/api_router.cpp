#include "apps/desktop/local/api_router.h"

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/assets.h"
#include "apps/desktop/local/documents.h"
#include "apps/desktop/local/fixed_answers.h"
#include "apps/desktop/local/guard.h"
#include "apps/desktop/local/knowledge.h"
#include "apps/desktop/local/pages.h"
#include "apps/desktop/local/placeholders.h"

namespace brantle::local {
namespace {

// Each area builds its own table; handlers not built yet come from the
// placeholder table (placeholders.cpp). An area that lands deletes its rows
// there and registers its handlers in its function below, e.g.
//   r.add("/api/pages", "GET", list_pages);                  // a coroutine Handler
//   r.add("/api/users", "GET", plain_handler<list_users>()); // a plain function

Router pages_routes() {
  Router r;
  add_placeholders(r, "pages");
  r.add("/api/pages", "GET", plain_handler<list_pages>());
  r.add("/api/pages", "POST", plain_handler<create_page>());
  r.add("/api/pages/sidebar", "GET", plain_handler<page_sidebar>());
  r.add("/api/pages/{id}", "GET", get_page_with_document);
  r.add("/api/pages/{id}", "PATCH", plain_handler<update_page>());
  r.add("/api/pages/{id}", "DELETE", plain_handler<trash_page>());
  r.add("/api/pages/{id}/restore", "POST", plain_handler<restore_page>());
  r.add("/api/pages/{id}/backlinks", "GET", plain_handler<page_backlinks>());
  r.add("/api/pages/{id}/mentions", "GET", plain_handler<page_mentions>());
  r.add("/api/pages/{id}/children", "GET", plain_handler<page_children>());
  r.add("/api/knowledge/search", "GET", plain_handler<knowledge_search>());
  r.add("/api/knowledge/search/filters", "GET", plain_handler<knowledge_filters>());
  r.add("/api/knowledge/search/capabilities", "GET", plain_handler<knowledge_capabilities>());
  return r;
}

Router documents_routes() {
  Router r;
  r.add("/api/pages/{id}/sync", "GET", open_document_socket);
  return r;
}

Router databases_routes() {
  Router r;
  add_placeholders(r, "databases");
  r.add("/api/databases/{id}/sources", "GET", plain_handler<database_sources>());
  r.add("/api/pages/{id}/buttons", "GET", plain_handler<page_buttons>());
  return r;
}

Router comments_routes() {
  Router r;
  add_placeholders(r, "comments");
  return r;
}

// Uploads are multipart forms of up to 100 MiB.
constexpr std::size_t kUploadBodyLimit = 104'857'600;

Router files_routes() {
  Router r;
  add_placeholders(r, "files");
  r.set_body_limit("/api/pages/{id}/files", kUploadBodyLimit);
  return r;
}

Router desktop_routes() {
  Router r;
  add_placeholders(r, "desktop");
  return r;
}

Router updates_routes() {
  Router r;
  add_placeholders(r, "updates");
  return r;
}

Router meetings_routes() {
  Router r;
  add_placeholders(r, "meetings");
  return r;
}

Router transcription_routes() {
  Router r;
  add_placeholders(r, "transcription");
  return r;
}

Router work_routes() {
  Router r;
  add_placeholders(r, "work");
  return r;
}

Router other_routes() {
  Router r;
  r.add("/api/auth/me", "GET", plain_handler<auth_me>());
  r.add("/api/auth/logout", "POST", plain_handler<auth_logout>());
  r.add("/api/auth/oidc/status", "GET", plain_handler<oidc_status>());
  r.add("/api/users", "GET", plain_handler<list_users>());
  add_placeholders(r, "other");
  for (const char* path : {"/api/teamspaces", "/api/projects", "/api/notifications", "/api/templates"}) {
    r.add(path, "GET", plain_handler<empty_list>());
  }
  r.add("/api/notifications/read-all", "POST", plain_handler<notifications_read_all>());
  return r;
}

}  // namespace

std::shared_ptr<Router> api_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<Router>();
  router->merge(pages_routes())
      .merge(documents_routes())
      .merge(databases_routes())
      .merge(comments_routes())
      .merge(files_routes())
      .merge(desktop_routes())
      .merge(updates_routes())
      .merge(meetings_routes())
      .merge(transcription_routes())
      .merge(work_routes())
      .merge(other_routes());
  router->set_fallback([](const HttpRequest& req) { return serve_asset(req); });
  router->set_layer([state](const HttpRequest& req) { return guard(*state, req); });
  router->set_state(std::move(state));
  return router;
}

}  // namespace brantle::local
