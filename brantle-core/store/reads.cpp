#include "brantle-core/store/reads.h"

#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

namespace {

CoreResult<Json> read_json_text(const std::string& text) {
  auto v = parse_json(text);
  if (!v) return fail(v.error());
  return std::move(*v);
}

using OptText = std::optional<std::string>;

CoreResult<PageRow> read_page_row(const Statement& st) {
  auto r = st.row<std::string, OptText, std::string, std::string, bool, std::int64_t, OptText, OptText, OptText,
                  bool, bool, OptText, std::int64_t, std::int64_t>();
  if (!r) return fail(r.error());
  auto& [id, parent, title, icon, trashed, permission, database, record, teamspace, has_doc, on_server, epoch,
         created, updated] = *r;
  // The id is parsed last, after every column has been read.
  auto parsed = parse_id(id);
  if (!parsed) return fail(parsed.error());
  return PageRow{*parsed,         parse_optional_id(parent), std::move(title),
                 std::move(icon), trashed,                   permission,
                 parse_optional_id(database), parse_optional_id(record), parse_optional_id(teamspace),
                 has_doc,         on_server,                 std::move(epoch),
                 created,         updated};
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
  auto r = st->row<std::string, std::string, std::string, std::string, std::string, std::string, std::int64_t>();
  if (!r) return fail(r.error());
  auto& [id_t, page_t, title, description, schema_t, views_t, permission] = *r;

  auto rid = parse_id(id_t);
  if (!rid) return fail(rid.error());
  auto pid = parse_id(page_t);
  if (!pid) return fail(pid.error());
  auto schema = read_json_text(schema_t);
  if (!schema) return fail(schema.error());
  auto views = read_json_text(views_t);
  if (!views) return fail(views.error());
  DatabaseRow row{*rid, *pid, std::move(title), std::move(description), std::move(*schema), std::move(*views),
                  permission};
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
      auto r = st->row<std::string, std::string, std::string, std::string, bool>();
      if (!r) return fail(r.error());
      auto& [id, database_id, page_id, title, trashed] = *r;
      Raw raw{std::move(id), std::move(database_id), std::move(page_id), {}};
      raw.row.title = std::move(title);
      raw.row.trashed = trashed;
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
      auto r = props->row<std::string, std::string>();
      if (!r) return fail(r.error());
      auto& [field, value_t] = *r;
      auto value = read_json_text(value_t);
      if (!value) return fail(value.error());
      raw.row.properties[field.substr(std::min<std::size_t>(2, field.size()))] = std::move(*value);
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
  // SQLite refuses LIKE patterns past 50,000 bytes; a long text is looked
  // up as a plain substring instead, folding ASCII case as LIKE does.
  constexpr std::size_t kLikePatternLimit = 40000;
  constexpr std::string_view kSearchLongTail =
      "LEFT JOIN page_docs s ON s.page_id=p.id WHERE NOT p.trashed AND (instr(lower(p.title), lower(?1)) > 0 OR "
      "instr(lower(s.text), lower(?1)) > 0) ORDER BY p.updated_at DESC LIMIT 100";
  if (pattern.size() >= kLikePatternLimit) {
    return store::list_pages_where(*conn_, kSearchLongTail, pattern.substr(1, pattern.size() - 2));
  }
  return store::list_pages_where(*conn_, store::kSearchPagesTail, pattern);
}

CoreResult<std::vector<PageRow>> Store::list_trashed_pages() {
  std::lock_guard lock(mu_);
  return store::list_pages_tail(*conn_, store::kTrashedPagesTail);
}

CoreResult<std::vector<PageRow>> Store::list_pages() {
  return store::read(*this, [](store::Connection& conn) { return store::list_pages_tail(conn, store::kListPagesTail); });
}

CoreResult<std::vector<PageRow>> Store::list_child_pages(const Uuid& parent_id) {
  return store::read(*this, [&](store::Connection& conn) {
    return store::list_pages_where(conn, store::kChildPagesTail, id_text(parent_id));
  });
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
    auto r = st->row<std::string, std::string, std::optional<std::string>, std::string, std::string, bool,
                     std::int64_t>();
    if (!r) return fail(r.error());
    auto& [id, page, parent, author, body, resolved, created] = *r;
    auto pid = parse_id(id);
    if (!pid) return fail(pid.error());
    auto ppage = parse_id(page);
    if (!ppage) return fail(ppage.error());
    CommentRow row{*pid, *ppage, store::parse_optional_id(parent), std::move(author), std::move(body), resolved,
                   created};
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
