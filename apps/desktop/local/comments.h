#pragma once
// The comments area of the local API: listing, creating, editing and deleting
// the comments of a page. Every change goes through the store's field path,
// so in server mode it reaches the workspace server with the next sync.

#include <optional>
#include <vector>

#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/rows.h"

namespace brantle::local {

struct AppState;
class Router;

// The API object of one comment (keys in byte order). `author_id` is the
// value the caller passes (the local user's id), not the stored author.
Json comment_json(const CommentRow& row, const Json& author_id);
// The row with this id, taken out of `rows`; none when no row has it.
std::optional<CommentRow> find_comment_in(std::vector<CommentRow> rows, const Uuid& id);

// GET /api/pages/{id}/comments: the page's live comments, oldest first; a
// trashed page is listed too.
HttpResponse list_page_comments(HttpRequest& req, AppState& state);
// POST /api/pages/{id}/comments {"body", "parent_id"}: 201 with the comment.
HttpResponse create_comment(HttpRequest& req, AppState& state);
// PATCH /api/comments/{id} {"body", "resolved"}: each usable key its own
// transaction; {"id": ...}.
HttpResponse update_comment(HttpRequest& req, AppState& state);
// DELETE /api/comments/{id}: 204, also for an id of no comment.
HttpResponse delete_comment(HttpRequest& req, AppState& state);

void register_comment_routes(Router& routes);

}  // namespace brantle::local
