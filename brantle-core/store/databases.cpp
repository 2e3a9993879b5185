// The transactions of the databases and records API: creating a database on a
// new or an existing page, changing its schema, creating records and
// changing their properties. Each is one write transaction.

#include "brantle-core/store/databases.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_changes.h"
#include "brantle-core/store/record_revisions.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace {

// The icon of a page made for a new database (U+1F5C3 U+FE0F).
constexpr std::string_view kDatabaseIcon = "\xF0\x9F\x97\x83\xEF\xB8\x8F";

// Field name of a record property in the fields table and in record.create clocks: property id
// "status" becomes "p:status".
std::string property_field(std::string_view property_id) {
  std::string field = "p:";
  field.append(property_id);
  return field;
}

}  // namespace

// Lists the ids of databases whose page is not in the trash, oldest page first. A column read
// error ends the read with that error.
CoreResult<std::vector<std::string>> Store::list_database_ids() {
  return store::read(*this, [](store::Connection& conn) -> CoreResult<std::vector<std::string>> {
    auto st = conn.prepare(
        "SELECT d.id FROM databases d JOIN pages p ON p.id=d.page_id WHERE NOT p.trashed ORDER BY p.created_at");
    if (!st) return fail(st.error());
    std::vector<std::string> ids;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto id = st->column<std::string>(0);
      if (!id) return fail(id.error());
      ids.push_back(std::move(*id));
    }
    return ids;
  });
}

// Serializes the schema before opening the write transaction, so a schema that cannot be turned
// into text fails without writing anything. With existing_page the database is attached to that
// page. Otherwise a new page is created under parent, or at the top level when there is no parent.
// Every field gets the one clock tick taken here.
CoreResult<Uuid> Store::create_database(std::string_view title, const Json& schema,
                                        const std::optional<Uuid>& existing_page,
                                        const std::optional<Uuid>& parent) {
  auto schema_text = store::json_text(schema);
  if (!schema_text) return fail(schema_text.error());
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<Uuid> {
    Uuid database_id = Uuid::new_v4();
    Uuid page_id;
    std::string hlc;
    if (existing_page) {
      page_id = *existing_page;
      // The page must exist, be writable at edit level and not be trashed; check_page_writable
      // fails each case with its own error.
      if (auto r = store::check_page_writable(conn, page_id, store::kEditLevel); !r) return fail(r.error());
      auto taken = conn.query_value("SELECT database_id IS NOT NULL OR record_id IS NOT NULL FROM pages WHERE id=?1",
                                    {id_text(page_id)});
      if (!taken) return fail(taken.error());
      // A page that already carries a database or is a record's page is refused; a missing or
      // non-integer result counts as free.
      if (taken->has_value() && std::holds_alternative<std::int64_t>(**taken) && std::get<std::int64_t>(**taken)) {
        return fail(CoreError::invalid_input("this page already has a database"));
      }
      auto tick = clock_.tick(conn);
      if (!tick) return fail(tick.error());
      hlc = std::move(*tick);
    } else {
      if (parent) {
        // Only a given parent is checked, because a new top-level page has nothing above it to
        // check.
        if (auto r = store::check_page_writable(conn, *parent, store::kEditLevel); !r) return fail(r.error());
      }
      page_id = Uuid::new_v4();
      auto tick = clock_.tick(conn);
      if (!tick) return fail(tick.error());
      hlc = std::move(*tick);
      if (auto r = store::insert_local_page(conn, page_id, parent, title, kDatabaseIcon, hlc); !r) {
        return fail(r.error());
      }
    }
    const std::string db_t = id_text(database_id), page_t = id_text(page_id);
    // The page and the databases row name each other: pages.database_id is set here and
    // databases.page_id is set in the insert below.
    if (auto r = conn.execute("UPDATE pages SET database_id=?2 WHERE id=?1", {page_t, db_t}); !r) {
      return fail(r.error());
    }
    if (auto r = conn.execute("INSERT INTO databases(id,page_id,title,schema) VALUES(?1,?2,?3,?4)",
                              {db_t, page_t, std::string(title), *schema_text});
        !r) {
      return fail(r.error());
    }
    // The fields are written unacknowledged, so no base value is recorded for them here.
    if (auto r = store::write_field(conn, database_id, "title", Json(std::string(title)), hlc, false); !r) {
      return fail(r.error());
    }
    if (auto r = store::write_field(conn, database_id, "description", Json(""), hlc, false); !r) {
      return fail(r.error());
    }
    if (auto r = store::write_field(conn, database_id, "schema", schema, hlc, false); !r) return fail(r.error());
    // touch_log leaves exactly one log row for this database.
    if (auto r = store::touch_log(conn, EntityKind::Database, database_id); !r) return fail(r.error());

    auto server = store::is_server_mode(conn);
    if (!server) return fail(server.error());
    if (*server) {
      // The page first: the server must know it before the database names it.
      if (!existing_page) {
        // Only a page made by this call gets a page.create; an existing page is not queued again
        // here.
        auto payload = store::page_create_payload(page_id, parent, title, kDatabaseIcon, hlc);
        if (auto r = store::insert_outbox_op(conn, page_id, std::nullopt, std::move(payload)); !r) {
          return fail(r.error());
        }
      }
      Json payload = Json::object();
      // All three clocks carry the same tick hlc, matching the fields written above.
      payload["clocks"] = Json{{"description", hlc}, {"schema", hlc}, {"title", hlc}};
      payload["database_id"] = db_t;
      payload["description"] = "";
      payload["op"] = "database.create";
      payload["page_id"] = page_t;
      payload["schema"] = schema;
      payload["title"] = std::string(title);
      if (auto r = store::insert_outbox_op(conn, database_id, std::nullopt, std::move(payload)); !r) {
        return fail(r.error());
      }
    }
    return database_id;
  });
}

CoreResult<void> Store::set_database_schema(const Uuid& database_id, const Json& schema) {
  // The schema is validated before the transaction opens; an invalid one returns its error without
  // writing.
  if (auto v = store::validate_schema(schema); !v) return v;
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto page = store::database_page_id(conn, database_id);
    if (!page) return fail(page.error());
    if (auto r = store::check_page_writable(conn, *page, store::kEditLevel); !r) return r;
    // Permission is judged on the database's page, and the change itself goes through
    // apply_local_edit under the "schema" field.
    return store::apply_local_edit(clock_, conn, EntityKind::Database, database_id, "schema", schema);
  });
}

CoreResult<Uuid> Store::record_page_id(const Uuid& record_id) {
  return store::read(*this, [&](store::Connection& conn) { return store::record_page_id(conn, record_id); });
}

// Creates the record's own page as a child of the database page, with the default icon, and links
// the two rows both ways. Writing needs edit level on the database page.
CoreResult<Uuid> Store::create_record(const Uuid& database_id, std::string_view title, const Json& properties) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<Uuid> {
    auto database_page = store::database_page_id(conn, database_id);
    if (!database_page) return fail(database_page.error());
    if (auto r = store::check_page_writable(conn, *database_page, store::kEditLevel); !r) return fail(r.error());
    Uuid record_id = Uuid::new_v4();
    Uuid page_id = Uuid::new_v4();
    auto hlc = clock_.tick(conn);
    if (!hlc) return fail(hlc.error());
    if (auto r = store::insert_local_page(conn, page_id, *database_page, title, store::kDefaultPageIcon, *hlc); !r) {
      return fail(r.error());
    }
    const std::string record_t = id_text(record_id), page_t = id_text(page_id);
    if (auto r = conn.execute("UPDATE pages SET record_id=?2 WHERE id=?1", {page_t, record_t}); !r) {
      return fail(r.error());
    }
    if (auto r = conn.execute("INSERT INTO records(id,database_id,page_id,created_at) VALUES(?1,?2,?3,?4)",
                              {record_t, id_text(database_id), page_t, conn.now_ms()});
        !r) {
      return fail(r.error());
    }
    // Every field of the creation carries the one clock value; the object's
    // members come in byte order of the property ids.
    Json clocks = Json{{"title", *hlc}};
    // Properties that are not a JSON object are treated as none, so only the title is stored and
    // clocked.
    Json props = properties.is_object() ? properties : Json::object();
    for (auto it = props.begin(); it != props.end(); ++it) {
      std::string field = property_field(it.key());
      // Example: properties {"status": "done"} store field "p:status" with value "done" and add
      // clocks["p:status"]=hlc. The payload's properties keep the unprefixed key "status".
      if (auto r = store::write_field(conn, record_id, field, it.value(), *hlc, false); !r) return fail(r.error());
      clocks[field] = *hlc;
    }
    if (auto r = store::touch_log(conn, EntityKind::Record, record_id); !r) return fail(r.error());

    auto server = store::is_server_mode(conn);
    if (!server) return fail(server.error());
    if (*server) {
      // The record page travels inside this operation, never as a page.create.
      Json payload = Json::object();
      payload["clocks"] = std::move(clocks);
      payload["database_id"] = id_text(database_id);
      payload["op"] = "record.create";
      payload["page_id"] = page_t;
      payload["properties"] = std::move(props);
      payload["record_id"] = record_t;
      payload["title"] = std::string(title);
      if (auto r = store::insert_outbox_op(conn, record_id, std::nullopt, std::move(payload)); !r) {
        return fail(r.error());
      }
    }
    return record_id;
  });
}

// Write access is checked on the record's page, and the value is stored under the property's "p:"
// field.
CoreResult<void> Store::set_record_property(const Uuid& record_id, std::string_view property_id, const Json& value) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto page = store::record_page_id(conn, record_id);
    if (!page) return fail(page.error());
    if (auto r = store::check_page_writable(conn, *page, store::kEditLevel); !r) return r;
    return store::apply_local_edit(clock_, conn, EntityKind::Record, record_id, property_field(property_id), value);
  });
}

// Reads store::database_revision inside a read transaction.
CoreResult<std::int64_t> database_revision(Store& store, const Uuid& database_id) {
  return store::read(store, [&](store::Connection& conn) { return store::database_revision(conn, database_id); });
}

}  // namespace brantle
