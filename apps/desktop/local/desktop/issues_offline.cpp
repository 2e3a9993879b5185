/*
 * Serves the sync screen's lists from the store as JSON, and any store error becomes an error
 * reply. Issues can be listed and dismissed. The outbox is listed up to kQueueShown rows with a
 * separate total. Offline rows are listed with their page titles. A page can be pinned or
 * unpinned, and both answer with offline_state_json for that page. Pinning also wakes the sync
 * loop through state.changed. All handlers are synchronous and are bound through plain_handler.
 */
#include "apps/desktop/local/desktop/issues_offline.h"

#include <algorithm>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"

namespace brantle::local {
namespace {

// How many queued changes the sync screen shows.
constexpr std::int64_t kQueueShown = 200;

// An absent value becomes JSON null, so the key is always present in the output.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

HttpResponse list_issues(HttpRequest&, AppState& state) {
  auto issues = state.store->list_issues();
  if (!issues) return error_reply(issues.error());
  Json out = Json::array();
  for (const auto& issue : *issues) {
    // Ids are written as UUID strings and times through format_timestamp; a missing local copy is
    // null.
    out.push_back(Json{{"at", format_timestamp(issue.at)},
                       {"change_id", issue.change_id.to_string()},
                       {"entity_id", issue.entity_id.to_string()},
                       {"id", issue.id.to_string()},
                       {"local_copy", optional_json(issue.local_copy)},
                       {"op", issue.op},
                       {"reason", issue.reason}});
  }
  return api_response(std::move(out));
}

HttpResponse dismiss_issue(HttpRequest& req, AppState& state) {
  // A malformed {id} ends the request with path_uuid's error.
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  if (auto r = state.store->dismiss_issue(*id); !r) return error_reply(r.error());
  // 204 with no body.
  return status_reply(204);
}

HttpResponse list_queue(HttpRequest&, AppState& state) {
  // Rows are capped at kQueueShown while the total counts everything. Example: 350 queued changes
  // give 200 rows and "total": 350.
  auto rows = state.store->list_outbox(kQueueShown);
  if (!rows) return error_reply(rows.error());
  // A second read: an entry queued or pushed in between may make the two
  // disagree by that entry, which the screen can live with.
  auto total = state.store->outbox_count();
  if (!total) return error_reply(total.error());
  Json changes = Json::array();
  for (const auto& row : *rows) {
    changes.push_back(Json{{"at", format_timestamp(row.created_at)},
                           {"entity_id", row.entity_id.to_string()},
                           {"id", row.id.to_string()},
                           {"op", row.op},
                           {"page_id", row.page_id ? Json(row.page_id->to_string()) : Json(nullptr)},
                           {"title", optional_json(row.title)}});
  }
  // The count is sent as an unsigned JSON number.
  return api_response(Json{{"changes", std::move(changes)}, {"total", static_cast<std::uint64_t>(*total)}});
}

HttpResponse list_offline(HttpRequest&, AppState& state) {
  // Read first, because the reply's "whole" flag comes from the settings.
  auto settings = load_settings(*state.store);
  if (!settings) return error_reply(settings.error());
  auto entries = state.store->list_offline();
  if (!entries) return error_reply(entries.error());
  Json items = Json::array();
  for (const auto& entry : *entries) {
    // One page lookup per entry; any lookup error fails the whole list.
    auto page = state.store->get_page(entry.target_id);
    if (!page) return error_reply(page.error());
    // Trashed pages are left out. An entry with no local page stays in, with a null title and
    // icon.
    if (*page && (*page)->trashed) continue;
    // A teamspace id, or a page not on this device, has no title or icon.
    items.push_back(Json{{"icon", *page ? Json((*page)->icon) : Json(nullptr)},
                         {"id", entry.target_id.to_string()},
                         {"reason", offline_reason_text(entry.reason)},
                         {"title", *page ? Json((*page)->title) : Json(nullptr)}});
  }
  return api_response(Json{{"items", std::move(items)}, {"whole", settings->offline_whole_workspace}});
}

// Combines four store reads; the first one that fails decides the error. "pinned" counts only a
// Pinned row for this exact id, while "kept" comes from is_available_offline.
ApiResult offline_state_json(AppState& state, const Uuid& page_id) {
  auto entries = state.store->list_offline();
  if (!entries) return std::unexpected(api_error_from(std::move(entries.error())));
  bool pinned = std::any_of(entries->begin(), entries->end(), [&](const OfflineEntry& e) {
    return e.target_id == page_id && e.reason == OfflineReason::Pinned;
  });
  auto kept = state.store->is_available_offline(page_id);
  if (!kept) return std::unexpected(api_error_from(std::move(kept.error())));
  auto settings = load_settings(*state.store);
  if (!settings) return std::unexpected(api_error_from(std::move(settings.error())));
  auto info = state.store->workspace_info();
  if (!info) return std::unexpected(api_error_from(std::move(info.error())));
  // "server" reflects workspace_info's server_mode.
  return Json{{"kept", *kept}, {"pinned", pinned}, {"server", info->server_mode}, {"whole", settings->offline_whole_workspace}};
}

HttpResponse get_offline(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  // Any error from the page lookup ends the request before any offline state is read.
  if (auto page = get_page(*state.store, *id); !page) return error_reply(page.error());
  // api_response takes the ApiResult as it is, error or JSON.
  return api_response(offline_state_json(state, *id));
}

HttpResponse keep_offline(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  if (auto page = get_page(*state.store, *id); !page) return error_reply(page.error());
  // The page is checked first, so only a page the lookup finds is pinned.
  if (auto r = state.store->set_pinned(*id, true); !r) return error_reply(r.error());
  // The sync loop fetches the newly kept page's document.
  state.changed.notify();
  return api_response(offline_state_json(state, *id));
}

HttpResponse unkeep_offline(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(id.error());
  // No page lookup here, so an unknown id reaches set_pinned unchecked.
  if (auto r = state.store->set_pinned(*id, false); !r) return error_reply(r.error());
  return api_response(offline_state_json(state, *id));
}

// plain_handler adapts these synchronous handlers, which take AppState by reference, to the
// router.
void register_desktop_list_routes(Router& r) {
  r.add("/api/desktop/issues", "GET", plain_handler<list_issues>());
  r.add("/api/desktop/issues/{id}", "DELETE", plain_handler<dismiss_issue>());
  r.add("/api/desktop/queue", "GET", plain_handler<list_queue>());
  r.add("/api/desktop/offline", "GET", plain_handler<list_offline>());
  r.add("/api/desktop/offline/{id}", "GET", plain_handler<get_offline>());
  r.add("/api/desktop/offline/{id}", "PUT", plain_handler<keep_offline>());
  r.add("/api/desktop/offline/{id}", "DELETE", plain_handler<unkeep_offline>());
}

}  // namespace brantle::local
