/*
 * Merges values pulled from the server into the local tables and removes items the server deleted
 * or no longer shows, turning lost queued operations into sync issues. apply_remote_field first
 * looks for a pending outbox change on the field, then compares against the stored field state,
 * records a displaced local value in history, writes the field and copies it onto the item's row.
 * remove_entity and sweep_unseen both delete through delete_entity_rows. sweep_unseen runs all
 * four kinds in one write transaction, and list_issues reads the issues that are not dismissed.
 */
#include "brantle-core/store/server_changes.h"

#include <fmt/format.h>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"
#include "brantle-core/store/sync_rows.h"

namespace brantle {

// Takes the text before the first dot, or the whole name when there is none, because find returns
// npos and substr then takes everything. For example, "record.set" gives "record", which maps to
// Record, while "tag.add" falls through to Page.
EntityKind op_entity_kind(std::string_view op) {
  auto head = op.substr(0, op.find('.'));
  if (head == "database") return EntityKind::Database;
  if (head == "record") return EntityKind::Record;
  if (head == "comment") return EntityKind::Comment;
  return EntityKind::Page;
}

namespace store {
namespace {

CoreResult<void> delete_entity_rows(Connection& conn, EntityKind kind, const Uuid& id) {
  const std::string idt = id_text(id);
  if (auto r = conn.execute("DELETE FROM outbox WHERE entity_id=?1", {idt}); !r) return fail(r.error());
  // The table name is one of four constants of the kind, never input.
  if (auto r = conn.execute(fmt::format("DELETE FROM {} WHERE id=?1", entity_kind_table(kind)), {idt}); !r) {
    return fail(r.error());
  }
  if (auto r = conn.execute("DELETE FROM fields WHERE entity_id=?1", {idt}); !r) return fail(r.error());
  // Deleting the document row also fires the page_doc_log_gone trigger, which removes the page's
  // queued editor updates, and the search triggers, which mark the page stale for the next index
  // refresh.
  if (kind == EntityKind::Page) {
    if (auto r = conn.execute("DELETE FROM page_docs WHERE page_id=?1", {idt}); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

CoreResult<void> apply_remote_field(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                    const Json& value, std::string_view hlc, bool outbox_empty) {
  // A field with an unsent local change keeps its local value; only the base moves to the server's
  // value and hlc.
  if (!outbox_empty) {
    auto pending = has_pending_change(conn, id, field);
    if (!pending) return fail(pending.error());
    if (*pending) return set_field_base(conn, id, field, value, hlc);
  }

  auto state = read_field_state(conn, id, field);
  if (!state) return fail(state.error());
  if (state->has_value()) {
    const FieldState& s = **state;
    bool same_value = json_same(s.value, value);
    // Re-pulling a value that is already stored and acknowledged at the same hlc writes nothing.
    // An equal value under a new hlc adds no history row but is still written.
    if (same_value && s.hlc == hlc && s.base_hlc && *s.base_hlc == hlc) return {};
    if (!same_value) {
      if (auto r = insert_history(conn, id, field, s.value, s.hlc, "overwritten"); !r) return r;
    }
  }
  if (auto r = write_field(conn, id, field, value, hlc, true); !r) return r;
  return apply_field_to_row(conn, kind, id, field, value);
}

CoreResult<void> remove_entity(Connection& conn, EntityKind kind, const Uuid& id, std::string_view reason) {
  std::vector<std::pair<std::string, std::string>> ops;
  {
    // Queued operations are read before any row is deleted, because entity_text must read the item
    // while it still exists. Only the first row returned becomes the issue, and the query has no
    // ORDER BY.
    auto st = conn.prepare("SELECT id,op FROM outbox WHERE entity_id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, id_text(id)); !b) return fail(b.error());
    auto rows = collect_two_column_rows(*st);
    if (!rows) return fail(rows.error());
    ops = std::move(*rows);
  }
  if (!ops.empty()) {
    auto copy = entity_text(conn, kind, id);
    if (!copy) return fail(copy.error());
    auto change_id = parse_id(ops.front().first);
    if (!change_id) return fail(change_id.error());
    if (auto r = insert_issue(conn, *change_id, ops.front().second, id, reason, *copy); !r) return r;
  }
  return delete_entity_rows(conn, kind, id);
}

CoreResult<void> purge_entity_local(Connection& conn, EntityKind kind, const Uuid& id) {
  return delete_entity_rows(conn, kind, id);
}

}  // namespace store

CoreResult<std::int64_t> Store::sweep_unseen(std::int64_t generation) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<std::int64_t> {
    std::int64_t removed = 0;
    // The ids are gathered and the select statement closed before removing anything, so no table
    // is deleted from while it is being stepped. For example, with generation 7, a row with
    // on_server=1 and seen=6 is removed, a row with seen=7 stays, and a row with on_server=0
    // always stays.
    for (EntityKind kind : {EntityKind::Comment, EntityKind::Record, EntityKind::Database, EntityKind::Page}) {
      std::vector<std::string> ids;
      {
        auto st = conn.prepare(fmt::format("SELECT id FROM {} WHERE on_server=1 AND seen<?1", entity_kind_table(kind)));
        if (!st) return fail(st.error());
        if (auto b = st->bind(1, generation); !b) return fail(b.error());
        for (;;) {
          auto row = st->step();
          if (!row) return fail(row.error());
          if (!*row) break;
          ids.push_back(st->column_text(0));
        }
      }
      for (const auto& text : ids) {
        auto id = parse_id(text);
        if (!id) return fail(id.error());
        if (auto r = store::remove_entity(conn, kind, *id, kReasonNoAccess); !r) return fail(r.error());
        ++removed;
      }
    }
    return removed;
  });
}

// Dismissed issues are hidden and the newest come first. One unparsable id fails the whole
// listing.
CoreResult<std::vector<IssueRow>> Store::list_issues() {
  return store::read_only(*this, [](store::Connection& conn) -> CoreResult<std::vector<IssueRow>> {
    auto st = conn.prepare(
        "SELECT id,change_id,op,entity_id,reason,local_copy,at FROM issues WHERE NOT dismissed ORDER BY at DESC");
    if (!st) return fail(st.error());
    std::vector<IssueRow> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      IssueRow r;
      auto id = parse_id(st->column_text(0));
      if (!id) return fail(id.error());
      auto change = parse_id(st->column_text(1));
      if (!change) return fail(change.error());
      auto entity = parse_id(st->column_text(3));
      if (!entity) return fail(entity.error());
      r.id = *id;
      r.change_id = *change;
      r.op = st->column_text(2);
      r.entity_id = *entity;
      r.reason = st->column_text(4);
      r.local_copy = st->column_optional_text(5);
      r.at = st->column_int64(6);
      out.push_back(std::move(r));
    }
    return out;
  });
}

}  // namespace brantle
