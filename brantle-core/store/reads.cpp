/*
 * Reads pages, databases, records and comments out of the SQLite store and turns each row into a
 * row struct. Every page read appends a tail to kPageQuery, binds its parameters in order, steps
 * to the end and converts each row through read_page_row. visit_pages_tail reads the same columns
 * as views and hands them to a callback, keeping read_page_row's order of failures. Record reads
 * first collect the record rows, then run one property query per record. Store methods run these
 * helpers either through store::read_only, read or write with a lambda that receives the
 * connection, or directly on conn_ under mu_.
 */
#include "brantle-core/store/reads.h"

#include "brantle-core/store/ids.h"
#include "brantle-core/store/search_index.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

namespace {

// Turns parse_json's result into a CoreResult, moving the parsed value out; a parse error is
// passed on unchanged.
CoreResult<Json> read_json_text(const std::string& text) {
  auto v = parse_json(text);
  if (!v) return fail(v.error());
  return std::move(*v);
}

using OptText = std::optional<std::string>;

// The fourteen types must follow kPageQuery's column order, because row<> reads them all at once
// and a mismatched column fails before any id is looked at. The optional id columns go through
// parse_optional_id, so a parent, database, record or teamspace text that is no UUID becomes none;
// only the page's own id can fail the row.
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

// The whole read fails at the first bad statement, bind, step or row, so a caller never receives
// part of a result.
CoreResult<std::vector<PageRow>> run_page_read(Connection& conn, std::string_view tail,
                                               const std::vector<SqlValue>& params) {
  std::string sql;
  sql.reserve(kPageQuery.size() + tail.size());
  sql.append(kPageQuery).append(tail);
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  // Values bind by position: params[0] is ?1 and params[1] is ?2, which search_pages relies on
  // when it passes {pattern, phrase}.
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  std::vector<PageRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    // step yields false once the rows run out, which ends the read successfully.
    if (!*more) break;
    auto row = read_page_row(*st);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The stored id text in canonical form (as is when it already is, else
// rewritten into `scratch`); none when it is no UUID.
std::optional<std::string_view> canonical_id(std::string_view text, std::string& scratch) {
  // Here the returned view aliases `text` itself; on the path below it aliases `scratch`. Either
  // way it lives only as long as the string it points into.
  if (is_canonical_id(text)) return text;
  auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  // Overwriting scratch invalidates any view taken from it for an earlier row, so each id column
  // needs its own scratch string.
  scratch = id->to_string();
  return std::string_view(scratch);
}

// An optional id column read as read_page_row reads it.
std::optional<std::string_view> optional_id_column(const Statement& st, int i, std::string& scratch) {
  // NULL gives none, and so does text that is no UUID, matching what parse_optional_id gives
  // read_page_row.
  if (st.column_is_null(i)) return std::nullopt;
  return canonical_id(st.column_view(i), scratch);
}

// A required text column, failing as Statement::column<std::string> does.
CoreResult<std::string_view> text_column(const Statement& st, int i) {
  // A non-TEXT value is checked through column<std::string>, so it fails or passes exactly as
  // read_page_row's typed read would. When it passes, the view is taken of the same column.
  if (st.column_type(i) == SQLITE_TEXT) return st.column_view(i);
  if (auto r = st.column<std::string>(i); !r) return fail(r.error());
  return st.column_view(i);
}

}  // namespace

// Binds no parameters, so it suits only parameterless tails such as kListPagesTail.
CoreResult<void> visit_pages_tail(Connection& conn, std::string_view tail,
                                  const std::function<void(const PageColumns&)>& visit) {
  std::string sql;
  sql.reserve(kPageQuery.size() + tail.size());
  sql.append(kPageQuery).append(tail);
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  // One scratch per id column, so rewriting a row's parent id cannot clobber its database id. They
  // are reused across rows.
  std::string id_scratch, parent_scratch, database_scratch, record_scratch, teamspace_scratch;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    PageColumns c;
    // Columns in order, the first failure wins, the id's check last: as
    // read_page_row does.
    auto id = text_column(*st, 0);
    if (!id) return fail(id.error());
    c.parent_id = optional_id_column(*st, 1, parent_scratch);
    auto title = text_column(*st, 2);
    if (!title) return fail(title.error());
    auto icon = text_column(*st, 3);
    if (!icon) return fail(icon.error());
    auto trashed = st->column<bool>(4);
    if (!trashed) return fail(trashed.error());
    auto permission = st->column<std::int64_t>(5);
    if (!permission) return fail(permission.error());
    c.database_id = optional_id_column(*st, 6, database_scratch);
    c.record_id = optional_id_column(*st, 7, record_scratch);
    c.teamspace_id = optional_id_column(*st, 8, teamspace_scratch);
    auto has_doc = st->column<bool>(9);
    if (!has_doc) return fail(has_doc.error());
    auto on_server = st->column<bool>(10);
    if (!on_server) return fail(on_server.error());
    // A NULL epoch leaves c.epoch unset; any other value is taken as a view without a type check.
    if (!st->column_is_null(11)) c.epoch = st->column_view(11);
    auto created = st->column<std::int64_t>(12);
    if (!created) return fail(created.error());
    auto updated = st->column<std::int64_t>(13);
    if (!updated) return fail(updated.error());
    auto canonical = canonical_id(*id, id_scratch);
    // parse_id is run again only to produce the same error read_page_row returns for this id text.
    if (!canonical) return fail(parse_id(*id).error());  // the row read's error
    c.id = *canonical;
    c.title = *title;
    c.icon = *icon;
    c.trashed = *trashed;
    c.permission = *permission;
    c.has_doc = *has_doc;
    c.on_server = *on_server;
    c.created_at = *created;
    c.updated_at = *updated;
    // visit is called once per row, before the next step. c holds views into the current row or
    // the scratch strings, so the callback must copy anything it keeps.
    visit(c);
  }
}

std::optional<Uuid> parse_optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Uuid::parse's none passes straight through, so unparsable text gives none instead of an error.
  return Uuid::parse(*text);
}

CoreResult<std::vector<PageRow>> list_pages_where(Connection& conn, std::string_view tail, std::string_view param) {
  // The one text is copied into a string value and bound as ?1.
  return run_page_read(conn, tail, {std::string(param)});
}

CoreResult<std::vector<PageRow>> list_pages_tail(Connection& conn, std::string_view tail) {
  return run_page_read(conn, tail, {});
}

// Reads at most one row. A bad id, page id, schema JSON or views JSON fails the whole read,
// checked in that order, rather than giving none.
CoreResult<std::optional<DatabaseRow>> get_database(Connection& conn, const Uuid& id) {
  auto st = conn.prepare("SELECT id,page_id,title,description,schema,views,permission FROM databases WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id_text(id)); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  // No matching row gives success with an empty optional.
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

// Works in two phases. The record statement is stepped to completion inside its own block, so it
// is finished before any property statement runs. The ids are kept as text until after each
// record's properties, so a property's JSON error wins over a bad id.
CoreResult<std::vector<RecordRow>> read_record_props(Connection& conn, std::string_view tail,
                                                     std::string_view id_text_param) {
  struct Raw {
    std::string id, database_id, page_id;
    RecordRow row;
  };
  std::vector<Raw> raws;
  {
    // The LEFT JOIN keeps records whose page row is missing; COALESCE gives them title '' and
    // trashed 0.
    std::string sql =
        "SELECT r.id,r.database_id,r.page_id,COALESCE(p.title,''),COALESCE(p.trashed,0) FROM records r "
        "LEFT JOIN pages p ON p.id=r.page_id ";
    sql.append(tail);
    auto st = conn.prepare(sql);
    if (!st) return fail(st.error());
    // The tail is expected to use ?1 for this id text.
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
    // Properties are looked up by the record's stored id text, not a canonical rewrite of it.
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
      // Strips the two-character prefix, so "p:status" becomes "status". LIKE folds ASCII case, so
      // "P:x" also matches and also loses two characters. A later duplicate name overwrites the
      // earlier value.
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
  // If the id matched more than one row, back() keeps the last one.
  auto rows = store::read_only(
      *this, [&](store::Connection& conn) { return store::list_pages_where(conn, store::kPageByIdTail, id_text(id)); });
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<PageRow>{};
  return std::optional<PageRow>{std::move(rows->back())};
}

CoreResult<std::vector<PageRow>> Store::search_pages(std::string_view query) {
  // Only the surrounding "%" are wildcards: the user's own are dropped.
  std::string needle;
  for (char c : query) {
    // Without an ESCAPE clause these characters cannot be matched literally, so they are removed:
    // "50%_off" becomes "50off".
    if (c != '%' && c != '_') needle.push_back(c);
  }
  // An empty query gives "%%", which LIKE matches against any title.
  std::string pattern = "%" + needle + "%";
  // SQLite refuses LIKE patterns past 50,000 bytes; a long text is looked
  // up as a plain substring instead, folding ASCII case as LIKE does.
  constexpr std::size_t kLikePatternLimit = 40000;
  constexpr std::string_view kSearchLongTail =
      "LEFT JOIN page_docs s ON s.page_id=p.id WHERE NOT p.trashed AND (instr(lower(p.title), lower(?1)) > 0 OR "
      "instr(lower(s.text), lower(?1)) > 0) ORDER BY p.updated_at DESC LIMIT 100";
  // Example: a 39,998-byte needle makes a 40,000-byte pattern and takes this path. The needle is
  // bound here, not the pattern, because instr needs no wildcards.
  if (pattern.size() >= kLikePatternLimit) {
    std::lock_guard lock(mu_);
    return store::list_pages_where(*conn_, kSearchLongTail, needle);
  }
  // When search_phrase yields no full-text expression, the plain LIKE scan runs over every
  // non-trashed page.
  auto phrase = store::search_phrase(needle);
  if (!phrase) {
    std::lock_guard lock(mu_);
    return store::list_pages_where(*conn_, store::kSearchPagesTail, pattern);
  }
  // The index narrows the pages the LIKE looks at; pages changed since their
  // entry was made are looked at anyway, so a refresh that fails (or is cut
  // short) costs time, never a hit.
  constexpr std::int64_t kRefreshBatch = 500;
  // A failed count falls back to 1 through value_or, so a refresh is still attempted.
  bool stale = store::read(*this, [](store::Connection& conn) { return store::stale_search_pages(conn); }).value_or(1) > 0;
  if (stale) {
    (void)store::write(*this, [&](store::Connection& conn) { return store::refresh_search_index(conn, kRefreshBatch); });
  }
  // Many candidates: the pages are walked newest first through
  // pages_updated and the walk stops at the 100th hit, so a word found
  // everywhere costs 100 LIKEs, not one per page. Few: they are looked up
  // and sorted, instead of walking every page. Either way ties come in rowid
  // order, as the sort of the plain search leaves them.
  constexpr std::int64_t kWalkFrom = 300;
  // The inner LIMIT caps the count at 300. Because kWalkFrom equals that cap, the walk is chosen
  // only when the cap is reached: 299 matches go through the sort, and 300 or more count as 300
  // and walk.
  constexpr std::string_view kCandidates =
      "SELECT count(*) FROM (SELECT rowid FROM page_search WHERE page_search MATCH ?1 LIMIT 300)";
  // INDEXED BY makes SQLite scan pages_updated in updated_at order; if that index does not exist,
  // SQLite fails the statement. Candidates are the full-text hits plus the stale pages; ?1 is the
  // LIKE pattern and ?2 the phrase.
  constexpr std::string_view kWalkTail =
      "INDEXED BY pages_updated LEFT JOIN page_docs s ON s.page_id=p.id WHERE p.rowid IN (SELECT rowid FROM "
      "page_search WHERE page_search MATCH ?2 UNION SELECT page_rowid FROM page_search_stale) AND NOT p.trashed AND "
      "(p.title LIKE ?1 OR s.text LIKE ?1) ORDER BY p.updated_at DESC, p.rowid LIMIT 100";
  // The same filter without a forced index, so SQLite may look the candidate rowids up and sort
  // them.
  constexpr std::string_view kSortTail =
      "LEFT JOIN page_docs s ON s.page_id=p.id WHERE p.rowid IN (SELECT rowid FROM page_search WHERE page_search "
      "MATCH ?2 UNION SELECT page_rowid FROM page_search_stale) AND NOT p.trashed AND (p.title LIKE ?1 OR s.text "
      "LIKE ?1) ORDER BY p.updated_at DESC, p.rowid LIMIT 100";
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<std::vector<PageRow>> {
    auto candidates = conn.query_value(kCandidates, {*phrase});
    if (!candidates) return fail(candidates.error());
    // A missing or non-integer count leaves n null, which chooses the sort.
    const auto* n = *candidates ? std::get_if<std::int64_t>(&**candidates) : nullptr;
    const bool walk = n && *n >= kWalkFrom;
    return store::run_page_read(conn, walk ? kWalkTail : kSortTail, {pattern, *phrase});
  });
}

CoreResult<std::vector<PageRow>> Store::list_trashed_pages() {
  // Trashed pages, most recently updated first.
  return store::read_only(*this,
                          [](store::Connection& conn) { return store::list_pages_tail(conn, store::kTrashedPagesTail); });
}

CoreResult<std::vector<PageRow>> Store::list_pages() {
  // Non-trashed pages in creation order.
  return store::read_only(*this, [](store::Connection& conn) { return store::list_pages_tail(conn, store::kListPagesTail); });
}

CoreResult<void> Store::visit_pages(const std::function<void(const PageColumns&)>& visit) {
  // Yields the same rows as list_pages, delivered as views while read_only runs the lambda.
  return store::read_only(*this,
                          [&](store::Connection& conn) { return store::visit_pages_tail(conn, store::kListPagesTail, visit); });
}

CoreResult<std::vector<PageRow>> Store::list_child_pages(const Uuid& parent_id) {
  // Non-trashed children only; record pages (record_id set) are excluded.
  return store::read_only(*this, [&](store::Connection& conn) {
    return store::list_pages_where(conn, store::kChildPagesTail, id_text(parent_id));
  });
}

CoreResult<std::optional<DatabaseRow>> Store::get_database(const Uuid& id) {
  // Takes mu_ itself; the free store::get_database serves callers that already hold the
  // connection.
  std::lock_guard lock(mu_);
  return store::get_database(*conn_, id);
}

CoreResult<std::optional<RecordRow>> Store::get_record(const Uuid& id) {
  std::lock_guard lock(mu_);
  // r.id is compared with the canonical id text, and back() keeps the last row if more than one
  // matched.
  auto rows = store::read_record_props(*conn_, "WHERE r.id=?1", id_text(id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<RecordRow>{};
  return std::optional<RecordRow>{std::move(rows->back())};
}

CoreResult<std::vector<RecordRow>> Store::list_records(const Uuid& database_id) {
  std::lock_guard lock(mu_);
  // Oldest record first. Records whose page is trashed are included, with their trashed flag set.
  return store::read_record_props(*conn_, "WHERE r.database_id=?1 ORDER BY r.created_at", id_text(database_id));
}

CoreResult<std::vector<CommentRow>> Store::list_comments(const Uuid& page_id) {
  std::lock_guard lock(mu_);
  // Comments marked deleted are left out; the rest come oldest first.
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
    // A parent id that is no UUID becomes none; a bad comment id or page id fails the whole
    // listing.
    CommentRow row{*pid, *ppage, store::parse_optional_id(parent), std::move(author), std::move(body), resolved,
                   created};
    rows.push_back(std::move(row));
  }
  return rows;
}

CoreResult<std::vector<DatabaseRow>> collect_databases(const std::vector<std::string>& ids, Store& store) {
  std::vector<DatabaseRow> out;
  for (const auto& text : ids) {
    // A bad id text fails the call and discards the rows already collected.
    auto id = parse_id(text);
    if (!id) return fail(id.error());
    auto row = store.get_database(*id);
    if (!row) return fail(row.error());
    // A database with no row is skipped.
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

}  // namespace brantle
