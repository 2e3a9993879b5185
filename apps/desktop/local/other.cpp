/*
 * Serves the favorites routes and the trash summary. Favorites are a list of page id texts in the
 * prefs: state.prefs.update edits the list and saves it, and adding also pins the page in the
 * store. The trash summary is computed from the store's trashed pages on every call.
 */
#include "apps/desktop/local/other.h"

#include <algorithm>
#include <set>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"

namespace brantle::local {

HttpResponse list_favorites(HttpRequest&, AppState& state) {
  // The reply is built from a copy of the prefs, not from the shared prefs themselves.
  Prefs prefs = state.prefs.snapshot();
  return api_response(Json{{"page_ids", prefs.favorites}});
}

HttpResponse favorite_add(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  const std::string text = id->to_string();
  // Saved even when the id was there already, so the file always matches
  // memory after a successful call.
  auto saved = state.prefs.update([&](Prefs& p) {
    // An id already in the list is not added again, so it keeps its first position.
    if (std::find(p.favorites.begin(), p.favorites.end(), text) == p.favorites.end()) p.favorites.push_back(text);
  });
  // A failed save is reported before any pin is tried.
  if (!saved) return error_reply(ApiError::make(500, "Internal error: " + saved.error()));
  // The favorite counts even when the page cannot be pinned now.
  (void)state.store->set_pinned(*id, true);
  return status_reply(204);
}

HttpResponse favorite_remove(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  const std::string text = id->to_string();
  // The offline pin stays: the user unpins pages on the sync screen.
  auto saved = state.prefs.update([&](Prefs& p) { std::erase(p.favorites, text); });
  if (!saved) return error_reply(ApiError::make(500, "Internal error: " + saved.error()));
  return status_reply(204);
}

HttpResponse trash_summary(HttpRequest&, AppState& state) {
  auto trashed = state.store->list_trashed_pages();
  if (!trashed) return error_reply(trashed.error());
  std::set<Uuid> ids;
  for (const auto& page : *trashed) ids.insert(page.id);
  // A root is a trashed page whose parent is absent or not in the trash. Trashed A with its child
  // B, plus a lone C: pages 3, roots 2.
  std::size_t roots = std::count_if(trashed->begin(), trashed->end(), [&](const PageRow& page) {
    return !page.parent_id || !ids.contains(*page.parent_id);
  });
  // "blocked", "bytes" and "files" are fixed values in this reply.
  return api_response(Json{{"blocked", Json::array()},
                           {"bytes", 0u},
                           {"files", 0u},
                           {"pages", trashed->size()},
                           {"roots", roots}});
}

// Each handler is wrapped by plain_handler; the route texts are the API's paths and methods.
void register_other_routes(Router& r) {
  r.add("/api/favorites", "GET", plain_handler<list_favorites>());
  r.add("/api/favorites/{id}", "PUT", plain_handler<favorite_add>());
  r.add("/api/favorites/{id}", "DELETE", plain_handler<favorite_remove>());
  r.add("/api/trash/summary", "GET", plain_handler<trash_summary>());
}

}  // namespace brantle::local
