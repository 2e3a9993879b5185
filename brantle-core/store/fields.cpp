/*
 * Reads and writes the fields table, which holds for each entity and field a current value with
 * its clock and an optional base value with its own clock. write_field sets the current value, and
 * the base as well when acknowledged; set_field_base moves only the base. apply_field_to_row
 * copies a field into the typed columns of the kind's table, and has_pending_change looks in the
 * outbox. The remaining helpers append to the log, history and issues tables, read an entity's
 * searchable text, and check a page's permission and trash state.
 */
#include "brantle-core/store/fields.h"

#include <fmt/format.h>

#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/reads.h"

namespace brantle {

const char* entity_kind_name(EntityKind kind) {
  switch (kind) {
    case EntityKind::Page: return "page";
    case EntityKind::Database: return "database";
    case EntityKind::Record: return "record";
    case EntityKind::Comment: return "comment";
  }
  // Reached only by a value outside the four enumerators, which is named as a page.
  return "page";
}

const char* entity_kind_table(EntityKind kind) {
  switch (kind) {
    case EntityKind::Page: return "pages";
    case EntityKind::Database: return "databases";
    case EntityKind::Record: return "records";
    case EntityKind::Comment: return "comments";
  }
  // A value outside the four enumerators maps to the pages table.
  return "pages";
}

namespace store {

namespace {

// A page's text is its title, a newline, then the document's plain text, with nothing after the
// newline when the page has no page_docs row. No page row gives an empty optional, and so does a
// NULL title, because concatenating with NULL yields NULL.
CoreResult<std::optional<std::string>> page_text(Connection& conn, const std::string& page_id) {
  auto st = conn.prepare(
      "SELECT p.title || char(10) || COALESCE(d.text,'') FROM pages p LEFT JOIN page_docs d ON d.page_id=p.id "
      "WHERE p.id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, page_id); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<std::string>{};
  return st->column_optional_text(0);
}

// Binds one id, returns the first column of the first row, and gives an empty optional both for no
// row and for a NULL value.
CoreResult<std::optional<std::string>> single_text(Connection& conn, std::string_view sql, const std::string& id) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<std::string>{};
  return st->column_optional_text(0);
}

}  // namespace

// Returns an empty optional when the entity has no row for the field. value and hlc are read as
// required text, while the base columns may be NULL; base_value is parsed only when present and
// stays unset otherwise.
CoreResult<std::optional<FieldState>> read_field_state(Connection& conn, const Uuid& id, std::string_view field) {
  auto st = conn.prepare("SELECT value,hlc,base_value,base_hlc FROM fields WHERE entity_id=?1 AND field=?2");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all({id_text(id), std::string(field)}); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<FieldState>{};
  auto value_t = st->column<std::string>(0);
  if (!value_t) return fail(value_t.error());
  auto hlc = st->column<std::string>(1);
  if (!hlc) return fail(hlc.error());
  auto base_t = st->column_optional_text(2);
  auto base_hlc = st->column_optional_text(3);
  FieldState state;
  auto value = parse_json(*value_t);
  if (!value) return fail(value.error());
  state.value = std::move(*value);
  state.hlc = std::move(*hlc);
  if (base_t) {
    auto base = parse_json(*base_t);
    if (!base) return fail(base.error());
    state.base_value = std::move(*base);
  }
  state.base_hlc = std::move(base_hlc);
  return std::optional<FieldState>{std::move(state)};
}

CoreResult<void> set_field_base(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                                std::string_view hlc) {
  // A new row starts with value and hlc equal to the base; an existing row keeps its current value
  // and clock, and only its base changes.
  auto r = conn.execute(
      "INSERT INTO fields(entity_id,field,value,hlc,base_value,base_hlc) VALUES(?1,?2,?3,?4,?3,?4) "
      "ON CONFLICT(entity_id,field) DO UPDATE SET base_value=excluded.base_value,base_hlc=excluded.base_hlc",
      {id_text(id), std::string(field), json_dump(value), std::string(hlc)});
  if (!r) return fail(r.error());
  return {};
}

CoreResult<void> write_field(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                             std::string_view hlc, bool acknowledged) {
  std::vector<SqlValue> params{id_text(id), std::string(field), json_dump(value), std::string(hlc)};
  // An acknowledged write moves the base to the new value too, so value and base agree afterwards.
  // An unacknowledged write changes only value and hlc, and a new row then has no base.
  auto r = acknowledged
               ? conn.execute(
                     "INSERT INTO fields(entity_id,field,value,hlc,base_value,base_hlc) VALUES(?1,?2,?3,?4,?3,?4) "
                     "ON CONFLICT(entity_id,field) DO UPDATE SET value=excluded.value,hlc=excluded.hlc,"
                     "base_value=excluded.value,base_hlc=excluded.hlc",
                     params)
               : conn.execute(
                     "INSERT INTO fields(entity_id,field,value,hlc) VALUES(?1,?2,?3,?4) "
                     "ON CONFLICT(entity_id,field) DO UPDATE SET value=excluded.value,hlc=excluded.hlc",
                     params);
  if (!r) return fail(r.error());
  return {};
}

CoreResult<bool> has_pending_change(Connection& conn, const Uuid& id, std::string_view field) {
  // True when the outbox holds an operation on this field of the entity, or a field-less operation
  // whose name ends in ".create", since such a creation carries every field. For example, a queued
  // record.create for the entity makes each of its fields pending.
  auto v = conn.query_value(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE entity_id=?1 AND (field=?2 OR (field IS NULL AND op LIKE "
      "'%.create')))",
      {id_text(id), std::string(field)});
  if (!v) return fail(v.error());
  return v->has_value() && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) != 0;
}

CoreResult<void> apply_field_to_row(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                    const Json& value) {
  // Text columns take a string value, else ""; flags take a boolean, else 0.
  const auto text = [&] { return value.is_string() ? value.get<std::string>() : std::string(); };
  const auto flag = [&] { return static_cast<std::int64_t>(value.is_boolean() && value.get<bool>() ? 1 : 0); };
  const std::string id_t = id_text(id);
  // Starts as success, so a field with no column in the kind's table is a no-op that still returns
  // success.
  CoreResult<std::int64_t> r = 0;
  switch (kind) {
    case EntityKind::Page:
      if (field == "title") {
        // Only a title change also updates the page's updated_at.
        r = conn.execute("UPDATE pages SET title=?2,updated_at=?3 WHERE id=?1", {id_t, text(), conn.now_ms()});
      } else if (field == "icon") {
        r = conn.execute("UPDATE pages SET icon=?2 WHERE id=?1", {id_t, text()});
      } else if (field == "parent_id") {
        SqlValue parent = std::monostate{};
        // Any non-string value, null included, clears the parent.
        if (value.is_string()) parent = value.get<std::string>();
        r = conn.execute("UPDATE pages SET parent_id=?2 WHERE id=?1", {id_t, std::move(parent)});
      } else if (field == "trashed") {
        r = conn.execute("UPDATE pages SET trashed=?2 WHERE id=?1", {id_t, flag()});
      }
      break;
    case EntityKind::Database:
      if (field == "title") {
        r = conn.execute("UPDATE databases SET title=?2 WHERE id=?1", {id_t, text()});
      } else if (field == "description") {
        r = conn.execute("UPDATE databases SET description=?2 WHERE id=?1", {id_t, text()});
      } else if (field == "schema") {
        r = conn.execute("UPDATE databases SET schema=?2 WHERE id=?1", {id_t, json_dump(value)});
      }
      break;
    case EntityKind::Record:
      // A record's values live only in `fields`.
      break;
    case EntityKind::Comment:
      if (field == "body") {
        r = conn.execute("UPDATE comments SET body=?2 WHERE id=?1", {id_t, text()});
      } else if (field == "resolved") {
        r = conn.execute("UPDATE comments SET resolved=?2 WHERE id=?1", {id_t, flag()});
      } else if (field == "deleted") {
        r = conn.execute("UPDATE comments SET deleted=?2 WHERE id=?1", {id_t, flag()});
      }
      break;
  }
  if (!r) return fail(r.error());
  return {};
}

CoreResult<void> touch_log(Connection& conn, EntityKind kind, const Uuid& id) {
  std::vector<SqlValue> params{std::string(entity_kind_name(kind)), id_text(id)};
  // Deleting first leaves a single log row per kind and entity: the one inserted just after.
  if (auto r = conn.execute("DELETE FROM log WHERE kind=?1 AND entity_id=?2", params); !r) return fail(r.error());
  if (auto r = conn.execute("INSERT INTO log(kind,entity_id) VALUES(?1,?2)", params); !r) return fail(r.error());
  return {};
}

CoreResult<void> insert_history(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                                std::string_view hlc, std::string_view outcome) {
  // Every row written here is marked with source "local".
  auto r = conn.execute(
      "INSERT INTO history(entity_id,field,value,hlc,source,outcome,at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
      {id_text(id), std::string(field), json_dump(value), std::string(hlc), std::string("local"),
       std::string(outcome), conn.now_ms()});
  if (!r) return fail(r.error());
  return {};
}

CoreResult<std::optional<std::string>> entity_text(Connection& conn, EntityKind kind, const Uuid& id) {
  switch (kind) {
    case EntityKind::Page: return page_text(conn, id_text(id));
    case EntityKind::Database: return single_text(conn, "SELECT title FROM databases WHERE id=?1", id_text(id));
    case EntityKind::Comment: return single_text(conn, "SELECT body FROM comments WHERE id=?1", id_text(id));
    // A record's text is the text of its page; a record with no row or no page id gives an empty
    // optional.
    case EntityKind::Record: {
      auto page = single_text(conn, "SELECT page_id FROM records WHERE id=?1", id_text(id));
      if (!page) return fail(page.error());
      if (!*page) return std::optional<std::string>{};
      auto page_id = parse_id(**page);
      if (!page_id) return fail(page_id.error());
      return page_text(conn, id_text(*page_id));
    }
  }
  return std::optional<std::string>{};
}

CoreResult<void> insert_issue(Connection& conn, const Uuid& change_id, std::string_view op, const Uuid& entity_id,
                              std::string_view reason, const std::optional<std::string>& local_copy) {
  // Each issue gets a fresh random id, and an absent local copy is stored as NULL.
  auto r = conn.execute(
      "INSERT INTO issues(id,change_id,op,entity_id,reason,local_copy,at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
      {id_text(Uuid::new_v4()), id_text(change_id), std::string(op), id_text(entity_id), std::string(reason),
       local_copy ? SqlValue(*local_copy) : SqlValue(std::monostate{}), conn.now_ms()});
  if (!r) return fail(r.error());
  return {};
}

CoreResult<void> check_page_writable(Connection& conn, const Uuid& page_id, std::int64_t level) {
  auto st = conn.prepare("SELECT permission,trashed FROM pages WHERE id=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id_text(page_id)); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  // A missing page fails as not_found before the permission and trash checks run.
  if (!*more) return fail(CoreError::not_found(fmt::format("page {}", id_text(page_id))));
  auto permission = st->column<std::int64_t>(0);
  if (!permission) return fail(permission.error());
  auto trashed = st->column<bool>(1);
  if (!trashed) return fail(trashed.error());
  // Permission first: a read-only trashed page reports read only.
  if (*permission < level) {
    return fail(CoreError::read_only(fmt::format("this account cannot change page {}", id_text(page_id))));
  }
  if (*trashed) return fail(CoreError::invalid_input("the page is in the trash"));
  return {};
}

// Fails as not_found when no record row exists or its page_id is NULL; otherwise the stored text
// is parsed into an id.
CoreResult<Uuid> record_page_id(Connection& conn, const Uuid& record_id) {
  auto text = single_text(conn, "SELECT page_id FROM records WHERE id=?1", id_text(record_id));
  if (!text) return fail(text.error());
  if (!*text) return fail(CoreError::not_found(fmt::format("record {}", id_text(record_id))));
  return parse_id(**text);
}

}  // namespace store

}  // namespace brantle
