/*
 * Maps offline reasons to and from their stored text, and decides whether a page is kept offline.
 * A page is kept when the workspace-wide setting is on, the page is recent, or an `offline` row
 * names it, its teamspace, or an ancestor within kOfflineWalkSteps. It also maintains the pin
 * rows, the per-reason sets and the bounded recent list.
 */
#include "brantle-core/store/offline.h"

#include <optional>
#include <string>

#include "brantle-core/store/store_internal.h"

namespace brantle {

// An out-of-range enum value falls back to "pinned", the same default offline_reason_from_text
// gives.
const char* offline_reason_text(OfflineReason r) {
  switch (r) {
    case OfflineReason::Pinned: return "pinned";
    case OfflineReason::Favorite: return "favorite";
    case OfflineReason::Recent: return "recent";
    case OfflineReason::MyWork: return "my_work";
  }
  return "pinned";
}

OfflineReason offline_reason_from_text(std::string_view text) {
  if (text == "favorite") return OfflineReason::Favorite;
  if (text == "recent") return OfflineReason::Recent;
  if (text == "my_work") return OfflineReason::MyWork;
  return OfflineReason::Pinned;
}

namespace {

// An optional id column: NULL or a text that is not a UUID reads as none.
std::optional<Uuid> optional_id(const store::Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return Uuid::parse(st.column_text(col));
}

// True only when the query yields a nonzero integer; NULL or any other type counts as false.
CoreResult<bool> exists(store::Connection& conn, std::string_view sql, const std::vector<store::SqlValue>& params) {
  auto v = conn.query_value(sql, params);
  if (!v) return fail(v.error());
  return v->has_value() && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) != 0;
}

}  // namespace

CoreResult<bool> is_offline_target(store::Connection& conn, const Uuid& page_id, bool whole_workspace) {
  if (whole_workspace) return true;
  // The recent check covers only the exact page; the walk below handles everything inherited from
  // above.
  auto recent = exists(conn, "SELECT EXISTS(SELECT 1 FROM recent WHERE page_id=?1)", {id_text(page_id)});
  if (!recent) return fail(recent.error());
  if (*recent) return true;

  // Only the opened page itself counts as recent; pins, favorites and
  // teamspaces also cover everything below them. The walk is bounded so that
  // a loop in the parent links still ends.
  std::optional<Uuid> current = page_id;
  // Worked example: C's parent is B, B's parent is A, and A is pinned. Step 0 checks C and its
  // teamspace, step 1 checks B, and step 2 finds A, giving true. A page with no row has no parent,
  // so the walk ends after checking that id itself.
  for (int step = 0; step < kOfflineWalkSteps && current; ++step) {
    std::optional<Uuid> parent;
    std::optional<Uuid> teamspace;
    {
      auto st = conn.prepare("SELECT parent_id,teamspace_id FROM pages WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind_all({id_text(*current)}); !b) return fail(b.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) {
        parent = optional_id(*st, 0);
        teamspace = optional_id(*st, 1);
      }
    }
    // With no teamspace the second parameter is NULL, and `target_id=NULL` matches no row.
    store::SqlValue team_param = std::monostate{};
    if (teamspace) team_param = id_text(*teamspace);
    auto found = exists(conn, "SELECT EXISTS(SELECT 1 FROM offline WHERE target_id=?1 OR target_id=?2)",
                        {id_text(*current), team_param});
    if (!found) return fail(found.error());
    if (*found) return true;
    current = parent;
  }
  return false;
}

CoreResult<bool> Store::is_available_offline(const Uuid& page_id) {
  // The setting is read before, and outside, the read transaction that walks the pages.
  auto settings = load_settings(*this);
  if (!settings) return fail(settings.error());
  bool whole = settings->offline_whole_workspace;
  return store::read(*this, [&](store::Connection& conn) { return is_offline_target(conn, page_id, whole); });
}

// Pinning overrides whatever reason a row had but keeps its added_at. Unpinning deletes the row
// whatever its reason.
CoreResult<void> Store::set_pinned(const Uuid& target_id, bool pinned) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    CoreResult<std::int64_t> r =
        pinned ? conn.execute(
                     "INSERT INTO offline(target_id,reason,added_at) VALUES(?1,'pinned',?2) "
                     "ON CONFLICT(target_id) DO UPDATE SET reason='pinned'",
                     {id_text(target_id), conn.now_ms()})
               : conn.execute("DELETE FROM offline WHERE target_id=?1", {id_text(target_id)});
    if (!r) return fail(r.error());
    return {};
  });
}

CoreResult<std::vector<OfflineEntry>> Store::list_offline() {
  return store::read_only(*this, [](store::Connection& conn) -> CoreResult<std::vector<OfflineEntry>> {
    auto st = conn.prepare("SELECT target_id,reason FROM offline ORDER BY added_at");
    if (!st) return fail(st.error());
    std::vector<OfflineEntry> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // A stored target that is not a UUID fails the whole listing.
      auto id = parse_id(st->column_text(0));
      if (!id) return fail(id.error());
      out.push_back({*id, offline_reason_from_text(st->column_text(1))});
    }
    return out;
  });
}

// Only rows of this reason are cleared and rewritten, all stamped with the same now. Duplicate ids
// in `targets` end up as one row.
CoreResult<void> Store::replace_offline_set(const std::vector<Uuid>& targets, OfflineReason reason) {
  std::string reason_text = offline_reason_text(reason);
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    if (auto r = conn.execute("DELETE FROM offline WHERE reason=?1", {reason_text}); !r) return fail(r.error());
    std::int64_t now = conn.now_ms();
    for (const auto& id : targets) {
      // DO NOTHING: a row of another reason (a pin above all) stays as it is.
      auto r = conn.execute(
          "INSERT INTO offline(target_id,reason,added_at) VALUES(?1,?2,?3) ON CONFLICT(target_id) DO NOTHING",
          {id_text(id), reason_text, now});
      if (!r) return fail(r.error());
    }
    return {};
  });
}

// After the upsert, everything but the 20 most recently opened pages is dropped; 20 matches
// kRecentPagesKept.
CoreResult<void> Store::touch_recent(const Uuid& page_id) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto r = conn.execute(
        "INSERT INTO recent(page_id,opened_at) VALUES(?1,?2) "
        "ON CONFLICT(page_id) DO UPDATE SET opened_at=excluded.opened_at",
        {id_text(page_id), conn.now_ms()});
    if (!r) return fail(r.error());
    auto trim = conn.execute(
        "DELETE FROM recent WHERE page_id NOT IN (SELECT page_id FROM recent ORDER BY opened_at DESC LIMIT 20)");
    if (!trim) return fail(trim.error());
    return {};
  });
}

}  // namespace brantle
