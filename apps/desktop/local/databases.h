#pragma once
// The databases area of the local API: databases (a page holding a table of
// records, with a schema and local-only views), their records, the cheap
// change check an open database view polls, and the fixed answers for the
// database features the desktop app does not have. A database travels as
// database_json's object, a record as record_json's.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/http/http.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/record_lists.h"
#include "brantle-core/store/rows.h"

namespace brantle {
class Store;
}

namespace brantle::local {

struct AppState;
class Router;

// ---- Databases (databases.cpp)

// The database object (keys in byte order); the page's times, or time 0
// without a page row.
ApiResult database_json(AppState& state, const DatabaseRow& row);
// The stored views when they are a non-empty list, else the defaults of the
// runtime in force (desktop: one table; mobile: list, table and, with a
// "select" or "status" property, a board grouped by the first one).
Json database_views(const DatabaseRow& row);
// One view; its id is the name-based UUID of the database id and `key`.
// `group_by` is set only on the phone board.
Json view_json(const Uuid& database_id, std::string_view key, std::string_view name, std::string_view type,
               const std::optional<Json>& group_by = std::nullopt);
// The body's title trimmed of white space, when it is 1 to 1000 bytes; else
// 400 "The name must contain between 1 and 1000 bytes".
std::expected<std::string, ApiError> check_database_name(const Json& body);
// The database with the id, whether its page is trashed or not; 404 when none.
std::expected<DatabaseRow, ApiError> find_database(AppState& state, const Uuid& id);

// GET /api/databases: databases whose page is not trashed, oldest page first.
HttpResponse list_databases(HttpRequest& req, AppState& state);
// POST /api/databases: 200 with the new database.
HttpResponse create_database(HttpRequest& req, AppState& state);
// GET /api/databases/{id}
HttpResponse show_database(HttpRequest& req, AppState& state);
// PATCH /api/databases/{id}: title, description, schema, views, each on its own.
HttpResponse update_database(HttpRequest& req, AppState& state);
// DELETE /api/databases/{id}: 204; trashes the database's page only.
HttpResponse delete_database(HttpRequest& req, AppState& state);

// ---- Records (records.cpp)

// The search of the record list: a set of id texts and a lower-cased text.
struct RecordsQuery {
  std::optional<std::set<std::string, std::less<>>> ids;
  std::optional<std::string> q;  // trimmed and lower-cased; none when empty
};

// The record object (keys in byte order) with its page's times and rights.
ApiResult record_json(Store& store, const RecordRow& row);
// The same object written as text from a listed row, whose page columns
// stand for the page record_json reads.
void append_record_json(std::string& out, const RecordListRow& row);
// The record, unless it is missing or its page is trashed (404).
std::expected<RecordRow, ApiError> find_record(Store& store, const Uuid& id);
// The body's "properties" object ({} when absent or null, or for a body that
// is not an object); 400 "Properties must be an object" for any other type.
std::expected<Json, ApiError> properties_of(const Json& body);
// The greatest updated_at among the database's page and its record pages
// (trashed ones included), 0 without any.
std::expected<std::int64_t, ApiError> database_revision(AppState& state, const DatabaseRow& row);

// GET /api/databases/{id}/records (q, ids): every matching live record.
HttpResponse list_database_records(HttpRequest& req, AppState& state);
// POST /api/databases/{id}/records: 201 with the new record.
HttpResponse create_record(HttpRequest& req, AppState& state);
// GET /api/records/{id}
HttpResponse show_record(HttpRequest& req, AppState& state);
// PATCH /api/records/{id}: the title, then each changed property.
HttpResponse update_record(HttpRequest& req, AppState& state);
// DELETE /api/records/{id}: 204; trashes the record's page.
HttpResponse delete_record(HttpRequest& req, AppState& state);

// ---- Changes and fixed answers (databases.cpp)

// GET /api/databases/{id}/changes?since=: whether the revision differs.
HttpResponse database_changes(HttpRequest& req, AppState& state);
// GET /api/databases/{id}/review-policy: the fixed switched-off policy.
HttpResponse review_policy(HttpRequest& req, AppState& state);
// GET /api/databases/{id}/template-defaults: no templates, for any UUID.
HttpResponse template_defaults(HttpRequest& req, AppState& state);

// The databases area's routes (sources stays with the fixed answers).
void register_database_routes(Router& routes);

}  // namespace brantle::local
