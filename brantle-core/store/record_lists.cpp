// The records list and the my-work list read a database's records with their
// pages and properties in a few statements of one read transaction, instead
// of one statement (and one implicit transaction) per record.

#include "brantle-core/store/record_lists.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/record_revisions.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {
namespace {

// The record query of list_records with the page's columns the lists show;
// the same join, filter and order, so the records come in the same order.
constexpr std::string_view kRecordsWithPages =
    "SELECT r.id,r.page_id,COALESCE(p.title,''),COALESCE(p.trashed,0),p.id IS NOT NULL,"
    "COALESCE(p.permission,0),COALESCE(p.created_at,0),COALESCE(p.updated_at,0),r.rowid FROM records r "
    "LEFT JOIN pages p ON p.id=r.page_id WHERE r.database_id=?1 ORDER BY r.created_at";
// Every property of every record of the database, by the record's rowid.
constexpr std::string_view kDatabaseProperties =
    "SELECT r.rowid,f.field,f.value FROM records r JOIN fields f ON f.entity_id=r.id "
    "WHERE r.database_id=?1 AND f.field LIKE 'p:%'";

// An id column parsed as it is read; its text is kept only when it is no
// UUID, for the error, which counts only when its record's turn comes.
struct ReadId {
  std::optional<Uuid> id;
  std::string bad_text;
  bool canonical = false;  // the stored text is id_text(id)
};

ReadId read_id(std::string_view text) {
  ReadId out;
  out.id = Uuid::parse(text);
  if (!out.id) out.bad_text = std::string(text);
  out.canonical = out.id && is_canonical_id(text);
  return out;
}

struct RawRecord {
  ReadId id, page_id;
  RecordListRow row;
  // Field name and value, parsed as read; a value that is not JSON keeps
  // its error for its record's turn.
  std::vector<std::pair<std::string, CoreResult<Json>>> fields;
};

// The page of a record whose stored page id is not in canonical form, looked
// up by its canonical text as a page read by id does.
CoreResult<void> read_page_by_canonical_id(store::Connection& conn, const Uuid& page_id, RecordListRow& out) {
  auto st = conn.prepare("SELECT permission,created_at,updated_at,title FROM pages WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id_text(page_id)); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  out.has_page = *more;
  out.permission = out.created_at = out.updated_at = 0;
  out.page_title = std::string();
  if (*more) {
    auto r = st->row<std::int64_t, std::int64_t, std::int64_t, std::string>();
    if (!r) return fail(r.error());
    std::tie(out.permission, out.created_at, out.updated_at, *out.page_title) = std::move(*r);
  }
  return {};
}

// The database's records as list_records gives them, each with its page's
// columns; the same failures in the same order (a record's properties, then
// its ids).
CoreResult<std::vector<RecordListRow>> read_records_with_pages(store::Connection& conn, const Uuid& database_id) {
  const std::string db_text = id_text(database_id);
  std::vector<RawRecord> raws;
  std::unordered_map<std::int64_t, std::size_t> by_rowid;
  {
    auto st = conn.prepare(kRecordsWithPages);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, db_text); !b) return fail(b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto r = st->row<std::string, std::string, std::string, bool, bool, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t>();
      if (!r) return fail(r.error());
      auto& [id_t, page_t, title, trashed, has_page, permission, created, updated, rowid] = *r;
      RawRecord raw;
      raw.id = read_id(id_t);
      raw.page_id = read_id(page_t);
      raw.row.record.title = std::move(title);
      raw.row.record.trashed = trashed;
      raw.row.has_page = has_page;
      raw.row.permission = permission;
      raw.row.created_at = created;
      raw.row.updated_at = updated;
      by_rowid.emplace(rowid, raws.size());
      raws.push_back(std::move(raw));
    }
  }
  {
    auto st = conn.prepare(kDatabaseProperties);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, db_text); !b) return fail(b.error());
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto r = st->row<std::int64_t, std::string, std::string>();
      if (!r) return fail(r.error());
      auto& [rowid, field, value] = *r;
      auto it = by_rowid.find(rowid);
      if (it == by_rowid.end()) continue;
      CoreResult<Json> parsed = parse_json(value);
      raws[it->second].fields.emplace_back(std::move(field), std::move(parsed));
    }
  }

  std::vector<RecordListRow> out;
  out.reserve(raws.size());
  for (auto& raw : raws) {
    // Field order, as the per-record read walks the fields' key: the first
    // unreadable value is the one that fails.
    std::sort(raw.fields.begin(), raw.fields.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json& properties = raw.row.record.properties;
    for (auto& [field, value] : raw.fields) {
      if (!value) return fail(value.error());
      properties[field.substr(std::min<std::size_t>(2, field.size()))] = std::move(*value);
    }
    // The record's own ids after its properties; the database id is the one
    // asked for (the rows were selected by its text).
    if (!raw.id.id) return fail(parse_id(raw.id.bad_text).error());
    if (!raw.page_id.id) return fail(parse_id(raw.page_id.bad_text).error());
    raw.row.record.id = *raw.id.id;
    raw.row.record.database_id = database_id;
    raw.row.record.page_id = *raw.page_id.id;
    // A page read goes by the canonical id text; the join by the stored one.
    if (!raw.page_id.canonical) {
      if (auto r = read_page_by_canonical_id(conn, raw.row.record.page_id, raw.row); !r) return fail(r.error());
    }
    out.push_back(std::move(raw.row));
  }
  return out;
}

}  // namespace

CoreResult<RecordListing> Store::list_record_listing(const Uuid& database_id) {
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<RecordListing> {
    RecordListing listing;
    auto records = read_records_with_pages(conn, database_id);
    if (!records) return fail(records.error());
    listing.records = std::move(*records);
    auto revision = store::database_revision(conn, database_id);
    if (!revision) return fail(revision.error());
    listing.revision = *revision;
    return listing;
  });
}

CoreResult<std::vector<TaskDatabase>> Store::read_task_databases() {
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<std::vector<TaskDatabase>> {
    auto rows = store::list_task_projects(conn);
    if (!rows) return fail(rows.error());
    std::vector<TaskDatabase> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      TaskDatabase task;
      auto database = store::get_database(conn, row.database_id);
      if (!database) return fail(database.error());
      task.database = std::move(*database);
      if (task.database && row.projects.is_array() && !row.projects.empty()) {
        auto records = read_records_with_pages(conn, row.database_id);
        if (!records) return fail(records.error());
        task.records = std::move(*records);
      }
      task.projects = std::move(row);
      out.push_back(std::move(task));
    }
    return out;
  });
}

}  // namespace brantle
