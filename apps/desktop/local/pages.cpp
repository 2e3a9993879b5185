/*
 * Serves the /api/pages routes: listing, creating, reading with the document, updating, trashing,
 * restoring, children and record context, plus fixed answers for backlinks, mentions and the
 * sidebar. page_json builds a page as a Json tree. append_page_json writes the same keys as text,
 * and the list replies use it to avoid building a tree per page. The unfiltered list is cached per
 * form in state.page_lists, tagged with the store's page_list_version read before the list.
 * Handlers that change pages signal state.changed after their store writes.
 */
#include "apps/desktop/local/pages.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/page_refresh.h"
#include "apps/desktop/local/databases.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/http/router.h"
#include "brantle-core/common/unicode_text.h"
#include "brantle-core/store/store.h"

namespace brantle::local {
namespace {

// The query of GET /api/pages, as the HTTP layer reads it.
struct PagesQuery {
  // True drops pages that have a record_id.
  bool navigation = false;
  // Keeps only pages whose parent is this id.
  std::optional<Uuid> parent_id;
  // Lists trashed pages instead of live ones.
  bool trash = false;
  bool limit = false;  // only its presence counts: the answer takes the paged form
  // Searched after trimming; empty or all white space means no search.
  std::optional<std::string> q;
};

HttpResponse bad_query(std::string_view name) {
  // Plain-text 400 naming the parameter, e.g. "invalid value for `trash`".
  return HttpResponse::text(400, "Failed to deserialize query string: invalid value for `" + std::string(name) + "`");
}

std::optional<bool> parse_bool(std::string_view text) {
  // Only the exact lowercase words count; "1" or "True" is refused.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// An unsigned 64-bit decimal with an optional leading "+".
bool is_u64(std::string_view text) {
  // One "+" is dropped, so "+5" passes. "-5", "++5", an empty text and anything above 2^64-1 fail,
  // because from_chars must consume the whole text without overflow.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::expected<PagesQuery, HttpResponse> read_pages_query(const HttpRequest& req) {
  auto params = query_params(req, {"navigation", "parent_id", "trash", "limit", "q"});
  if (!params) return std::unexpected(std::move(params.error()));
  PagesQuery out;
  for (auto& [name, value] : *params) {
    if (name == "navigation" || name == "trash") {
      auto b = parse_bool(value);
      if (!b) return std::unexpected(bad_query(name));
      (name == "trash" ? out.trash : out.navigation) = *b;
    } else if (name == "parent_id") {
      out.parent_id = Uuid::parse(value);
      if (!out.parent_id) return std::unexpected(bad_query(name));
    } else if (name == "limit") {
      // The value is checked but not kept.
      if (!is_u64(value)) return std::unexpected(bad_query(name));
      out.limit = true;
    } else {
      // Percent escapes may decode to bytes that are not UTF-8.
      out.q = valid_utf8(value);
    }
  }
  return out;
}

// A parent_id value of a body: absent or null is the top level, a UUID text
// is that page, anything else is refused.
std::expected<std::optional<Uuid>, ApiError> body_parent(const Json& value) {
  // JSON null means the top level; callers skip this when the key is absent.
  if (value.is_null()) return std::optional<Uuid>{};
  if (value.is_string()) {
    // A string that is not a UUID falls through to the 400, as do numbers, objects and arrays.
    if (auto id = Uuid::parse(value.get_ref<const std::string&>())) return std::optional<Uuid>{*id};
  }
  return std::unexpected(ApiError::make(400, "Invalid parent_id"));
}

HttpResponse page_reply(AppState& state, const PageRow& row, std::uint16_t status) {
  // If the local user cannot be read, its error replaces the page reply.
  auto owner = current_user_id(state);
  if (!owner) return error_reply(std::move(owner.error()));
  return HttpResponse::json(status, page_json(row, *owner));
}

HttpResponse page_reply(AppState& state, const Uuid& id, std::uint16_t status) {
  // Re-reads the page so the reply shows the store after the handler's writes.
  auto row = get_page(*state.store, id);
  if (!row) return error_reply(std::move(row.error()));
  return page_reply(state, *row, status);
}

}  // namespace

Json page_json(const PageRow& page, const Json& owner) {
  auto optional_id = [](const std::optional<Uuid>& id) { return id ? Json(id->to_string()) : Json(nullptr); };
  // A parent makes it "inherit"; a top-level page in a teamspace is "team"; any other is
  // "private".
  const char* visibility = page.parent_id ? "inherit" : page.teamspace_id ? "team" : "private";
  Json j = Json::object();
  j["available_offline"] = page.has_doc;
  // Permission levels are thresholds: 3 gives can_comment and can_edit but not can_manage.
  j["can_comment"] = page.permission >= 2;
  j["can_edit"] = page.permission >= 3;
  j["can_manage"] = page.permission >= 4;
  j["cover"] = nullptr;
  j["created_at"] = format_timestamp(page.created_at);
  j["database_id"] = optional_id(page.database_id);
  // An empty placeholder; get_page_with_document replaces it with the outline of the page's text.
  j["document"] = Json{{"content", Json::array()}, {"type", "doc"}};
  j["document_epoch"] = page_epoch(page);
  j["icon"] = page.icon;
  j["id"] = page.id.to_string();
  j["owner_id"] = owner;
  j["parent_id"] = optional_id(page.parent_id);
  j["public_token"] = nullptr;
  j["record_id"] = optional_id(page.record_id);
  j["revision"] = 1;
  j["title"] = page.title;
  j["trashed"] = page.trashed;
  j["updated_at"] = format_timestamp(page.updated_at);
  j["visibility"] = visibility;
  return j;
}

namespace {

// The id text goes in between quotes without escaping, so the id must need none.
void append_optional_id(std::string& out, const std::optional<std::string_view>& id) {
  if (!id) {
    out += "null";
    return;
  }
  out += '"';
  out += *id;
  out += '"';
}

}  // namespace

// Writes the same keys as page_json, in the same sorted order, so text and tree replies agree.
// owner_json is already JSON text and is inserted as is.
void append_page_json(std::string& out, const PageColumns& page, std::string_view owner_json) {
  auto boolean = [&](bool b) { out += b ? "true" : "false"; };
  out += "{\"available_offline\":";
  boolean(page.has_doc);
  out += ",\"can_comment\":";
  boolean(page.permission >= 2);
  out += ",\"can_edit\":";
  boolean(page.permission >= 3);
  out += ",\"can_manage\":";
  boolean(page.permission >= 4);
  out += ",\"cover\":null,\"created_at\":\"";
  out += format_timestamp(page.created_at);
  out += "\",\"database_id\":";
  append_optional_id(out, page.database_id);
  out += ",\"document\":{\"content\":[],\"type\":\"doc\"},\"document_epoch\":";
  // A stored epoch is written directly. Otherwise page_epoch runs on a row where only the id is
  // set, so only the id shapes the result.
  if (page.epoch) {
    append_json_text(out, *page.epoch);
  } else {
    // page_epoch's derived form; the id is a UUID text here.
    PageRow row;
    // A malformed id gives Uuid{} here rather than an error.
    row.id = Uuid::parse(page.id).value_or(Uuid{});
    append_json_text(out, page_epoch(row));
  }
  out += ",\"icon\":";
  append_json_text(out, page.icon);
  out += ",\"id\":\"";
  out += page.id;
  out += "\",\"owner_id\":";
  out += owner_json;
  out += ",\"parent_id\":";
  append_optional_id(out, page.parent_id);
  out += ",\"public_token\":null,\"record_id\":";
  append_optional_id(out, page.record_id);
  out += ",\"revision\":1,\"title\":";
  append_json_text(out, page.title);
  out += ",\"trashed\":";
  boolean(page.trashed);
  out += ",\"updated_at\":\"";
  out += format_timestamp(page.updated_at);
  out += "\",\"visibility\":\"";
  out += page.parent_id ? "inherit" : page.teamspace_id ? "team" : "private";
  out += "\"}";
}

// Converts a row into the column views the text form takes. The id texts are locals that outlive
// `c` until the append returns. Unlike the list path, the owner is dumped again for every page.
void append_page_json(std::string& out, const PageRow& page, const Json& owner) {
  std::string id = page.id.to_string();
  auto text_id = [](const std::optional<Uuid>& u) { return u ? std::optional<std::string>(u->to_string()) : std::nullopt; };
  auto parent = text_id(page.parent_id);
  auto database = text_id(page.database_id);
  auto record = text_id(page.record_id);
  auto teamspace = text_id(page.teamspace_id);
  auto view = [](const std::optional<std::string>& t) {
    return t ? std::optional<std::string_view>(*t) : std::nullopt;
  };
  PageColumns c;
  c.id = id;
  c.parent_id = view(parent);
  c.title = page.title;
  c.icon = page.icon;
  c.trashed = page.trashed;
  c.permission = page.permission;
  c.database_id = view(database);
  c.record_id = view(record);
  c.teamspace_id = view(teamspace);
  c.has_doc = page.has_doc;
  c.on_server = page.on_server;
  c.epoch = view(page.epoch);
  c.created_at = page.created_at;
  c.updated_at = page.updated_at;
  append_page_json(out, c, json_dump(owner));
}

ApiResult current_user_id(AppState& state) {
  auto me = local_user(state);
  if (!me) return std::unexpected(std::move(me.error()));
  auto it = me->find("id");
  // A local user without "id" gives a null owner rather than an error.
  return it == me->end() ? Json(nullptr) : *it;
}

// One paragraph per line, and a blank line gives an empty paragraph. "a\n\nb\n" gives three: "a",
// empty, "b". An empty text gives an empty array.
Json document_outline(std::string_view text) {
  Json nodes = Json::array();
  std::size_t pos = 0;
  // A final line feed ends the last line; it does not start another.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto trimmed = trim_white_space(line);
    if (trimmed.empty()) {
      nodes.push_back(Json{{"type", "paragraph"}});
    } else {
      nodes.push_back(Json{{"content", Json::array({Json{{"text", std::string(trimmed)}, {"type", "text"}}})},
                           {"type", "paragraph"}});
    }
  }
  return nodes;
}

namespace {

// Every page not in the trash (or only those outside records), as the
// statement hands them out, written straight into the reply.
CoreResult<std::string> write_page_list(AppState& state, const std::string& owner, bool navigation, bool paged) {
  std::string body;
  body.reserve(1024);
  // There is no paging: every matching page is in the one answer.
  body += paged ? "{\"has_more\":false,\"items\":[" : "[";
  bool first = true;
  // The owner is dumped once for the whole list. Pages come in the order visit_pages hands them
  // out.
  auto visited = state.store->visit_pages([&](const PageColumns& page) {
    if (navigation && page.record_id) return;
    if (!first) body += ',';
    first = false;
    append_page_json(body, page, owner);
  });
  // On a failed visit the partly written body is dropped.
  if (!visited) return fail(visited.error());
  body += paged ? "],\"next_cursor\":null}" : "]";
  return body;
}

}  // namespace

HttpResponse list_pages(HttpRequest& req, AppState& state) {
  auto query = read_pages_query(req);
  if (!query) return error_reply(std::move(query.error()));
  HttpResponse reply;
  reply.headers.push_back({"Content-Type", "application/json"});

  std::string_view search = query->q ? trim_white_space(*query->q) : std::string_view();
  // Only the unfiltered list is cached; trash, search or parent filters always read the store.
  if (!query->trash && search.empty() && !query->parent_id) {
    // The whole list, kept while nothing it shows has changed (the sync's
    // bookkeeping of pushed and pulled rows does not count): read the
    // version first, so that a change during the read makes it stale.
    const std::size_t form = (query->navigation ? 2 : 0) + (query->limit ? 1 : 0);
    const std::uint64_t version = state.store->page_list_version();
    auto kept = state.page_lists.with([&](PageListCache& c) {
      auto& e = c.forms[form];
      // Only the shared pointer leaves the lock; the copy into the reply happens outside it.
      return e.body && e.version == version ? e.body : nullptr;
    });
    if (kept) {
      reply.body = *kept;
      return reply;
    }
    auto owner = current_user_id(state);
    if (!owner) return error_reply(std::move(owner.error()));
    auto body = write_page_list(state, json_dump(*owner), query->navigation, query->limit);
    if (!body) return error_reply(std::move(body.error()));
    auto shared = std::make_shared<const std::string>(std::move(*body));
    state.page_lists.with([&](PageListCache& c) {
      auto& e = c.forms[form];
      // A request that read an older version never replaces a body from a newer one. An equal
      // version overwrites.
      if (!e.body || e.version <= version) e = PageListCache::Entry{version, shared};
    });
    reply.body = *shared;
    return reply;
  }

  auto owner = current_user_id(state);
  if (!owner) return error_reply(std::move(owner.error()));
  // Trash comes before search, and search before the full list. The parent and navigation filters
  // are applied afterwards in the loop, so trash with a parent_id lists that page's trashed
  // children.
  CoreResult<std::vector<PageRow>> rows = query->trash      ? state.store->list_trashed_pages()
                                          : !search.empty() ? state.store->search_pages(search)
                                                            : state.store->list_pages();
  if (!rows) return error_reply(std::move(rows.error()));

  // Written as text: a tree of every page's object costs several times more
  // to build and free than the answer takes to write.
  std::string& body = reply.body;
  // A guess of about 560 bytes per page, to avoid growing the string repeatedly.
  body.reserve(rows->size() * 560 + 64);
  body += query->limit ? "{\"has_more\":false,\"items\":[" : "[";
  bool first = true;
  for (const auto& row : *rows) {
    // An optional comparison: a top-level row never matches a parent_id filter.
    if (query->parent_id && row.parent_id != query->parent_id) continue;
    if (query->navigation && row.record_id) continue;
    if (!first) body += ',';
    first = false;
    append_page_json(body, row, *owner);
  }
  body += query->limit ? "],\"next_cursor\":null}" : "]";
  return reply;
}

HttpResponse create_page(HttpRequest& req, AppState& state) {
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  // A body that is not an object counts as one without keys.
  static const Json kNoKeys = Json::object();
  const Json& obj = body->is_object() ? *body : kNoKeys;

  std::optional<Uuid> parent;
  // An invalid parent_id is refused before anything is created. A null one is the top level, as
  // when the key is absent.
  if (auto it = obj.find("parent_id"); it != obj.end()) {
    auto p = body_parent(*it);
    if (!p) return error_reply(std::move(p.error()));
    parent = *p;
  }
  std::string title;
  // A title that is missing or not a string gives an empty title.
  if (auto it = obj.find("title"); it != obj.end() && it->is_string()) title = it->get<std::string>();

  auto id = state.store->create_page(parent, title);
  if (!id) return error_reply(std::move(id.error()));
  // From here on a failure leaves the new page in place.
  if (auto it = obj.find("icon"); it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    if (auto r = state.store->set_page_icon(*id, it->get_ref<const std::string&>()); !r) {
      return error_reply(std::move(r.error()));
    }
  }
  if (auto r = state.store->touch_recent(*id); !r) return error_reply(std::move(r.error()));
  state.changed.notify();
  // 201 with the page read back after the icon and recent writes.
  return page_reply(state, *id, 201);
}

// A coroutine: it holds the shared_ptr so the state lives across the co_await.
boost::asio::awaitable<HttpResponse> get_page_with_document(HttpRequest& req, std::shared_ptr<AppState> shared) {
  auto id = path_uuid(req);
  if (!id) co_return error_reply(std::move(id.error()));
  AppState& state = *shared;
  auto row = get_page(*state.store, *id);
  if (!row) co_return error_reply(std::move(row.error()));
  // Taken before the page is marked as opened; a failure counts as available
  // so that it never wakes the sync loop.
  bool available = state.store->is_available_offline(*id).value_or(true);
  (void)state.store->touch_recent(*id);  // the recent list is a convenience; the read goes on

  // A page that is on the server but has no local document is fetched first. The row is then read
  // again because the fetch may have stored it.
  if (row->on_server && !row->has_doc) {
    // Whatever the fetch does (stored, failed, too slow), the page is then
    // answered from the store as it stands.
    auto refreshing = refresh_page_document(shared, *id);
    co_await std::move(refreshing);
    row = get_page(*state.store, *id);
    if (!row) co_return error_reply(std::move(row.error()));
  } else if (!available) {
    // Only this branch signals a change for a page that was not available offline; the refresh
    // branch does not.
    state.changed.notify();
  }

  auto owner = current_user_id(state);
  if (!owner) co_return error_reply(std::move(owner.error()));
  Json page = page_json(*row, *owner);
  // An open room's document is current and already decoded; the store's
  // text of a page being edited would have to merge its update log.
  std::optional<std::string> text;
  // An open room's document takes precedence over the stored text.
  if (auto room = state.rooms.find(*id); room && room->doc) text = room->doc->plain_text(*state.store);
  if (!text) {
    auto stored = state.store->page_doc_text(*id);
    // No stored text gives an empty outline.
    text = stored ? std::move(*stored) : std::string();
  }
  page["document"] = Json{{"content", document_outline(*text)}, {"type", "doc"}};
  co_return api_response(std::move(page));
}

// Errors come in this order: bad id, bad body, page not found, then a body that is not an object.
HttpResponse update_page(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto body = json_body(req);
  if (!body) return error_reply(std::move(body.error()));
  // Every comparison below is against this first read.
  auto row = get_page(*state.store, *id);
  if (!row) return error_reply(std::move(row.error()));
  if (!body->is_object()) return error_reply(ApiError::make(400, "Expected a JSON object"));
  const Json& obj = *body;

  // Each key is its own transaction: a later failure keeps earlier changes.
  // The reply is the page as the last transaction left it.
  std::optional<PageRow> written;
  if (auto it = obj.find("title"); it != obj.end()) {
    // A non-string title is refused. Nothing has been written yet at this point.
    if (!it->is_string()) return error_reply(ApiError::make(400, "Invalid title"));
    const auto& title = it->get_ref<const std::string&>();
    if (title != row->title) {
      auto r = state.store->set_page_title(*id, title);
      if (!r) return error_reply(std::move(r.error()));
      written = std::move(*r);
    }
  }
  if (auto it = obj.find("icon"); it != obj.end()) {
    // A non-string icon, such as null, clears the icon.
    std::string icon = it->is_string() ? it->get<std::string>() : std::string();
    if (icon != row->icon) {
      auto r = state.store->set_page_icon(*id, icon);
      if (!r) return error_reply(std::move(r.error()));
      written = std::move(*r);
    }
  }
  if (auto it = obj.find("parent_id"); it != obj.end()) {
    auto parent = body_parent(*it);
    if (!parent) return error_reply(std::move(parent.error()));
    // Unchanged values cause no write. An invalid parent_id is refused after any title or icon
    // change was already written.
    if (*parent != row->parent_id) {
      auto r = state.store->move_page(*id, *parent);
      if (!r) return error_reply(std::move(r.error()));
      written = std::move(*r);
    }
  }
  // Also when nothing changed: the request passed its checks.
  state.changed.notify();
  return page_reply(state, written ? *written : *row, 200);
}

HttpResponse trash_page(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  // A missing page gives get_page's error before any trash write.
  if (auto row = get_page(*state.store, *id); !row) return error_reply(std::move(row.error()));
  if (auto r = state.store->trash_page(*id); !r) return error_reply(std::move(r.error()));
  // After the transaction, never inside it: the store's lock and the rooms'
  // lock are never held together.
  state.rooms.reset(*id);
  state.changed.notify();
  return status_reply(204);
}

HttpResponse restore_page(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  if (auto row = get_page(*state.store, *id); !row) return error_reply(std::move(row.error()));
  if (auto r = state.store->restore_page(*id); !r) return error_reply(std::move(r.error()));
  state.changed.notify();
  // 200 with the restored page as read back.
  return page_reply(state, *id, 200);
}

HttpResponse page_children(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto owner = current_user_id(state);
  if (!owner) return error_reply(std::move(owner.error()));
  // The parent itself is not looked up; the reply is whatever list_child_pages gives for the id.
  auto rows = state.store->list_child_pages(*id);
  if (!rows) return error_reply(std::move(rows.error()));
  Json items = Json::array();
  for (const auto& row : *rows) items.push_back(page_json(row, *owner));
  return api_response(std::move(items));
}

HttpResponse page_record_context(HttpRequest& req, AppState& state) {
  auto id = path_uuid(req);
  if (!id) return error_reply(std::move(id.error()));
  auto page = get_page(*state.store, *id);
  if (!page) return error_reply(std::move(page.error()));
  // Three 404 cases: the page is not a record's page, the record is gone, or its database is gone.
  // The store separates a failed read (the error) from an empty result.
  if (!page->record_id) return error_reply(ApiError::make(404, "Not found"));
  auto record = state.store->get_record(*page->record_id);
  if (!record) return error_reply(std::move(record.error()));
  if (!*record) return error_reply(ApiError::make(404, "Not found"));
  auto database = state.store->get_database((*record)->database_id);
  if (!database) return error_reply(std::move(database.error()));
  if (!*database) return error_reply(ApiError::make(404, "Not found"));
  auto database_obj = database_json(state, **database);
  if (!database_obj) return error_reply(std::move(database_obj.error()));
  auto record_obj = record_json(*state.store, **record);
  if (!record_obj) return error_reply(std::move(record_obj.error()));
  return api_response(Json{{"database", std::move(*database_obj)}, {"record", std::move(*record_obj)}});
}

// Fixed empty answers: no backlinks, and no linked or unlinked mentions.
HttpResponse page_backlinks(HttpRequest&, AppState&) { return api_response(Json::array()); }

HttpResponse page_mentions(HttpRequest&, AppState&) {
  return api_response(Json{{"linked", Json::array()}, {"unlinked", Json::array()}});
}

HttpResponse page_sidebar(HttpRequest&, AppState&) {
  // The sidebar always answers 404 with this message.
  return error_reply(ApiError::make(404, "This feature is not available in the desktop app"));
}

void register_page_routes(Router& r) {
  r.add("/api/pages", "GET", plain_handler<list_pages>());
  r.add("/api/pages", "POST", plain_handler<create_page>());
  r.add("/api/pages/sidebar", "GET", plain_handler<page_sidebar>());
  // Registered as a coroutine itself; the other handlers are wrapped by plain_handler.
  r.add("/api/pages/{id}", "GET", get_page_with_document);
  r.add("/api/pages/{id}", "PATCH", plain_handler<update_page>());
  r.add("/api/pages/{id}", "DELETE", plain_handler<trash_page>());
  r.add("/api/pages/{id}/restore", "POST", plain_handler<restore_page>());
  r.add("/api/pages/{id}/backlinks", "GET", plain_handler<page_backlinks>());
  r.add("/api/pages/{id}/mentions", "GET", plain_handler<page_mentions>());
  r.add("/api/pages/{id}/children", "GET", plain_handler<page_children>());
  r.add("/api/pages/{id}/record-context", "GET", plain_handler<page_record_context>());
}

}  // namespace brantle::local
