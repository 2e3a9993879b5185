/*
 * Switches a store into server mode and queues whatever the server still lacks. connect_to_server
 * writes the identity meta keys in one write transaction. Only on the first switch from standalone
 * does it call queue_all_local. That function reads pending rows in full before queueing anything,
 * and orders pages by page_depth so parents come first. It then queues databases, records, merged
 * page documents and comments through create_payload, insert_outbox_op and queue_doc_update. The
 * workspace id is derived from address and account, so the same pair always yields the same id.
 */
#include "brantle-core/store/connect.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/page_doc_log.h"
#include "brantle-core/store/page_docs.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {
namespace store {

// Example: address U and account id text A give the name "U#A"; the UUID depends only on this
// string, so reconnecting with the same pair reproduces the same workspace id.
Uuid connected_workspace_id(std::string_view server_url, const Uuid& user_id) {
  std::string name(server_url);
  name += '#';
  name += id_text(user_id);
  return Uuid::new_v5(uuid_namespace_url(), name);
}

// Counts the rows met while following parent_id upward, the start page included: a top-level page
// gives 1 and its child gives 2. A missing row still counts once and ends the walk, so an unknown
// id gives 1. The check at the top of each round caps the count at kPageDepthLimit, which also
// ends a loop of parents.
CoreResult<std::uint32_t> page_depth(Connection& conn, const Uuid& page_id) {
  std::uint32_t count = 0;
  std::string current = id_text(page_id);
  for (;;) {
    if (count == kPageDepthLimit) return count;
    auto st = conn.prepare("SELECT parent_id FROM pages WHERE id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, current); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    ++count;
    if (!*row || st->column_is_null(0)) return count;
    current = st->column_text(0);
  }
}

namespace {

// One unsent page: its id text, its depth (filled in after the read), and its stored parent, which
// is absent for a top-level page.
struct LocalPage {
  std::string id;
  std::uint32_t depth;
  std::optional<std::string> parent;
};

// Collects the ids of every row of the kind still marked on_server=0 into a vector before the
// caller writes to the outbox.
CoreResult<std::vector<std::string>> unsent_ids(Connection& conn, EntityKind kind) {
  // The table is one of the four constants of the kind.
  auto st = conn.prepare(fmt::format("SELECT id FROM {} WHERE on_server=0", entity_kind_table(kind)));
  if (!st) return fail(st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    ids.push_back(st->column_text(0));
  }
  return ids;
}

// Queues a creation with its stored parent for each unsent row of the kind. A row for which
// create_payload yields no payload is skipped and not counted. The first error stops the loop and
// fails the whole call.
CoreResult<std::int64_t> queue_creations(Connection& conn, EntityKind kind) {
  auto ids = unsent_ids(conn, kind);
  if (!ids) return fail(ids.error());
  std::int64_t count = 0;
  for (const auto& text : *ids) {
    auto id = parse_id(text);
    if (!id) return fail(id.error());
    auto payload = create_payload(conn, kind, *id, ParentChoice::stored());
    if (!payload) return fail(payload.error());
    if (!payload->has_value()) continue;
    if (auto r = insert_outbox_op(conn, *id, std::nullopt, std::move(**payload)); !r) return fail(r.error());
    ++count;
  }
  return count;
}

}  // namespace

CoreResult<std::int64_t> queue_all_local(Connection& conn, const std::optional<Uuid>& root) {
  std::int64_t count = 0;

  // Pages, parents before children; the rows are read whole before queueing.
  std::vector<LocalPage> pages;
  {
    // Record pages are left out here, because they reach the server inside their record.create.
    auto st = conn.prepare("SELECT id,parent_id FROM pages WHERE on_server=0 AND record_id IS NULL");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      pages.push_back({st->column_text(0), 0, st->column_optional_text(1)});
    }
  }
  for (auto& p : pages) {
    auto id = parse_id(p.id);
    if (!id) return fail(id.error());
    auto depth = page_depth(conn, *id);
    if (!depth) return fail(depth.error());
    p.depth = *depth;
  }
  // Shallower pages sort first, so a parent's creation is queued before its children's. Equal
  // depths are ordered by id text, and the parent comparison makes the order total.
  std::stable_sort(pages.begin(), pages.end(), [](const LocalPage& a, const LocalPage& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.id != b.id) return a.id < b.id;
    return a.parent < b.parent;  // none orders first
  });
  for (const auto& p : pages) {
    auto id = parse_id(p.id);
    if (!id) return fail(id.error());
    // A page with a stored parent keeps it; a top-level page is placed under root when one is
    // given and otherwise stays top-level.
    ParentChoice parent = p.parent ? ParentChoice::stored() : (root ? ParentChoice::of(*root) : ParentChoice::none());
    auto payload = create_payload(conn, EntityKind::Page, *id, parent);
    if (!payload) return fail(payload.error());
    if (!payload->has_value()) continue;
    if (auto r = insert_outbox_op(conn, *id, std::nullopt, std::move(**payload)); !r) return fail(r.error());
    ++count;
  }

  // Databases are queued before records, so a record's database is queued ahead of the
  // record.create that names it.
  for (EntityKind kind : {EntityKind::Database, EntityKind::Record}) {
    auto n = queue_creations(conn, kind);
    if (!n) return fail(n.error());
    count += *n;
  }

  // Documents with content, of every local page (record pages and trashed
  // pages included).
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> docs;
  {
    auto st = conn.prepare("SELECT d.page_id,d.state FROM page_docs d JOIN pages p ON p.id=d.page_id WHERE p.on_server=0");
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      docs.emplace_back(st->column_text(0), st->column_blob(1));
    }
  }
  // Each stored state is replaced by its merge with the page's document log, so the text check and
  // the queued update both use the merged state.
  for (auto& [page_text, state] : docs) {
    auto whole = with_doc_log(conn, page_text, std::move(state));
    if (!whole) return fail(whole.error());
    state = std::move(*whole);
  }
  const std::vector<std::uint8_t> empty = empty_doc_state();
  for (const auto& [page_text, state] : docs) {
    auto text = doc_plain_text(state);
    if (!text) return fail(text.error());
    // A document is skipped only when it has no plain text and its state is byte-equal to the
    // empty state; documents without text but with other content are still sent.
    if (text->empty() && state == empty) continue;
    auto page_id = parse_id(page_text);
    if (!page_id) return fail(page_id.error());
    if (auto r = queue_doc_update(conn, *page_id, state); !r) return fail(r.error());
    ++count;
  }

  auto comments = queue_creations(conn, EntityKind::Comment);
  if (!comments) return fail(comments.error());
  count += *comments;
  return count;
}

}  // namespace store

CoreResult<std::int64_t> Store::connect_to_server(std::string_view server_url, const Uuid& user_id,
                                                  std::string_view user_name, const std::optional<Uuid>& root) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<std::int64_t> {
    // Read before any meta key is written, so it reports the mode the store had before this call.
    auto was_server = store::is_server_mode(conn);
    if (!was_server) return fail(was_server.error());
    if (auto r = store::set_meta(conn, "mode", "server"); !r) return fail(r.error());
    if (auto r = store::set_meta(conn, "server_url", server_url); !r) return fail(r.error());
    if (auto r = store::set_meta(conn, "user_id", id_text(user_id)); !r) return fail(r.error());
    if (auto r = store::set_meta(conn, "user_name", user_name); !r) return fail(r.error());
    if (auto r = store::set_meta(conn, "workspace_id", id_text(store::connected_workspace_id(server_url, user_id))); !r) {
      return fail(r.error());
    }
    // An already connected store gets its meta keys rewritten but nothing re-queued, and reports 0
    // operations.
    if (*was_server) return std::int64_t{0};
    return store::queue_all_local(conn, root);
  });
}

}  // namespace brantle
