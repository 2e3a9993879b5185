// The records routes of the databases area (declared in databases.h).

#include <string>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/databases.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/databases.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

// Lets a body that is not a JSON object (an array, a string or null) be read as having no keys, so
// the field lookups below simply find nothing.
const Json& object_or_empty(const Json& body) {
  static const Json kNoKeys = Json::object();
  return body.is_object() ? body : kNoKeys;
}

// Reads the q and ids parameters through query_params, whose error reply is passed back unchanged.
// A parameter left out leaves its filter unset.
std::expected<RecordsQuery, HttpResponse> read_records_query(const HttpRequest& req) {
  auto params = query_params(req, {"q", "ids"});
  if (!params) return std::unexpected(std::move(params.error()));
  RecordsQuery out;
  if (auto it = params->find("ids"); it != params->end()) {
    // Pieces are kept as written: not trimmed, empty ones included.
    std::set<std::string, std::less<>> ids;
    std::string_view rest = it->second;
    // Splits on every comma. For example, "a,,b" gives the set {"", "a", "b"}, a trailing comma
    // adds the empty piece, and duplicates collapse in the set.
    for (;;) {
      auto comma = rest.find(',');
      ids.emplace(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    out.ids = std::move(ids);
  }
  if (auto it = params->find("q"); it != params->end()) {
    // Percent escapes may decode to bytes that are not UTF-8.
    std::string q = lower_case(trim_white_space(valid_utf8(it->second)));
    // A q of only white space is treated as no search at all.
    if (!q.empty()) out.q = std::move(q);
  }
  return out;
}

// Loads the record again so the reply shows the stored state. A missing or trashed record gives
// 404 through find_record.
HttpResponse record_reply(Store& store, const Uuid& id, std::uint16_t status) {
  auto row = find_record(store, id);
  if (!row) return error_reply(std::move(row.error()));
  auto j = record_json(store, *row);
  if (!j) return error_reply(std::move(j.error()));
  return HttpResponse::json(status, *j);
}

}  // namespace

// The times, the edit right and the version come from the record's page. When the lookup succeeds
// but finds no page, they fall back to zero times, no edit right and version 1.
ApiResult record_json(Store& store, const RecordRow& row) {
  auto page = store.get_page(row.page_id);
  if (!page) return std::unexpected(api_error_from(std::move(page.error())));
  std::int64_t created = 0, updated = 0;
  bool can_edit = false;
  if (*page) {
    created = (*page)->created_at;
    updated = (*page)->updated_at;
    // can_edit needs a page permission of 3 or more.
    can_edit = (*page)->permission >= 3;
  }
  Json j = Json::object();
  j["can_edit"] = can_edit;
  j["created_at"] = format_timestamp(created);
  j["database_id"] = row.database_id.to_string();
  j["formula_errors"] = Json::object();
  j["id"] = row.id.to_string();
  j["page_id"] = row.page_id.to_string();
  j["properties"] = row.properties.is_object() ? row.properties : Json::object();
  j["title"] = row.title;
  j["unique_id"] = nullptr;
  j["updated_at"] = format_timestamp(updated);
  // The version is the page's updated_at, except that any value below 2 is reported as 1. For
  // example, updated 0 or 1 gives version 1, and updated 1700 gives 1700.
  j["version"] = updated >= 2 ? updated : 1;
  return j;
}

// A trashed record answers with the same 404 as an unknown id. Store errors go through
// api_error_from.
std::expected<RecordRow, ApiError> find_record(Store& store, const Uuid& id) {
  auto row = store.get_record(id);
  if (!row) return std::unexpected(api_error_from(std::move(row.error())));
  if (!*row || (*row)->trashed) return std::unexpected(ApiError::make(404, "Not found"));
  return std::move(**row);
}

// A missing or null properties key means no changes (an empty object). Any other value that is not
// an object gives a 400.
std::expected<Json, ApiError> properties_of(const Json& body) {
  const Json& obj = object_or_empty(body);
  auto it = obj.find("properties");
  if (it == obj.end() || it->is_null()) return Json::object();
  if (!it->is_object()) return std::unexpected(ApiError::make(400, "Properties must be an object"));
  return *it;
}

std::expected<std::int64_t, ApiError> database_revision(AppState& state, const DatabaseRow& row) {
  auto revision = brantle::database_revision(*state.store, row.id);
  if (!revision) return std::unexpected(api_error_from(std::move(revision.error())));
  return *revision;
}

// Must give the same bytes as json_dump(record_json(...)) for the same row, with keys in the same
// byte order. A change to one needs the same change in the other.
void append_record_json(std::string& out, const RecordListRow& row) {
  const RecordRow& r = row.record;
  // The page's columns stand for what record_json reads with get_page.
  const std::int64_t created = row.has_page ? row.created_at : 0;
  const std::int64_t updated = row.has_page ? row.updated_at : 0;
  out += "{\"can_edit\":";
  out += row.has_page && row.permission >= 3 ? "true" : "false";
  out += ",\"created_at\":\"";
  out += format_timestamp(created);
  out += "\",\"database_id\":\"";
  out += r.database_id.to_string();
  out += "\",\"formula_errors\":{},\"id\":\"";
  out += r.id.to_string();
  out += "\",\"page_id\":\"";
  out += r.page_id.to_string();
  out += "\",\"properties\":";
  // Properties that are not an object are written as {}, as record_json does.
  out += r.properties.is_object() ? json_dump(r.properties) : "{}";
  out += ",\"title\":";
  // append_json_text writes the title as a quoted, escaped JSON string.
  append_json_text(out, r.title);
  out += ",\"unique_id\":null,\"updated_at\":\"";
  out += format_timestamp(updated);
  out += "\",\"version\":";
  out += std::to_string(updated >= 2 ? updated : 1);
  out += '}';
}

HttpResponse list_database_records(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto query = read_records_query(req);
  if (!query) return error_reply(std::move(query.error()));
  // The database is looked up first, so an unknown database gives its error instead of an empty
  // list.
  auto database = find_database(state, *id);
  if (!database) return error_reply(std::move(database.error()));
  // The records, their pages and the revision from one snapshot.
  auto listing = state.store->list_record_listing(*id);
  if (!listing) return error_reply(std::move(listing.error()));

  // Written straight from the rows, byte for byte what the RecordsPage
  // object would dump to (keys in byte order).
  std::string body = "{\"has_more\":false,\"next_cursor\":null,\"records\":[";
  std::size_t total = 0;
  for (const auto& row : listing->records) {
    const RecordRow& r = row.record;
    // The filters run in order: trashed rows first, then ids (compared with the record id as
    // text), then a case-insensitive substring match on the title.
    if (r.trashed) continue;
    if (query->ids && !query->ids->contains(r.id.to_string())) continue;
    if (query->q && lower_case(r.title).find(*query->q) == std::string::npos) continue;
    // total counts only the records written, so it equals the length of records, and has_more is
    // always false.
    if (total++ != 0) body += ',';
    append_record_json(body, row);
  }
  body += "],\"revision\":";
  body += std::to_string(listing->revision);
  body += ",\"total\":";
  body += std::to_string(total);
  body += '}';
  HttpResponse reply;
  reply.status = 200;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = std::move(body);
  return reply;
}

HttpResponse create_record(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  // An unknown database is reported before a bad properties value.
  if (auto database = find_database(state, *id); !database) return error_reply(std::move(database.error()));
  const Json& obj = object_or_empty(*body);
  std::string title;  // neither trimmed nor limited here
  if (auto it = obj.find("title"); it != obj.end() && it->is_string()) title = it->get<std::string>();
  auto properties = properties_of(*body);
  if (!properties) return error_reply(std::move(properties.error()));

  auto record = state.store->create_record(*id, title, *properties);
  if (!record) return error_reply(std::move(record.error()));
  // Listeners are told of the change before the record is read back for the reply.
  state.changed.notify();
  return record_reply(*state.store, *record, 201);
}

HttpResponse show_record(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  return record_reply(*state.store, *id, 200);
}

HttpResponse update_record(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  // The values every change below is compared against.
  auto row = find_record(*state.store, *id);
  if (!row) return error_reply(std::move(row.error()));
  const Json& obj = object_or_empty(*body);

  if (auto it = obj.find("title"); it != obj.end() && it->is_string()) {
    const auto& title = it->get_ref<const std::string&>();
    // The title lives on the record's page, so it is written through the page id. An unchanged
    // title makes no write.
    if (title != row->title) {
      auto page = state.store->record_page_id(*id);
      if (!page) return error_reply(std::move(page.error()));
      if (auto r = state.store->set_page_title(*page, title); !r) return error_reply(std::move(r.error()));
    }
  }
  // A title changed above stays when the properties are refused.
  auto properties = properties_of(*body);
  if (!properties) return error_reply(std::move(properties.error()));
  // Byte order of the ids; each change is its own transaction.
  for (auto it = properties->begin(); it != properties->end(); ++it) {
    auto stored = row->properties.find(it.key());
    // A property already stored with the same value (by json_same) is skipped. Keys that are not
    // in the body keep their stored values.
    if (stored != row->properties.end() && json_same(*stored, it.value())) continue;
    if (auto r = state.store->set_record_property(*id, it.key(), it.value()); !r) {
      return error_reply(std::move(r.error()));
    }
  }
  // Also when nothing changed: the request passed its checks.
  state.changed.notify();
  return record_reply(*state.store, *id, 200);
}

HttpResponse delete_record(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  // This check makes a trashed or unknown record answer 404 before its page is looked up.
  if (auto row = find_record(*state.store, *id); !row) return error_reply(std::move(row.error()));
  auto page = state.store->record_page_id(*id);
  if (!page) return error_reply(std::move(page.error()));
  // The record row, its fields and its page stay; restoring the page brings
  // the record back.
  if (auto r = state.store->trash_page(*page); !r) return error_reply(std::move(r.error()));
  state.changed.notify();
  return status_reply(204);
}

}  // namespace brantle::local
