#pragma once
// The pages area of the local API: listing, creating and reading pages with
// a plain outline of their document, changing, trashing and restoring them,
// sub-pages, and the fixed answers for what the desktop app does not offer.
// Every page travels as the one object that page_json builds.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/rows.h"

namespace brantle::local {

struct AppState;
class Router;

// The page object of the API (20 keys, byte order); `owner` goes into
// owner_id unchanged. The document is the empty outline.
Json page_json(const PageRow& page, const Json& owner);
// json_dump(page_json(page, owner)), written straight into `out` without
// building the value: the page list writes thousands of them.
void append_page_json(std::string& out, const PageRow& page, const Json& owner);
// The same from a row's columns, with the owner already written as JSON.
void append_page_json(std::string& out, const PageColumns& page, std::string_view owner_json);
// The local user's id (null when the object has none), or local_user's error.
ApiResult current_user_id(AppState& state);
// One paragraph node per line of `text`, each line trimmed of white space.
Json document_outline(std::string_view text);

// GET /api/pages (query navigation, parent_id, trash, limit, q).
HttpResponse list_pages(HttpRequest& req, AppState& state);
// POST /api/pages: 201 with the new page.
HttpResponse create_page(HttpRequest& req, AppState& state);
// GET /api/pages/{id}: the page with the outline of its stored text.
boost::asio::awaitable<HttpResponse> get_page_with_document(HttpRequest& req, std::shared_ptr<AppState> state);
// PATCH /api/pages/{id}: title, icon, parent_id, each its own transaction.
HttpResponse update_page(HttpRequest& req, AppState& state);
// DELETE /api/pages/{id}: 204; ends the page's editing room.
HttpResponse trash_page(HttpRequest& req, AppState& state);
// POST /api/pages/{id}/restore: the page after the restore.
HttpResponse restore_page(HttpRequest& req, AppState& state);
// GET /api/pages/{id}/children: sub-pages not in the trash and not records.
HttpResponse page_children(HttpRequest& req, AppState& state);
// GET /api/pages/{id}/record-context: the database and record of a record's
// page; 404 for any other page.
HttpResponse page_record_context(HttpRequest& req, AppState& state);
// GET /api/pages/{id}/backlinks: [] for any id.
HttpResponse page_backlinks(HttpRequest& req, AppState& state);
// GET /api/pages/{id}/mentions: {"linked": [], "unlinked": []} for any id.
HttpResponse page_mentions(HttpRequest& req, AppState& state);
// GET /api/pages/sidebar: always the 404 of features the app lacks.
HttpResponse page_sidebar(HttpRequest& req, AppState& state);

// The pages area's routes.
void register_page_routes(Router& routes);

}  // namespace brantle::local
