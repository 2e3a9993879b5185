// The two store transactions of one push batch: taking the batch (marked
// sent before it leaves, so a later edit never rewrites a change that may
// already be on the server) and applying the server's answers to it.

#include <fmt/format.h>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/server_changes.h"
#include "brantle-core/store/store_internal.h"
#include "brantle-core/store/sync_rows.h"

namespace brantle {

namespace {

using store::Connection;
using store::SqlValue;

// Gives null for a non-object or a missing key, so callers can probe any JSON value without
// testing its type first.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member that is present but not a string is treated as absent.
std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// "record.create" and "page.create" match; "page.update" does not.
bool is_creation(std::string_view op) { return op.ends_with(".create"); }

// The value a field change carried: operations without a "value" member
// carry it in their name or under the field's own key.
Json sent_value(std::string_view op, const Json& payload) {
  // The trash and comment delete operations carry true and page restore carries false, the value
  // those fields take. A comment update holding both body and resolved reports body, and one
  // holding neither reports null.
  if (op == "comment.delete" || op == "page.trash") return true;
  if (op == "page.restore") return false;
  if (op == "comment.update") {
    if (const Json* body = member(payload, "body")) return *body;
    if (const Json* resolved = member(payload, "resolved")) return *resolved;
    return nullptr;
  }
  const Json* value = member(payload, "value");
  return value ? *value : Json(nullptr);
}

// The first answer whose "id" is this change id.
const Json* answer_for(const Json& results, const std::string& id) {
  // When several answers share an id, the first wins; answers whose id is missing or not a string
  // are passed over.
  if (!results.is_array()) return nullptr;
  for (const Json& r : results) {
    const Json* rid = member(r, "id");
    if (rid && rid->is_string() && rid->get_ref<const std::string&>() == id) return &r;
  }
  return nullptr;
}

// Drops the page's stored document and its unsent document changes, and
// marks the page for a whole fetch.
CoreResult<void> drop_page_document(Connection& conn, const Uuid& page_id) {
  // Queued document changes, the stored document, then doc_stale on the page row: after this the
  // page has no local document left to send or show until it is fetched again.
  const std::string idt = id_text(page_id);
  if (auto r = conn.execute("DELETE FROM outbox WHERE entity_id=?1 AND field='doc'", {idt}); !r) return fail(r.error());
  if (auto r = conn.execute("DELETE FROM page_docs WHERE page_id=?1", {idt}); !r) return fail(r.error());
  if (auto r = conn.execute("UPDATE pages SET doc_stale=1 WHERE id=?1", {idt}); !r) return fail(r.error());
  return {};
}

CoreResult<void> restore_local(Connection& conn, EntityKind kind, const Uuid& id, const std::string& field,
                               const Json& value, std::string_view hlc) {
  // The field record, the entity's row and the change log are written in that order, so the row
  // and its field agree before the item is logged.
  if (auto r = store::write_field(conn, id, field, value, hlc, true); !r) return r;
  if (auto r = store::apply_field_to_row(conn, kind, id, field, value); !r) return r;
  return store::touch_log(conn, kind, id);
}

CoreResult<void> apply_applied(Connection& conn, EntityKind kind, const Uuid& id, const std::string& op,
                               const std::optional<std::string>& field, const Json& payload) {
  // A creation marks its row as on the server, and a record creation also marks its page. Every
  // field of the entity that has no base yet then takes its current value and clock as base.
  if (is_creation(op)) {
    // The table name is one of four constants of the kind, never input.
    auto r = conn.execute(fmt::format("UPDATE {} SET on_server=1 WHERE id=?1", entity_kind_table(kind)), {id_text(id)});
    if (!r) return fail(r.error());
    if (op == "record.create") {
      auto page = text_member(payload, "page_id");
      // A missing page_id binds NULL, which matches no row.
      SqlValue page_id = page ? SqlValue(*page) : SqlValue(std::monostate{});
      if (auto u = conn.execute("UPDATE pages SET on_server=1 WHERE id=?1", {page_id}); !u) return fail(u.error());
    }
    std::vector<store::FieldTextRow> rows;
    {
      auto st = conn.prepare("SELECT field,value,hlc FROM fields WHERE entity_id=?1 AND base_hlc IS NULL");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_text(id)); !b) return fail(b.error());
      auto collected = store::collect_field_rows(*st);
      if (!collected) return fail(collected.error());
      rows = std::move(*collected);
    }
    for (const auto& row : rows) {
      // Field values are stored as JSON text; one that does not parse fails the whole answer
      // batch.
      auto value = parse_json(row.value);
      if (!value) return fail(value.error());
      if (auto s = store::set_field_base(conn, id, row.field, *value, row.hlc); !s) return s;
    }
    return {};
  }
  // A document change only moves the epoch.
  if (!field || *field == "doc") return {};
  // The clock comes from the payload's hlc, else the stored field's clock, else it stays empty.
  std::string hlc;
  if (auto h = text_member(payload, "hlc")) {
    hlc = std::move(*h);
  } else {
    auto state = store::read_field_state(conn, id, *field);
    if (!state) return fail(state.error());
    if (*state) hlc = (*state)->hlc;
  }
  return store::set_field_base(conn, id, *field, sent_value(op, payload), hlc);
}

CoreResult<void> apply_superseded(Connection& conn, EntityKind kind, const Uuid& id, const std::string& op,
                                  const std::optional<std::string>& field, const Json& payload, const Json& answer,
                                  std::string_view server_hlc) {
  // A creation or a document change has no field value to take over: writing
  // the server's value under "" or "doc" would only leave a stray row.
  if (!field || *field == "doc") return {};
  // The sent value goes to history as superseded under the sent clock, or "" when the payload has
  // none.
  std::string sent_hlc = text_member(payload, "hlc").value_or("");
  if (auto r = store::insert_history(conn, id, *field, sent_value(op, payload), sent_hlc, "superseded"); !r) return r;
  const Json* current = member(answer, "current");
  const Json* server_value = current ? member(*current, "value") : nullptr;
  // The server's current value, or null when the answer has none, with its clock or else the
  // push's server clock.
  Json value = server_value ? *server_value : Json(nullptr);
  std::string hlc;
  if (auto h = current ? text_member(*current, "hlc") : std::nullopt) hlc = std::move(*h);
  else hlc = std::string(server_hlc);
  auto pending = store::has_pending_change(conn, id, *field);
  if (!pending) return fail(pending.error());
  // With a later change to this field still queued, only the base moves, so that change still goes
  // out; otherwise the server's value replaces the local one.
  if (*pending) return store::set_field_base(conn, id, *field, value, hlc);
  return restore_local(conn, kind, id, *field, value, hlc);
}

CoreResult<void> apply_refused(Connection& conn, EntityKind kind, const Uuid& id, const std::string& op,
                               const std::optional<std::string>& field, const Json& payload, const Json& answer) {
  // The answer's reason, else the default refusal reason. A payload id that does not parse fails
  // the whole batch.
  std::string reason = text_member(answer, "reason").value_or(std::string(kReasonRefused));
  auto change_id = parse_id(text_member(payload, "id").value_or(""));
  if (!change_id) return fail(change_id.error());
  // A refused creation is recorded as an issue with a text copy of the item and then purged
  // locally; for a record creation, its page is purged too.
  if (is_creation(op)) {
    auto copy = store::entity_text(conn, kind, id);
    if (!copy) return fail(copy.error());
    if (auto r = store::insert_issue(conn, *change_id, op, id, reason, *copy); !r) return r;
    if (op == "record.create") {
      if (auto page = text_member(payload, "page_id")) {
        if (auto page_id = Uuid::parse(*page)) {
          if (auto r = store::purge_entity_local(conn, EntityKind::Page, *page_id); !r) return r;
        }
      }
    }
    return store::purge_entity_local(conn, kind, id);
  }
  // A refused document change is recorded with a copy of the page, then the local document is
  // dropped so that a whole fetch replaces it.
  if (field && *field == "doc") {
    auto copy = store::entity_text(conn, kind, id);
    if (!copy) return fail(copy.error());
    if (auto r = store::insert_issue(conn, *change_id, op, id, reason, *copy); !r) return r;
    return drop_page_document(conn, id);
  }
  const std::string name = field.value_or("");
  auto state = store::read_field_state(conn, id, name);
  if (!state) return fail(state.error());
  // With no stored state for the field there is nothing to copy or revert, so only the issue is
  // recorded.
  if (!*state) return store::insert_issue(conn, *change_id, op, id, reason, std::nullopt);
  const FieldState& s = **state;
  // A string value is copied as it is; any other JSON is dumped, so 3 becomes "3".
  std::string copy = s.value.is_string() ? s.value.get<std::string>() : json_dump(s.value);
  if (auto r = store::insert_issue(conn, *change_id, op, id, reason, copy); !r) return r;
  if (auto r = store::insert_history(conn, id, name, s.value, s.hlc, "rejected"); !r) return r;
  auto pending = store::has_pending_change(conn, id, name);
  if (!pending) return fail(pending.error());
  // The local value reverts to the base only when no later change is queued and both the base
  // value and its clock are known.
  if (*pending || !s.base_value || !s.base_hlc) return {};
  return restore_local(conn, kind, id, name, *s.base_value, *s.base_hlc);
}

}  // namespace

CoreResult<std::vector<Json>> Store::take_push_batch(std::int64_t limit) {
  return store::write(*this, [&](Connection& conn) -> CoreResult<std::vector<Json>> {
    // Rows are gathered before any update, so the statement has finished reading before the outbox
    // is changed.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
      auto st = conn.prepare("SELECT seq,payload FROM outbox ORDER BY seq LIMIT ?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, limit); !b) return fail(b.error());
      for (;;) {
        auto row = store::next_seq_payload_row(*st);
        if (!row) return fail(row.error());
        if (!*row) break;
        rows.push_back(std::move(**row));
      }
    }
    std::vector<Json> batch;
    batch.reserve(rows.size());
    for (auto& [seq, text] : rows) {
      // Each row is marked sent before its payload is parsed; a payload that fails to parse fails
      // the whole call.
      if (auto r = conn.execute("UPDATE outbox SET sent=1 WHERE seq=?1", {seq}); !r) return fail(r.error());
      auto payload = parse_json(text);
      if (!payload) return fail(payload.error());
      batch.push_back(std::move(*payload));
    }
    return batch;
  });
}

CoreResult<std::size_t> Store::apply_push_answers(const std::vector<Json>& batch, const Json& results,
                                                  std::string_view server_hlc) {
  // Returns how many changes were answered. Payloads with no id or no matching answer stay queued,
  // and so do ids no longer in the outbox.
  return store::write(*this, [&](Connection& conn) -> CoreResult<std::size_t> {
    std::size_t answered = 0;
    for (const Json& payload : batch) {
      auto id = text_member(payload, "id");
      if (!id) continue;
      const Json* answer = answer_for(results, *id);
      if (!answer) continue;
      std::optional<std::pair<std::string, std::optional<std::string>>> row;
      {
        auto st = conn.prepare("SELECT entity_id,field FROM outbox WHERE id=?1");
        if (!st) return fail(st.error());
        if (auto b = st->bind(1, *id); !b) return fail(b.error());
        auto more = st->step();
        if (!more) return fail(more.error());
        if (*more) row.emplace(st->column_text(0), st->column_optional_text(1));
      }
      if (!row) continue;
      auto entity = parse_id(row->first);
      if (!entity) return fail(entity.error());
      const std::string op = text_member(payload, "op").value_or("");
      const std::optional<std::string>& field = row->second;
      const EntityKind kind = op_entity_kind(op);

      // Every answered change leaves the queue, whatever the answer.
      if (auto r = conn.execute("DELETE FROM outbox WHERE id=?1", {*id}); !r) return fail(r.error());
      ++answered;

      // A new epoch updates both the page row and its stored document, keyed by the payload's
      // page_id; a missing page_id binds NULL and matches no row.
      if (auto epoch = text_member(*answer, "epoch")) {
        auto page = text_member(payload, "page_id");
        SqlValue page_id = page ? SqlValue(*page) : SqlValue(std::monostate{});
        if (auto r = conn.execute("UPDATE pages SET epoch=?2 WHERE id=?1", {page_id, *epoch}); !r) {
          return fail(r.error());
        }
        if (auto r = conn.execute("UPDATE page_docs SET epoch=?2 WHERE page_id=?1", {page_id, *epoch}); !r) {
          return fail(r.error());
        }
      }

      // Any status other than "applied" or "superseded", a missing one included, is handled as a
      // refusal.
      const std::string status = text_member(*answer, "status").value_or("");
      CoreResult<void> applied;
      if (status == "applied") {
        applied = apply_applied(conn, kind, *entity, op, field, payload);
      } else if (status == "superseded") {
        applied = apply_superseded(conn, kind, *entity, op, field, payload, *answer, server_hlc);
      } else {
        applied = apply_refused(conn, kind, *entity, op, field, payload, *answer);
      }
      if (!applied) return fail(applied.error());
    }
    return answered;
  });
}

}  // namespace brantle

namespace brantle {

// Counts issues not yet dismissed; a result that is not an integer is reported as a local storage
// error.
CoreResult<std::int64_t> Store::open_issue_count() {
  return store::read_only(*this, [](Connection& conn) -> CoreResult<std::int64_t> {
    auto v = conn.query_value("SELECT count(*) FROM issues WHERE NOT dismissed");
    if (!v) return fail(v.error());
    if (!v->has_value() || !std::holds_alternative<std::int64_t>(**v)) {
      return fail(CoreError::local_storage("count(*) gave no number"));
    }
    return std::get<std::int64_t>(**v);
  });
}

}  // namespace brantle
