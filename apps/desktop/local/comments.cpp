/*
 * Handles the comment routes of the local API on top of the store. Each handler parses the path id
 * and the JSON body, calls the store, and signals state.changed after a successful write. Replies
 * are built with comment_json. Body keys of the wrong type are skipped through member as if
 * absent, and a body that is not an object reads as {}. Listed and created comments carry the
 * local user's id as author_id.
 */
#include "apps/desktop/local/comments.h"

#include <string>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/pages.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

// A body that is not an object counts as one without keys.
const Json& keys_of(const Json& body) {
  static const Json kNoKeys = Json::object();
  return body.is_object() ? body : kNoKeys;
}

// The member when it exists and has the wanted type, else null.
const Json* member(const Json& obj, const char* key, bool (Json::*is_type)() const noexcept) {
  auto it = obj.find(key);
  return it != obj.end() && ((*it).*is_type)() ? &*it : nullptr;
}

}  // namespace

Json comment_json(const CommentRow& row, const Json& author_id) {
  // Fields with no local data are fixed: anchor and block_id are null, mention_ids and reactions
  // are empty, and name repeats author_name.
  Json j = Json::object();
  j["anchor"] = nullptr;
  j["author_id"] = author_id;
  j["author_name"] = row.author_name;
  j["block_id"] = nullptr;
  j["body"] = row.body;
  j["created_at"] = format_timestamp(row.created_at);
  j["id"] = row.id.to_string();
  j["mention_ids"] = Json::array();
  j["name"] = row.author_name;
  j["parent_id"] = row.parent_id ? Json(row.parent_id->to_string()) : Json(nullptr);
  j["reactions"] = Json::array();
  j["resolved"] = row.resolved;
  return j;
}

// Takes the rows by value so the match can be moved out rather than copied; the scan is linear and
// the first match wins.
std::optional<CommentRow> find_comment_in(std::vector<CommentRow> rows, const Uuid& id) {
  for (auto& row : rows) {
    if (row.id == id) return std::move(row);
  }
  return std::nullopt;
}

HttpResponse list_page_comments(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  // The page is read first, so an unknown page fails with get_page's error before any comment is
  // listed.
  if (auto page = get_page(*state.store, *id); !page) return error_reply(std::move(page.error()));
  auto author = current_user_id(state);
  if (!author) return error_reply(std::move(author.error()));
  auto rows = state.store->list_comments(*id);
  if (!rows) return error_reply(std::move(rows.error()));
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(comment_json(row, *author));
  return api_response(std::move(items));
}

HttpResponse create_comment(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  if (auto page = get_page(*state.store, *id); !page) return error_reply(std::move(page.error()));

  const Json& obj = keys_of(*body);
  std::string text;
  // A missing or non-string body leaves the text empty; unlike update_comment, no emptiness check
  // is made here.
  if (const Json* b = member(obj, "body", &Json::is_string)) text = b->get<std::string>();
  // Only a string is a parent; a number or null means a top-level comment.
  // The parent is not looked up: the server decides whether it fits.
  std::optional<Uuid> parent;
  if (const Json* p = member(obj, "parent_id", &Json::is_string)) {
    parent = Uuid::parse(p->get_ref<const std::string&>());
    if (!parent) return error_reply(ApiError::make(400, "Invalid parent_id"));
  }

  auto created = state.store->create_comment(*id, parent, text);
  if (!created) return error_reply(std::move(created.error()));
  // Signalled right after the write, so the change is announced even if building the reply fails
  // below.
  state.changed.notify();

  // From here on a failure leaves the comment created.
  auto author = current_user_id(state);
  if (!author) return error_reply(std::move(author.error()));
  // The store gives back only the new id, so the comment is found again among all of the page's
  // comments to build the full object.
  auto rows = state.store->list_comments(*id);
  if (!rows) return error_reply(std::move(rows.error()));
  auto row = find_comment_in(std::move(*rows), *created);
  if (!row) return error_reply(ApiError::make(404, "Not found"));
  return HttpResponse::json(201, comment_json(*row, *author));
}

HttpResponse update_comment(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  const Json& obj = keys_of(*body);

  // Two separate transactions: a failing second one keeps the first.
  if (const Json* b = member(obj, "body", &Json::is_string)) {
    const auto& text = b->get_ref<const std::string&>();
    // The check runs on the trimmed text, so "   " is refused with 400, while an accepted body is
    // stored with its white space kept.
    if (trim_white_space(text).empty()) return error_reply(ApiError::make(400, "A comment cannot be empty"));
    if (auto r = state.store->set_comment_body(*id, text); !r) return error_reply(std::move(r.error()));
  }
  if (const Json* r = member(obj, "resolved", &Json::is_boolean)) {
    if (auto w = state.store->set_comment_resolved(*id, r->get<bool>()); !w) return error_reply(std::move(w.error()));
  }
  // Also reached when no key was usable, e.g. {} or {"resolved": "yes"}: nothing is written and
  // the comment is not looked up, yet changed is signalled and the id returned.
  state.changed.notify();
  return api_response(Json{{"id", id->to_string()}});
}

HttpResponse delete_comment(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  if (auto r = state.store->delete_comment(*id); !r) return error_reply(std::move(r.error()));
  state.changed.notify();
  return status_reply(204);
}

void register_comment_routes(Router& r) {
  r.add("/api/pages/{id}/comments", "GET", plain_handler<list_page_comments>());
  r.add("/api/pages/{id}/comments", "POST", plain_handler<create_comment>());
  r.add("/api/comments/{id}", "PATCH", plain_handler<update_comment>());
  r.add("/api/comments/{id}", "DELETE", plain_handler<delete_comment>());
}

}  // namespace brantle::local
