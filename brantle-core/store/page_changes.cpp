/*
 * Local page and database edits, each run inside store::write on one connection. Most methods
 * follow the same order: check that the account may edit the page at kEditLevel, apply one field
 * edit through apply_local_edit, then return the page as written_page rereads it. create_page
 * instead inserts the row, its field states, an empty document and a log entry, and in server mode
 * a "page.create" outbox operation with the same clock. Views skip the clock entirely, and restore
 * reads the permission column itself rather than calling check_page_writable.
 */
#include "brantle-core/store/page_changes.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "brantle-core/common/unicode_text.h"
#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

// The row gets created_at and updated_at from the same now_ms value (?5). All four fields are
// recorded with the one hlc, so later edits compare their clocks against the creation clock. An
// absent parent becomes SQL NULL in the row and JSON null in the parent_id field. The first
// failure returns at once, before the later writes.
CoreResult<void> insert_local_page(Connection& conn, const Uuid& id, const std::optional<Uuid>& parent,
                                   std::string_view title, std::string_view icon, std::string_view hlc) {
  auto r = conn.execute(
      "INSERT INTO pages(id,parent_id,title,icon,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?5)",
      {id_text(id), parent ? SqlValue(id_text(*parent)) : SqlValue(std::monostate{}), std::string(title),
       std::string(icon), conn.now_ms()});
  if (!r) return fail(r.error());
  if (auto w = write_field(conn, id, "title", Json(std::string(title)), hlc, false); !w) return w;
  if (auto w = write_field(conn, id, "icon", Json(std::string(icon)), hlc, false); !w) return w;
  if (auto w = write_field(conn, id, "parent_id", parent ? id_json(*parent) : Json(nullptr), hlc, false); !w) {
    return w;
  }
  if (auto w = write_field(conn, id, "trashed", Json(false), hlc, false); !w) return w;
  // Each page starts with a document row holding the empty Yjs state and empty text, so document
  // updates always have a row to merge into.
  auto d = conn.execute("INSERT INTO page_docs(page_id,state,text) VALUES(?1,?2,'')",
                        {id_text(id), Blob{empty_doc_state()}});
  if (!d) return fail(d.error());
  return touch_log(conn, EntityKind::Page, id);
}

// A missing row and a NULL page_id both give not_found. A value of any type other than text is
// reported as a local storage error rather than as a missing page.
CoreResult<Uuid> database_page_id(Connection& conn, const Uuid& database_id) {
  auto v = conn.query_value("SELECT page_id FROM databases WHERE id=?1", {id_text(database_id)});
  if (!v) return fail(v.error());
  if (!v->has_value() || std::holds_alternative<std::monostate>(**v)) {
    return fail(CoreError::not_found(fmt::format("database {}", id_text(database_id))));
  }
  if (!std::holds_alternative<std::string>(**v)) return fail(CoreError::local_storage("page_id is not text"));
  return parse_id(std::get<std::string>(**v));
}

// An empty list passes. Only the presence and string type of "type" are checked, not its value.
// Because && short-circuits, an id is added to `seen` only when every earlier test passed. For
// [{"id":"a","name":"A","type":"t"},{"id":"a","name":"B","type":"t"}], the second insert returns
// false and the whole schema is rejected.
CoreResult<void> validate_schema(const Json& schema) {
  if (!schema.is_array()) return fail(CoreError::invalid_input("the schema must be a list of properties"));
  std::unordered_set<std::string> seen;
  for (const auto& prop : schema) {
    bool ok = prop.is_object();
    if (ok) {
      auto id = prop.find("id");
      auto name = prop.find("name");
      auto type = prop.find("type");
      ok = id != prop.end() && id->is_string() && !id->get_ref<const std::string&>().empty() &&
           id->get_ref<const std::string&>().size() <= kPropertyIdMax && name != prop.end() && name->is_string() &&
           !trim_white_space(name->get_ref<const std::string&>()).empty() && type != prop.end() && type->is_string() &&
           seen.insert(id->get<std::string>()).second;
    }
    if (!ok) return fail(CoreError::invalid_input("each property needs a unique id, a name and a type"));
  }
  return {};
}

// The page as the current transaction has left it.
CoreResult<PageRow> written_page(Connection& conn, const Uuid& page_id) {
  // When the query yields several rows, the last one is returned. No rows gives not_found.
  auto rows = list_pages_where(conn, kPageByIdTail, id_text(page_id));
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(CoreError::not_found(fmt::format("page {}", id_text(page_id))));
  return std::move(rows->back());
}

}  // namespace store

// A parent is checked for edit rights only when one is given, so creating a top-level page needs
// no permission check. The single clock tick is shared by the stored fields and the outbox
// payload.
CoreResult<Uuid> Store::create_page(const std::optional<Uuid>& parent, std::string_view title) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<Uuid> {
    if (parent) {
      if (auto r = store::check_page_writable(conn, *parent, store::kEditLevel); !r) return fail(r.error());
    }
    Uuid id = Uuid::new_v4();
    auto hlc = clock_.tick(conn);
    if (!hlc) return fail(hlc.error());
    if (auto r = store::insert_local_page(conn, id, parent, title, store::kDefaultPageIcon, *hlc); !r) {
      return fail(r.error());
    }
    // The outbox entry has no field (nullopt), which marks it as the page's creation. Later edits
    // can then fold into it. In standalone mode only the local rows are written.
    auto server = store::is_server_mode(conn);
    if (!server) return fail(server.error());
    if (*server) {
      auto payload = store::page_create_payload(id, parent, title, store::kDefaultPageIcon, *hlc);
      if (auto r = store::insert_outbox_op(conn, id, std::nullopt, std::move(payload)); !r) return fail(r.error());
    }
    return id;
  });
}

CoreResult<PageRow> Store::set_page_icon(const Uuid& page_id, std::string_view icon) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<PageRow> {
    if (auto r = store::check_page_writable(conn, page_id, store::kEditLevel); !r) return fail(r.error());
    // Unlike the title, the icon has no length limit here.
    auto r = store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "icon", Json(std::string(icon)));
    if (!r) return fail(r.error());
    return store::written_page(conn, page_id);
  });
}

CoreResult<PageRow> Store::set_page_title(const Uuid& page_id, std::string_view title) {
  // The limit is counted in bytes, not characters. It is checked before any transaction opens, so
  // an overlong title never touches the store.
  if (title.size() > store::kTitleLimit) return fail(CoreError::invalid_input("the title is too long"));
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<PageRow> {
    if (auto r = store::check_page_writable(conn, page_id, store::kEditLevel); !r) return fail(r.error());
    auto r = store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "title", Json(std::string(title)));
    if (!r) return fail(r.error());
    return store::written_page(conn, page_id);
  });
}

CoreResult<PageRow> Store::move_page(const Uuid& page_id, const std::optional<Uuid>& new_parent) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<PageRow> {
    if (auto r = store::check_page_writable(conn, page_id, store::kEditLevel); !r) return fail(r.error());
    Json value(nullptr);
    if (new_parent) {
      if (auto r = store::check_page_writable(conn, *new_parent, store::kEditLevel); !r) return fail(r.error());
      // Walk the new parent's whole ancestor chain: a move under any
      // descendant, however deep, would cut the page off in a loop. The
      // visited set ends the walk when stored links already form a loop.
      std::unordered_set<Uuid> visited;
      std::optional<Uuid> current = *new_parent;
      // Example: moving A under C, where C's parent is B and B's parent is A. The walk visits C,
      // then B, then A, and A equals page_id, so the move is refused. The first pass also rejects
      // moving a page under itself.
      while (current && visited.insert(*current).second) {
        if (*current == page_id) return fail(CoreError::invalid_input("a page cannot move into itself"));
        auto parent = conn.query_value("SELECT parent_id FROM pages WHERE id=?1", {id_text(*current)});
        if (!parent) return fail(parent.error());
        current.reset();
        // A missing row, a NULL parent_id or a non-text value ends the walk, just as reaching a
        // top-level page does.
        if (parent->has_value() && std::holds_alternative<std::string>(**parent)) {
          current = Uuid::parse(std::get<std::string>(**parent));
        }
      }
      value = id_json(*new_parent);
    }
    // When new_parent is absent the value stays JSON null, which makes the page top level.
    auto r = store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "parent_id", value);
    if (!r) return fail(r.error());
    return store::written_page(conn, page_id);
  });
}

CoreResult<void> Store::edit_database(const Uuid& database_id, std::string_view field, std::string_view text,
                                      std::size_t limit) {
  // The limit comes from the caller and is counted in bytes. The error message names the field and
  // the limit, for example "the name is longer than 100 bytes" for field "name" and limit 100.
  if (text.size() > limit) {
    return fail(CoreError::invalid_input(fmt::format("the {} is longer than {} bytes", field, limit)));
  }
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto page = store::database_page_id(conn, database_id);
    if (!page) return fail(page.error());
    // Database rights are the rights on the page that holds the database.
    if (auto r = store::check_page_writable(conn, *page, store::kEditLevel); !r) return r;
    return store::apply_local_edit(clock_, conn, EntityKind::Database, database_id, field, Json(std::string(text)));
  });
}

CoreResult<void> Store::set_database_views(const Uuid& database_id, const Json& views) {
  // Only the outer shape is checked: any array is accepted whatever its elements are.
  if (!views.is_array()) return fail(CoreError::invalid_input("views must be a list"));
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto page = store::database_page_id(conn, database_id);
    if (!page) return fail(page.error());
    if (auto r = store::check_page_writable(conn, *page, store::kEditLevel); !r) return r;
    auto text = store::json_text(views);
    if (!text) return fail(text.error());
    // Views are this device's own: no clock, field, log or outbox entry.
    auto r = conn.execute("UPDATE databases SET views=?2 WHERE id=?1", {id_text(database_id), std::move(*text)});
    if (!r) return fail(r.error());
    return {};
  });
}

CoreResult<void> Store::trash_page(const Uuid& page_id) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    // Trashing is a plain field edit. The stored "trashed" flag flips, and the clock and outbox
    // follow apply_local_edit's folding rules.
    if (auto r = store::check_page_writable(conn, page_id, store::kEditLevel); !r) return r;
    return store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "trashed", Json(true));
  });
}

// Unlike the trash, a restore does not ask whether the page is in the trash:
// restoring a page that is not records the same change once more.
CoreResult<void> Store::restore_page(const Uuid& page_id) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    std::int64_t permission = 0;
    {
      // The statement lives in its own block, so it is destroyed before apply_local_edit runs on
      // the same connection.
      auto st = conn.prepare("SELECT permission FROM pages WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_text(page_id)); !b) return fail(b.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      // No row for the page gives not_found before any permission test.
      if (!*more) return fail(CoreError::not_found(fmt::format("page {}", id_text(page_id))));
      auto level = st->column<std::int64_t>(0);
      if (!level) return fail(level.error());
      permission = *level;
    }
    // Same level as moving to the trash (3).
    if (permission <= 2) {
      return fail(CoreError::read_only(fmt::format("this account cannot change page {}", id_text(page_id))));
    }
    return store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "trashed", Json(false));
  });
}

}  // namespace brantle
