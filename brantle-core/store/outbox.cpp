/*
 * Builds and maintains the outbox, the queue of operations the server is sent, ordered by seq.
 * queue_field_edit folds a field edit into the item's unsent creation or into the unsent operation
 * of that field, else appends a row, with extra ordering rules for page moves. queue_doc_update
 * merges a page's document updates into one unsent row, and create_payload rebuilds a creation
 * from the stored fields. In local mode (is_server_mode false) the queue functions add nothing.
 * Only rows with sent=0 are ever rewritten; list_outbox and outbox_count read every row.
 */
#include "brantle-core/store/outbox.h"

#include <ycrdt/update.h>

#include "brantle-core/common/base64.h"
#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

namespace {

// Used as a page's icon in its creation when the stored icon is not a string.
constexpr std::string_view kDefaultIcon = "\xF0\x9F\x93\x84";  // U+1F4C4

// Record properties are stored under "p:<name>"; the prefix is stripped before anything reaches
// the server.
bool is_record_property(std::string_view field) { return field.size() >= 2 && field.substr(0, 2) == "p:"; }

// Whether a creation payload of this kind carries the field.
bool creation_carries(EntityKind kind, std::string_view field) {
  // Fields a creation does not carry, such as a page's "trashed" or a comment's "resolved", always
  // go as their own operations.
  switch (kind) {
    case EntityKind::Page: return field == "title" || field == "icon" || field == "parent_id";
    case EntityKind::Database: return field == "title" || field == "description" || field == "schema";
    case EntityKind::Record: return is_record_property(field);
    case EntityKind::Comment: return field == "body";
  }
  return false;
}

// The member `key` of `obj` as an object, replacing anything else there.
Json& object_member(Json& obj, const std::string& key) {
  // A member that is missing or not an object, for example "clocks": null, becomes {}.
  Json& m = obj[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

// Empty when "op" is missing or not a string. The result fills the outbox's op column.
std::string op_of(const Json& payload) {
  auto it = payload.find("op");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct QueuedRow {
  std::int64_t seq = 0;
  std::string text;  // payload or id, as the query selects
};

// Reads only the first row, which must have the shape (integer, text). None when the query returns
// nothing.
CoreResult<std::optional<QueuedRow>> first_row(Connection& conn, std::string_view sql, std::vector<SqlValue> params) {
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<QueuedRow>{};
  auto r = st->row<std::int64_t, std::string>();
  if (!r) return fail(r.error());
  auto& [seq, text] = *r;
  return std::optional<QueuedRow>{QueuedRow{seq, std::move(text)}};
}

// The queue position of the latest creation that makes page `page_id` known to
// the server: its own "page.create", or the "record.create" of the record whose
// page it is. None when nothing queued creates it.
CoreResult<std::optional<std::int64_t>> page_creation_seq(Connection& conn, const Uuid& page_id) {
  // Matches creations of the page itself or of the record that owns it, whether sent or not. max()
  // gives NULL when none match, which reads as none.
  auto v = conn.query_value(
      "SELECT max(seq) FROM outbox WHERE field IS NULL AND op LIKE '%.create' AND "
      "entity_id IN (?1,(SELECT record_id FROM pages WHERE id=?1))",
      {id_text(page_id)});
  if (!v) return fail(v.error());
  if (!v->has_value() || !std::holds_alternative<std::int64_t>(**v)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{std::get<std::int64_t>(**v)};
}

// The payload of a field operation, none for a kind and field that the server
// is not told about.
std::optional<Json> field_op_payload(EntityKind kind, const Uuid& id, std::string_view field, const Json& value,
                                     std::string_view hlc) {
  // Page, database and record updates carry the field, value and clock. Trash, restore and comment
  // operations carry no clock.
  Json p = Json::object();
  switch (kind) {
    case EntityKind::Page:
      if (field == "title" || field == "icon" || field == "parent_id") {
        p["op"] = "page.update";
        p["page_id"] = id_text(id);
        p["field"] = std::string(field);
        p["value"] = value;
        p["hlc"] = std::string(hlc);
        return p;
      }
      if (field == "trashed") {
        // Only true trashes; false, null or any non-boolean value queues "page.restore".
        p["op"] = (value.is_boolean() && value.get<bool>()) ? "page.trash" : "page.restore";
        p["page_id"] = id_text(id);
        return p;
      }
      return std::nullopt;
    case EntityKind::Database:
      if (field == "title" || field == "description" || field == "schema") {
        p["op"] = "database.update";
        p["database_id"] = id_text(id);
        p["field"] = std::string(field);
        p["value"] = value;
        p["hlc"] = std::string(hlc);
        return p;
      }
      return std::nullopt;
    case EntityKind::Record:
      if (is_record_property(field)) {
        p["op"] = "record.set";
        p["record_id"] = id_text(id);
        // The property is sent by its bare name, for example "p:due" as "due".
        p["field"] = std::string(field.substr(2));
        p["value"] = value;
        p["hlc"] = std::string(hlc);
        return p;
      }
      return std::nullopt;
    case EntityKind::Comment:
      if (field == "body" || field == "resolved") {
        p["op"] = "comment.update";
        p["comment_id"] = id_text(id);
        p[std::string(field)] = value;
        return p;
      }
      // Setting "deleted" to false queues nothing.
      if (field == "deleted" && value.is_boolean() && value.get<bool>()) {
        p["op"] = "comment.delete";
        p["comment_id"] = id_text(id);
        return p;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// An exception from dumping, for example on text that is not valid UTF-8, becomes an invalid-data
// error instead of escaping.
CoreResult<std::string> json_text(const Json& value) {
  try {
    return json_dump(value);
  } catch (const std::exception& e) {
    return fail(CoreError::invalid_data(e.what()));
  }
}

// Each row gets a fresh id, written into the payload as "id" too. A non-object payload is replaced
// by {}, which leaves op empty. A creation passes no field, stored as NULL.
CoreResult<void> insert_outbox_op(Connection& conn, const Uuid& entity_id, std::optional<std::string_view> field,
                                  Json payload) {
  if (!payload.is_object()) payload = Json::object();
  std::string id = id_text(Uuid::new_v4());
  payload["id"] = id;
  std::string op = op_of(payload);
  auto text = json_text(payload);
  if (!text) return fail(text.error());
  auto r = conn.execute(
      "INSERT INTO outbox(id,op,entity_id,field,payload,created_at) VALUES(?1,?2,?3,?4,?5,?6)",
      {id, op, id_text(entity_id), field ? SqlValue(std::string(*field)) : SqlValue(std::monostate{}),
       std::move(*text), conn.now_ms()});
  if (!r) return fail(r.error());
  return {};
}

CoreResult<void> queue_field_edit(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                  const Json& value, std::string_view hlc) {
  // In local mode the edit is only stored; nothing is queued.
  auto server = is_server_mode(conn);
  if (!server) return fail(server.error());
  if (!*server) return {};

  const std::string id_t = id_text(id);
  // For a move, the new parent's creation position and this field's unsent operation are fetched
  // first, because both decide whether the move may fold. A null or non-UUID parent leaves
  // parent_seq empty.
  const bool is_move = kind == EntityKind::Page && field == "parent_id";

  // Moves must never reach the server ahead of the new parent's own creation:
  // the server refuses a parent it does not know, and the refusal purges the
  // item. So for a move, learn where the parent's creation stands in the queue.
  std::optional<std::int64_t> parent_seq;
  std::optional<QueuedRow> field_op;  // the unsent operation of this field
  if (is_move) {
    if (auto parent = json_id(value)) {
      auto s = page_creation_seq(conn, *parent);
      if (!s) return fail(s.error());
      parent_seq = *s;
    }
    auto f = first_row(conn, "SELECT seq,id FROM outbox WHERE entity_id=?1 AND field=?2 AND sent=0",
                       {id_t, std::string(field)});
    if (!f) return fail(f.error());
    field_op = std::move(*f);
  }

  // Fold into the item's unsent creation when it carries the field.
  if (creation_carries(kind, field)) {
    auto creation = first_row(
        conn, "SELECT seq,payload FROM outbox WHERE entity_id=?1 AND field IS NULL AND op LIKE '%.create' AND sent=0",
        {id_t});
    if (!creation) return fail(creation.error());
    bool fold = creation->has_value();
    // A move queued on its own earlier would override the creation's parent,
    // and a parent created later in the queue must come first: neither folds.
    if (fold && is_move && (field_op || (parent_seq && *parent_seq > (*creation)->seq))) fold = false;
    if (fold) {
      auto payload = parse_json((*creation)->text);
      if (!payload) return fail(payload.error());
      if (!payload->is_object()) return fail(CoreError::invalid_data("a queued creation is not a JSON object"));
      // Records keep properties in "properties" under the bare name; other kinds set the field at
      // the top level.
      if (kind == EntityKind::Record) {
        object_member(*payload, "properties")[std::string(field.substr(2))] = value;
      } else {
        (*payload)[std::string(field)] = value;
      }
      // A comment's creation carries no clocks: the server stamps its body
      // itself, and refuses keys the operation does not have.
      if (kind != EntityKind::Comment) object_member(*payload, "clocks")[std::string(field)] = std::string(hlc);
      auto text = json_text(*payload);
      if (!text) return fail(text.error());
      // Folding rewrites the payload only, so the creation keeps its seq and id.
      auto r = conn.execute("UPDATE outbox SET payload=?2 WHERE seq=?1", {(*creation)->seq, std::move(*text)});
      if (!r) return fail(r.error());
      return {};
    }
  }

  auto payload = field_op_payload(kind, id, field, value, hlc);
  // Fields the server is not told about queue nothing, and the edit still succeeds.
  if (!payload) return {};

  // Moves already looked up their unsent operation before deciding whether to fold.
  if (!is_move) {
    auto f = first_row(conn, "SELECT seq,id FROM outbox WHERE entity_id=?1 AND field=?2 AND sent=0",
                       {id_t, std::string(field)});
    if (!f) return fail(f.error());
    field_op = std::move(*f);
  }
  // Example: an unsent move at seq 4 while the parent's creation sits at seq 7. Row 4 is deleted
  // and a fresh row is inserted.
  if (field_op && is_move && parent_seq && *parent_seq > field_op->seq) {
    // The unsent move sits ahead of the new parent's creation: it goes to the
    // end of the queue instead. The server never saw it, so dropping it is safe.
    auto r = conn.execute("DELETE FROM outbox WHERE seq=?1", {field_op->seq});
    if (!r) return fail(r.error());
    field_op.reset();
  }
  if (field_op) {
    (*payload)["id"] = field_op->text;
    auto text = json_text(*payload);
    if (!text) return fail(text.error());
    auto r = conn.execute("UPDATE outbox SET op=?2,payload=?3 WHERE seq=?1",
                          {field_op->seq, op_of(*payload), std::move(*text)});
    if (!r) return fail(r.error());
    return {};
  }
  return insert_outbox_op(conn, id, field, std::move(*payload));
}

CoreResult<std::vector<std::uint8_t>> merge_doc_updates_for_outbox(std::span<const std::uint8_t> queued,
                                                                   std::span<const std::uint8_t> update) {
  // The queued update comes first and the new one second.
  std::span<const std::uint8_t> both[] = {queued, update};
  auto merged = ycrdt::merge_updates(both);
  if (!merged) return fail(CoreError::page_document("unable to combine updates: " + merged.error().message));
  return std::move(*merged);
}

CoreResult<void> queue_doc_update(Connection& conn, const Uuid& page_id, std::span<const std::uint8_t> update) {
  auto server = is_server_mode(conn);
  if (!server) return fail(server.error());
  if (!*server) return {};

  const std::string id_t = id_text(page_id);
  // There is at most one unsent "doc" row per page, because later updates merge into it.
  auto queued =
      first_row(conn, "SELECT seq,payload FROM outbox WHERE entity_id=?1 AND field='doc' AND sent=0", {id_t});
  if (!queued) return fail(queued.error());
  if (*queued) {
    auto payload = parse_json((*queued)->text);
    if (!payload) return fail(payload.error());
    if (!payload->is_object()) return fail(CoreError::invalid_data("a queued document change is not a JSON object"));
    auto it = payload->find("update");
    // A missing or non-string "update" is decoded from empty text.
    std::string b64 = it != payload->end() && it->is_string() ? it->get<std::string>() : std::string();
    auto old_bytes = base64_decode(b64);
    if (!old_bytes) return fail(CoreError::page_document("corrupt queued update"));
    auto merged = merge_doc_updates_for_outbox(*old_bytes, update);
    if (!merged) return fail(merged.error());
    (*payload)["update"] = base64_encode(*merged);
    auto text = json_text(*payload);
    if (!text) return fail(text.error());
    auto r = conn.execute("UPDATE outbox SET payload=?2 WHERE seq=?1", {(*queued)->seq, std::move(*text)});
    if (!r) return fail(r.error());
    return {};
  }

  // The epoch is sent as null when page_docs has no row or no text there.
  auto epoch = conn.query_value("SELECT epoch FROM page_docs WHERE page_id=?1", {id_t});
  if (!epoch) return fail(epoch.error());
  Json payload = Json::object();
  payload["op"] = "page.document";
  payload["page_id"] = id_t;
  if (epoch->has_value() && std::holds_alternative<std::string>(**epoch)) {
    payload["epoch"] = std::get<std::string>(**epoch);
  } else {
    payload["epoch"] = nullptr;
  }
  payload["update"] = base64_encode(update);
  return insert_outbox_op(conn, page_id, "doc", std::move(payload));
}

CoreResult<std::pair<Json, std::string>> field_value_and_clock(Connection& conn, const Uuid& id,
                                                               std::string_view field) {
  // A field with no row reads as (null, ""), so creations still build with an empty clock.
  auto state = read_field_state(conn, id, field);
  if (!state) return fail(state.error());
  if (!*state) return std::pair<Json, std::string>{Json(nullptr), std::string()};
  return std::pair<Json, std::string>{std::move((*state)->value), std::move((*state)->hlc)};
}

Json page_create_payload(const Uuid& page_id, const std::optional<Uuid>& parent, std::string_view title,
                         std::string_view icon, std::string_view hlc) {
  Json p = Json::object();
  p["op"] = "page.create";
  p["page_id"] = id_text(page_id);
  p["parent_id"] = parent ? Json(id_text(*parent)) : Json(nullptr);
  p["title"] = std::string(title);
  p["icon"] = std::string(icon);
  // All three clocks get the same hlc here. A parent-less page is sent as private.
  p["clocks"] = Json{{"title", std::string(hlc)}, {"icon", std::string(hlc)}, {"parent_id", std::string(hlc)}};
  if (!parent) p["visibility"] = "private";
  return p;
}

CoreResult<std::optional<Json>> create_payload(Connection& conn, EntityKind kind, const Uuid& id,
                                               const ParentChoice& parent) {
  const std::string id_t = id_text(id);
  switch (kind) {
    case EntityKind::Page: {
      // Returns none when the row is missing. Also none for a deleted comment and for a page that
      // belongs to a record.
      auto st = conn.prepare("SELECT record_id,database_id FROM pages WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_t); !b) return fail(b.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      // A record's page travels inside its "record.create".
      if (!*more || !st->column_is_null(0)) return std::optional<Json>{};
      auto title = field_value_and_clock(conn, id, "title");
      if (!title) return fail(title.error());
      auto icon = field_value_and_clock(conn, id, "icon");
      if (!icon) return fail(icon.error());
      auto parent_field = field_value_and_clock(conn, id, "parent_id");
      if (!parent_field) return fail(parent_field.error());
      std::optional<Uuid> parent_id;
      // None sends no parent, Given sends the caller's id, and Stored uses the stored parent_id
      // field when it is UUID text.
      switch (parent.kind) {
        case ParentChoice::Kind::None: break;
        case ParentChoice::Kind::Given: parent_id = parent.given; break;
        case ParentChoice::Kind::Stored: parent_id = json_id(parent_field->first); break;
      }
      std::string title_v = title->first.is_string() ? title->first.get<std::string>() : std::string();
      std::string icon_v = icon->first.is_string() ? icon->first.get<std::string>() : std::string(kDefaultIcon);
      Json p = page_create_payload(id, parent_id, title_v, icon_v, title->second);
      // Overrides the single clock page_create_payload set with each field's own clock.
      p["clocks"] = Json{{"title", title->second}, {"icon", icon->second}, {"parent_id", parent_field->second}};
      return std::optional<Json>{std::move(p)};
    }
    case EntityKind::Database: {
      auto page = conn.query_value("SELECT page_id FROM databases WHERE id=?1", {id_t});
      if (!page) return fail(page.error());
      if (!page->has_value()) return std::optional<Json>{};
      // A page_id that is not text is sent as null.
      Json page_id = std::holds_alternative<std::string>(**page) ? Json(std::get<std::string>(**page)) : Json(nullptr);
      auto title = field_value_and_clock(conn, id, "title");
      if (!title) return fail(title.error());
      auto description = field_value_and_clock(conn, id, "description");
      if (!description) return fail(description.error());
      auto schema = field_value_and_clock(conn, id, "schema");
      if (!schema) return fail(schema.error());
      Json p = Json::object();
      p["op"] = "database.create";
      p["database_id"] = id_t;
      p["page_id"] = std::move(page_id);
      p["title"] = title->first;
      p["description"] = description->first;
      p["schema"] = schema->first;
      p["clocks"] = Json{{"title", title->second}, {"description", description->second}, {"schema", schema->second}};
      return std::optional<Json>{std::move(p)};
    }
    case EntityKind::Record: {
      auto st = conn.prepare("SELECT database_id,page_id FROM records WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_t); !b) return fail(b.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return std::optional<Json>{};
      auto r = st->row<std::string, std::string>();
      if (!r) return fail(r.error());
      auto& [database_t, page_t] = *r;
      auto page_id = parse_id(page_t);
      if (!page_id) return fail(page_id.error());
      auto title = field_value_and_clock(conn, *page_id, "title");
      if (!title) return fail(title.error());
      Json properties = Json::object();
      Json clocks = Json::object();
      auto props = conn.prepare("SELECT field,value,hlc FROM fields WHERE entity_id=?1 AND field LIKE 'p:%'");
      if (!props) return fail(props.error());
      if (auto b = props->bind(1, id_t); !b) return fail(b.error());
      for (;;) {
        auto row = props->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto r = props->row<std::string, std::string, std::string>();
        if (!r) return fail(r.error());
        auto& [field, value_t, hlc] = *r;
        auto value = parse_json(value_t);
        if (!value) return fail(value.error());
        // The min keeps substr in range for a field shorter than two characters; "p:due" becomes
        // "due".
        properties[field.substr(std::min<std::size_t>(2, field.size()))] = std::move(*value);
        clocks[field] = std::move(hlc);
      }
      // The title and its clock come from the record's page, not from the record.
      clocks["title"] = title->second;
      Json p = Json::object();
      p["op"] = "record.create";
      p["record_id"] = id_t;
      p["page_id"] = std::move(page_t);
      p["database_id"] = std::move(database_t);
      p["title"] = title->first;
      p["properties"] = std::move(properties);
      p["clocks"] = std::move(clocks);
      return std::optional<Json>{std::move(p)};
    }
    case EntityKind::Comment: {
      auto st = conn.prepare("SELECT page_id,parent_id,deleted FROM comments WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_t); !b) return fail(b.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return std::optional<Json>{};
      auto r = st->row<std::string, std::optional<std::string>, bool>();
      if (!r) return fail(r.error());
      auto& [page_t, parent_t, deleted] = *r;
      if (deleted) return std::optional<Json>{};
      auto body = field_value_and_clock(conn, id, "body");
      if (!body) return fail(body.error());
      Json p = Json::object();
      p["op"] = "comment.create";
      p["comment_id"] = id_t;
      p["page_id"] = std::move(page_t);
      p["parent_id"] = parent_t ? Json(*parent_t) : Json(nullptr);
      p["body"] = body->first;
      return std::optional<Json>{std::move(p)};
    }
  }
  return std::optional<Json>{};
}

}  // namespace store

// ---------------------------------------------------------------- Store reads

CoreResult<std::vector<OutboxRow>> Store::list_outbox(std::int64_t limit) {
  // Up to `limit` rows in queue order. The page is whichever join matches: the item itself, a
  // record's page, a database's page or a comment's page. It is none when none match, and any id
  // that fails to parse fails the listing.
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<std::vector<OutboxRow>> {
    auto st = conn.prepare(
        "SELECT o.id,o.op,o.entity_id,o.created_at, "
        "COALESCE(p.id,rp.id,dp.id,cp.id),COALESCE(p.title,rp.title,dp.title,cp.title) "
        "FROM outbox o "
        "LEFT JOIN pages p ON p.id=o.entity_id "
        "LEFT JOIN records r ON r.id=o.entity_id LEFT JOIN pages rp ON rp.id=r.page_id "
        "LEFT JOIN databases d ON d.id=o.entity_id LEFT JOIN pages dp ON dp.id=d.page_id "
        "LEFT JOIN comments c ON c.id=o.entity_id LEFT JOIN pages cp ON cp.id=c.page_id "
        "ORDER BY o.seq LIMIT ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, limit); !b) return fail(b.error());
    std::vector<OutboxRow> rows;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto r = st->row<std::string, std::string, std::string, std::int64_t, std::optional<std::string>,
                       std::optional<std::string>>();
      if (!r) return fail(r.error());
      auto& [id_t, op, entity_t, created, page_t, title] = *r;
      auto id = parse_id(id_t);
      if (!id) return fail(id.error());
      auto entity = parse_id(entity_t);
      if (!entity) return fail(entity.error());
      OutboxRow row{*id, std::move(op), *entity, created, std::nullopt, std::move(title)};
      if (page_t) {
        auto page = parse_id(*page_t);
        if (!page) return fail(page.error());
        row.page_id = *page;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// Counts every row, sent and unsent.
CoreResult<std::int64_t> Store::outbox_count() {
  return store::read_only(*this, [](store::Connection& conn) -> CoreResult<std::int64_t> {
    auto v = conn.query_value("SELECT count(*) FROM outbox");
    if (!v) return fail(v.error());
    if (!v->has_value() || !std::holds_alternative<std::int64_t>(**v)) {
      return fail(CoreError::local_storage("count(*) gave no number"));
    }
    return std::get<std::int64_t>(**v);
  });
}

}  // namespace brantle
