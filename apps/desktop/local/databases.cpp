/*
 * Implements the database half of the local API on top of the store. Handlers read the path id and
 * the JSON body, look the database up with find_database, and apply each change as its own store
 * call. They then signal state.changed and answer with database_json. That object merges the row
 * with its page's times, the local user as owner and the views from database_views. Default views
 * depend on the runtime and are written into the row at creation, and the changes route compares a
 * client's number with database_revision.
 */
#include "apps/desktop/local/databases.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/page_changes.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

// Byte limits for the title and the description; the description limit is checked before creation
// and also passed to every description edit.
constexpr std::size_t kNameLimit = 1000;
constexpr std::size_t kDescriptionLimit = 20000;

// A body that is not an object counts as one without keys.
const Json& object_or_empty(const Json& body) {
  static const Json kNoKeys = Json::object();
  return body.is_object() ? body : kNoKeys;
}

// A signed 64-bit decimal with at most one leading sign.
std::optional<std::int64_t> parse_since(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The `since` of the changes query, as the HTTP layer reads it.
std::expected<std::optional<std::int64_t>, HttpResponse> read_changes_query(const HttpRequest& req) {
  auto params = query_params(req, {"since"});
  if (!params) return std::unexpected(std::move(params.error()));
  auto it = params->find("since");
  // An absent since is not an error: it gives an empty optional, which database_changes reads as
  // no baseline.
  if (it == params->end()) return std::optional<std::int64_t>{};
  auto since = parse_since(it->second);
  if (!since) {
    // This 400 is a plain text reply, not an ApiError reply.
    return std::unexpected(
        HttpResponse::text(400, "Failed to deserialize query string: invalid value for `since`"));
  }
  return std::optional<std::int64_t>{*since};
}

HttpResponse database_reply(AppState& state, const Uuid& id) {
  auto row = find_database(state, id);
  if (!row) return error_reply(std::move(row.error()));
  return api_response(database_json(state, *row));
}

}  // namespace

ApiResult database_json(AppState& state, const DatabaseRow& row) {
  auto page = state.store->get_page(row.page_id);
  if (!page) return std::unexpected(api_error_from(std::move(page.error())));
  std::int64_t created = 0, updated = 0;
  if (*page) {
    created = (*page)->created_at;
    updated = (*page)->updated_at;
  }
  auto me = local_user(state);
  if (!me) return std::unexpected(std::move(me.error()));
  // owner_id is the local user's id for every database, or null when the local user object has no
  // "id" key.
  auto owner = me->find("id");
  Json j = Json::object();
  // Permission levels compare as numbers: 3 or more allows editing and 4 or more managing, so a
  // row with permission 3 reads can_edit true and can_manage false.
  j["can_edit"] = row.permission >= 3;
  j["can_manage"] = row.permission >= 4;
  j["created_at"] = format_timestamp(created);
  j["description"] = row.description;
  j["id"] = row.id.to_string();
  j["owner_id"] = owner == me->end() ? Json(nullptr) : *owner;
  j["page_id"] = row.page_id.to_string();
  j["record_layout"] = Json::object();
  j["schema"] = row.schema;
  j["title"] = row.title;
  j["updated_at"] = format_timestamp(updated);
  j["views"] = database_views(row);
  return j;
}

Json view_json(const Uuid& database_id, std::string_view key, std::string_view name, std::string_view type,
               const std::optional<Json>& group_by) {
  Json v = Json::object();
  v["filters"] = Json::array();
  if (group_by) v["group_by"] = *group_by;
  // Version-5 UUIDs come from the database id and the key, so a database's default view ids are
  // the same on every call.
  v["id"] = Uuid::new_v5(database_id, key).to_string();
  v["name"] = std::string(name);
  v["sorts"] = Json::array();
  v["type"] = std::string(type);
  return v;
}

Json database_views(const DatabaseRow& row) {
  // Any non-empty stored array wins over the defaults, whatever runtime stored it.
  if (row.views.is_array() && !row.views.empty()) return row.views;
  Json views = Json::array();
  if (!runtime_is_mobile()) {
    views.push_back(view_json(row.id, "default-view", "Table", "table"));
    return views;
  }
  views.push_back(view_json(row.id, "phone-list-view", "List", "list"));
  views.push_back(view_json(row.id, "default-view", "Table", "table"));
  if (row.schema.is_array()) {
    // Only the first object property of type "select" or "status" gets a board, grouped by that
    // property's id, or by null when it has none. Example: a schema of a text property, then
    // status "p2", then select "p3", gives a board grouped by "p2".
    for (const auto& prop : row.schema) {
      if (!prop.is_object()) continue;
      auto type = prop.find("type");
      if (type == prop.end() || !type->is_string()) continue;
      const auto& t = type->get_ref<const std::string&>();
      if (t != "select" && t != "status") continue;
      auto id = prop.find("id");
      views.push_back(view_json(row.id, "phone-board-view", "Board", "board", id == prop.end() ? Json(nullptr) : *id));
      break;
    }
  }
  return views;
}

std::expected<std::string, ApiError> check_database_name(const Json& body) {
  std::string_view title;
  if (body.is_object()) {
    auto it = body.find("title");
    if (it != body.end() && it->is_string()) title = it->get_ref<const std::string&>();
  }
  // Trimmed before the length check, so "  Tasks  " becomes "Tasks" and a title of only spaces is
  // refused. A missing or non-string title reads as empty and is refused too.
  title = trim_white_space(title);
  if (title.empty() || title.size() > kNameLimit) {
    return std::unexpected(ApiError::make(400, "The name must contain between 1 and 1000 bytes"));
  }
  return std::string(title);
}

std::expected<DatabaseRow, ApiError> find_database(AppState& state, const Uuid& id) {
  auto row = state.store->get_database(id);
  if (!row) return std::unexpected(api_error_from(std::move(row.error())));
  if (!*row) return std::unexpected(ApiError::make(404, "Not found"));
  return std::move(**row);
}

HttpResponse list_databases(HttpRequest&, AppState& state) {
  auto ids = state.store->list_database_ids();
  if (!ids) return error_reply(std::move(ids.error()));
  // One lock per row: a database removed meanwhile is left out.
  auto rows = collect_databases(*ids, *state.store);
  if (!rows) return error_reply(std::move(rows.error()));
  Json out = Json::array();
  for (const auto& row : *rows) {
    auto j = database_json(state, row);
    // One database whose object cannot be built fails the whole list.
    if (!j) return error_reply(std::move(j.error()));
    out.push_back(std::move(*j));
  }
  return api_response(std::move(out));
}

HttpResponse create_database(HttpRequest& req, AppState& state) {
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  const Json& obj = object_or_empty(*body);

  auto title = check_database_name(obj);
  if (!title) return error_reply(std::move(title.error()));
  // Absent is an empty list; null stays null and fails the check below.
  auto schema_it = obj.find("schema");
  Json schema = schema_it == obj.end() ? Json::array() : *schema_it;

  std::optional<Uuid> existing_page, parent;
  // A string page_id takes precedence: parent_id is read only when page_id is absent or not a
  // string, and a page_id that does not parse is a 400.
  if (auto it = obj.find("page_id"); it != obj.end() && it->is_string()) {
    existing_page = Uuid::parse(it->get_ref<const std::string&>());
    if (!existing_page) return error_reply(ApiError::make(400, "Invalid page_id"));
  } else if (auto p = obj.find("parent_id"); p != obj.end() && p->is_string()) {
    parent = Uuid::parse(p->get_ref<const std::string&>());  // not a UUID: top level
  }
  // The schema is validated before anything is stored, so a refused schema leaves no database
  // behind.
  if (auto v = store::validate_schema(schema); !v) return error_reply(std::move(v.error()));

  std::string_view description;
  if (auto it = obj.find("description"); it != obj.end() && it->is_string()) {
    description = it->get_ref<const std::string&>();
  }
  // Checked before anything is stored: refused after the creation, the
  // request would read as failed while the database stayed, and a retry
  // would make a second one.
  if (description.size() > kDescriptionLimit) {
    return error_reply(ApiError::make(400, "the description is longer than 20000 bytes"));
  }

  auto id = state.store->create_database(*title, schema, existing_page, parent);
  if (!id) return error_reply(std::move(id.error()));
  if (!description.empty()) {
    if (auto r = state.store->edit_database(*id, "description", description, kDescriptionLimit); !r) {
      return error_reply(std::move(r.error()));
    }
  }
  // The defaults of the runtime in force are stored with the database.
  auto row = find_database(state, *id);
  if (!row) return error_reply(std::move(row.error()));
  // The views are read from the new row and stored with it, so a database created on mobile keeps
  // its list, table and board views when later read on desktop.
  if (auto r = state.store->set_database_views(*id, database_views(*row)); !r) {
    return error_reply(std::move(r.error()));
  }
  state.changed.notify();
  return database_reply(state, *id);
}

HttpResponse show_database(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  return database_reply(state, *id);
}

HttpResponse update_database(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  // Every comparison below is against this first read.
  auto row = find_database(state, *id);
  if (!row) return error_reply(std::move(row.error()));

  // Each key is its own transaction: a later failure keeps earlier changes
  // and gives no signal.
  if (body->is_object()) {
    const Json& obj = *body;
    // Presence alone triggers the check, so {"title": null} is refused with 400 instead of being
    // ignored.
    if (obj.contains("title")) {
      auto title = check_database_name(obj);
      if (!title) return error_reply(std::move(title.error()));
      if (*title != row->title) {
        if (auto r = state.store->edit_database(*id, "title", *title, kNameLimit); !r) {
          return error_reply(std::move(r.error()));
        }
      }
    }
    if (auto it = obj.find("description"); it != obj.end()) {
      // A description that is not a string becomes "", so {"description": null} clears it.
      std::string description = it->is_string() ? it->get<std::string>() : std::string();
      if (description != row->description) {
        if (auto r = state.store->edit_database(*id, "description", description, kDescriptionLimit); !r) {
          return error_reply(std::move(r.error()));
        }
      }
    }
    // Title, description and schema are written only when they differ from the first read; views
    // are written whenever the key is present.
    if (auto it = obj.find("schema"); it != obj.end() && !json_same(*it, row->schema)) {
      if (auto r = state.store->set_database_schema(*id, *it); !r) return error_reply(std::move(r.error()));
    }
    if (auto it = obj.find("views"); it != obj.end()) {
      if (auto r = state.store->set_database_views(*id, *it); !r) return error_reply(std::move(r.error()));
    }
  }
  // Also reached for a body that is not an object or has no known keys: nothing is written, yet
  // changed is signalled and the current database returned.
  state.changed.notify();
  return database_reply(state, *id);
}

HttpResponse delete_database(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto row = find_database(state, *id);
  if (!row) return error_reply(std::move(row.error()));
  // Only the page: the database row and its records stay.
  if (auto r = state.store->trash_page(row->page_id); !r) return error_reply(std::move(r.error()));
  state.changed.notify();
  return status_reply(204);
}

HttpResponse database_changes(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto since = read_changes_query(req);
  if (!since) return error_reply(std::move(since.error()));
  auto row = find_database(state, *id);
  if (!row) return error_reply(std::move(row.error()));
  auto revision = database_revision(state, *row);
  if (!revision) return error_reply(std::move(revision.error()));
  // Without since, changed is false and the client just gets the current revision as a starting
  // point. With since=100 and revision 120 it is true; any difference counts, so since=130 also
  // reports true.
  bool changed = since->has_value() && **since != *revision;
  return api_response(Json{{"changed", changed}, {"revision", *revision}});
}

// The path id is not read: every database gets the same switched-off, unmanageable policy.
HttpResponse review_policy(HttpRequest&, AppState&) {
  return api_response(Json{{"can_manage", false},
                           {"enabled", false},
                           {"fields", Json::object()},
                           {"revision", 0},
                           {"status_property_id", ""},
                           {"statuses", Json::object()}});
}

HttpResponse template_defaults(HttpRequest& req, AppState&) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  // Only the id's form is checked; no database lookup is made.
  return api_response(Json{{"can_manage", false},
                           {"database_id", id->to_string()},
                           {"defaults", Json::array()},
                           {"effective_template_id", nullptr}});
}

// The record handlers registered here are defined in records.cpp; every route wraps its handler
// with plain_handler.
void register_database_routes(Router& r) {
  r.add("/api/databases", "GET", plain_handler<list_databases>());
  r.add("/api/databases", "POST", plain_handler<create_database>());
  r.add("/api/databases/{id}", "GET", plain_handler<show_database>());
  r.add("/api/databases/{id}", "PATCH", plain_handler<update_database>());
  r.add("/api/databases/{id}", "DELETE", plain_handler<delete_database>());
  r.add("/api/databases/{id}/records", "GET", plain_handler<list_database_records>());
  r.add("/api/databases/{id}/records", "POST", plain_handler<create_record>());
  r.add("/api/records/{id}", "GET", plain_handler<show_record>());
  r.add("/api/records/{id}", "PATCH", plain_handler<update_record>());
  r.add("/api/records/{id}", "DELETE", plain_handler<delete_record>());
  r.add("/api/databases/{id}/changes", "GET", plain_handler<database_changes>());
  r.add("/api/databases/{id}/review-policy", "GET", plain_handler<review_policy>());
  r.add("/api/databases/{id}/template-defaults", "GET", plain_handler<template_defaults>());
}

}  // namespace brantle::local
