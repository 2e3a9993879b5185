#include "brantle-core/store/reads.h"

#include <fmt/format.h>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

namespace {

CoreError column_error(int col, const char* what) {
  return CoreError::local_storage(fmt::format("column {} {}", col, what));
}

CoreResult<Json> read_json_text(const std::string& text) {
  auto v = parse_json(text);
  if (!v) return fail(v.error());
  return std::move(*v);
}

CoreResult<PageRow> read_page_row(const Statement& st) {
  PageRow row;
  auto id = read_text(st, 0);
  if (!id) return fail(id.error());
  row.parent_id = parse_optional_id(st.column_optional_text(1));
  auto title = read_text(st, 2);
  if (!title) return fail(title.error());
  row.title = std::move(*title);
  auto icon = read_text(st, 3);
  if (!icon) return fail(icon.error());
  row.icon = std::move(*icon);
  auto trashed = read_bool(st, 4);
  if (!trashed) return fail(trashed.error());
  row.trashed = *trashed;
  auto permission = read_int(st, 5);
  if (!permission) return fail(permission.error());
  row.permission = *permission;
  row.database_id = parse_optional_id(st.column_optional_text(6));
  row.record_id = parse_optional_id(st.column_optional_text(7));
  row.teamspace_id = parse_optional_id(st.column_optional_text(8));
  auto has_doc = read_bool(st, 9);
  if (!has_doc) return fail(has_doc.error());
  row.has_doc = *has_doc;
  auto on_server = read_bool(st, 10);
  if (!on_server) return fail(on_server.error());
  row.on_server = *on_server;
  row.epoch = st.column_optional_text(11);
  auto created = read_int(st, 12);
  if (!created) return fail(created.error());
  row.created_at = *created;
  auto updated = read_int(st, 13);
  if (!updated) return fail(updated.error());
  row.updated_at = *updated;
  // The id is parsed last, after every column has been read.
  auto parsed = parse_id(*id);
  if (!parsed) return fail(parsed.error());
  row.id = *parsed;
  return row;
}

CoreResult<std::vector<PageRow>> run_page_read(Connection& conn, std::string_view tail,
                                               const std::optional<std::string_view>& param) {
  std::string sql;
  sql.reserve(kPageQuery.size() + tail.size());
  sql.append(kPageQuery).append(tail);
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  std::vector<SqlValue> params;
  if (param) params.emplace_back(std::string(*param));
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  std::vector<PageRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto row = read_page_row(*st);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

CoreResult<std::string> read_text(const Statement& st, int col) {
  SqlValue v = st.column_value(col);
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  if (std::holds_alternative<std::monostate>(v)) return fail(column_error(col, "is NULL"));
  return fail(column_error(col, "is not text"));
}

CoreResult<std::int64_t> read_int(const Statement& st, int col) {
  if (st.column_is_null(col)) return fail(column_error(col, "is NULL"));
  SqlValue v = st.column_value(col);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return fail(column_error(col, "is not an integer"));
}

CoreResult<bool> read_bool(const Statement& st, int col) {
  auto v = read_int(st, col);
  if (!v) return fail(v.error());
  return *v != 0;
}

std::optional<Uuid> parse_optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Uuid::parse(*text);
}

CoreResult<std::vector<PageRow>> list_pages_where(Connection& conn, std::string_view tail, std::string_view param) {
  return run_page_read(conn, tail, param);
}

CoreResult<std::vector<PageRow>> list_pages_tail(Connection& conn, std::string_view tail) {
  return run_page_read(conn, tail, std::nullopt);
}

CoreResult<std::optional<DatabaseRow>> get_database(Connection& conn, const Uuid& id) {
  auto st = conn.prepare("SELECT id,page_id,title,description,schema,views,permission FROM databases WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id_text(id)); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<DatabaseRow>{};
  auto id_t = read_text(*st, 0);
  if (!id_t) return fail(id_t.error());
  auto page_t = read_text(*st, 1);
  if (!page_t) return fail(page_t.error());
  auto title = read_text(*st, 2);
  if (!title) return fail(title.error());
  auto description = read_text(*st, 3);
  if (!description) return fail(description.error());
  auto schema_t = read_text(*st, 4);
  if (!schema_t) return fail(schema_t.error());
  auto views_t = read_text(*st, 5);
  if (!views_t) return fail(views_t.error());
  auto permission = read_int(*st, 6);
  if (!permission) return fail(permission.error());

  DatabaseRow row;
  auto rid = parse_id(*id_t);
  if (!rid) return fail(rid.error());
  auto pid = parse_id(*page_t);
  if (!pid) return fail(pid.error());
  auto schema = read_json_text(*schema_t);
  if (!schema) return fail(schema.error());
  auto views = read_json_text(*views_t);
  if (!views) return fail(views.error());
  row.id = *rid;
  row.page_id = *pid;
  row.title = std::move(*title);
  row.description = std::move(*description);
  row.schema = std::move(*schema);
  row.views = std::move(*views);
  row.permission = *permission;
  return std::optional<DatabaseRow>{std::move(row)};
}

CoreResult<std::vector<RecordRow>> read_record_props(Connection& conn, std::string_view tail,
                                                     std::string_view id_text_param) {
  struct Raw {
    std::string id, database_id, page_id;
    RecordRow row;
  };
  std::vector<Raw> raws;
  {
    std::string sql =
        "SELECT r.id,r.database_id,r.page_id,COALESCE(p.title,''),COALESCE(p.trashed,0) FROM records r "
        "LEFT JOIN pages p ON p.id=r.page_id ";
    sql.append(tail);
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({std::string(id_text_param)}); !b) return fail(b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      Raw raw;
      auto a = read_text(*st, 0);
      if (!a) return fail(a.error());
      auto b = read_text(*st, 1);
      if (!b) return fail(b.error());
      auto c = read_text(*st, 2);
      if (!c) return fail(c.error());
      auto title = read_text(*st, 3);
      if (!title) return fail(title.error());
      auto trashed = read_bool(*st, 4);
      if (!trashed) return fail(trashed.error());
      raw.id = std::move(*a);
      raw.database_id = std::move(*b);
      raw.page_id = std::move(*c);
      raw.row.title = std::move(*title);
      raw.row.trashed = *trashed;
      raws.push_back(std::move(raw));
    }
  }

  std::vector<RecordRow> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    // The statement cache compiles the property query once for the listing.
    auto props = conn.prepare("SELECT field,value FROM fields WHERE entity_id=?1 AND field LIKE 'p:%'");
    if (!props) return fail(props.error());
    if (auto b = props->bind(1, raw.id); !b) return fail(b.error());
    for (;;) {
      auto more = props->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto field = read_text(*props, 0);
      if (!field) return fail(field.error());
      auto value_t = read_text(*props, 1);
      if (!value_t) return fail(value_t.error());
      auto value = read_json_text(*value_t);
      if (!value) return fail(value.error());
      raw.row.properties[field->substr(std::min<std::size_t>(2, field->size()))] = std::move(*value);
    }
    auto id = parse_id(raw.id);
    if (!id) return fail(id.error());
    auto db = parse_id(raw.database_id);
    if (!db) return fail(db.error());
    auto page = parse_id(raw.page_id);
    if (!page) return fail(page.error());
    raw.row.id = *id;
    raw.row.database_id = *db;
    raw.row.page_id = *page;
    out.push_back(std::move(raw.row));
  }
  return out;
}

}  // namespace store

// ---------------------------------------------------------------- Store reads

CoreResult<std::optional<PageRow>> Store::get_page(const Uuid& id) {
  std::lock_guard lock(mu_);
  auto rows = store::list_pages_where(*conn_, store::kPageByIdTail, id_text(id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<PageRow>{};
  return std::optional<PageRow>{std::move(rows->back())};
}

CoreResult<std::vector<PageRow>> Store::search_pages(std::string_view query) {
  // Only the surrounding "%" are wildcards: the user's own are dropped.
  std::string pattern = "%";
  for (char c : query) {
    if (c != '%' && c != '_') pattern.push_back(c);
  }
  pattern.push_back('%');
  std::lock_guard lock(mu_);
  return store::list_pages_where(*conn_, store::kSearchPagesTail, pattern);
}

CoreResult<std::vector<PageRow>> Store::list_trashed_pages() {
  std::lock_guard lock(mu_);
  return store::list_pages_tail(*conn_, store::kTrashedPagesTail);
}

CoreResult<std::optional<DatabaseRow>> Store::get_database(const Uuid& id) {
  std::lock_guard lock(mu_);
  return store::get_database(*conn_, id);
}

CoreResult<std::optional<RecordRow>> Store::get_record(const Uuid& id) {
  std::lock_guard lock(mu_);
  auto rows = store::read_record_props(*conn_, "WHERE r.id=?1", id_text(id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<RecordRow>{};
  return std::optional<RecordRow>{std::move(rows->back())};
}

CoreResult<std::vector<RecordRow>> Store::list_records(const Uuid& database_id) {
  std::lock_guard lock(mu_);
  return store::read_record_props(*conn_, "WHERE r.database_id=?1 ORDER BY r.created_at", id_text(database_id));
}

CoreResult<std::vector<CommentRow>> Store::list_comments(const Uuid& page_id) {
  std::lock_guard lock(mu_);
  auto st = conn_->prepare(
      "SELECT id,page_id,parent_id,author_name,body,resolved,created_at FROM comments WHERE page_id=?1 AND NOT "
      "deleted ORDER BY created_at");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id_text(page_id)); !b) return fail(b.error());
  std::vector<CommentRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto id = store::read_text(*st, 0);
    if (!id) return fail(id.error());
    auto page = store::read_text(*st, 1);
    if (!page) return fail(page.error());
    auto parent = st->column_optional_text(2);
    auto author = store::read_text(*st, 3);
    if (!author) return fail(author.error());
    auto body = store::read_text(*st, 4);
    if (!body) return fail(body.error());
    auto resolved = store::read_bool(*st, 5);
    if (!resolved) return fail(resolved.error());
    auto created = store::read_int(*st, 6);
    if (!created) return fail(created.error());
    CommentRow row;
    auto pid = parse_id(*id);
    if (!pid) return fail(pid.error());
    auto ppage = parse_id(*page);
    if (!ppage) return fail(ppage.error());
    row.id = *pid;
    row.page_id = *ppage;
    row.parent_id = store::parse_optional_id(parent);
    row.author_name = std::move(*author);
    row.body = std::move(*body);
    row.resolved = *resolved;
    row.created_at = *created;
    rows.push_back(std::move(row));
  }
  return rows;
}

CoreResult<std::vector<DatabaseRow>> collect_databases(const std::vector<std::string>& ids, Store& store) {
  std::vector<DatabaseRow> out;
  for (const auto& text : ids) {
    auto id = parse_id(text);
    if (!id) return fail(id.error());
    auto row = store.get_database(*id);
    if (!row) return fail(row.error());
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

}  // namespace brantle
