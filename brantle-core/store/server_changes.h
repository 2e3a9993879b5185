#pragma once
// The store's side of the exchange with the workspace server: merging pulled
// field values without losing unsent local changes, removing what the server
// deleted or no longer shows, sync issues, and the row readers the sync cycle
// uses. The connection-level functions run inside the caller's write
// transaction, so a pulled or pushed batch lands whole or not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/sqlite.h"

namespace brantle {

inline constexpr std::string_view kReasonDeletedOnServer = "This item was deleted on the server";
inline constexpr std::string_view kReasonNoAccess = "You no longer have access to this item";
inline constexpr std::string_view kReasonRefused = "The server refused this change";
inline constexpr std::string_view kReasonEpochChanged = "The page was restored to an earlier version on the server";

// The kind an outbox operation name ("record.set") belongs to; page for
// anything unknown.
EntityKind op_entity_kind(std::string_view op);

namespace store {

// Merges one pulled value: a field with a pending local change only moves its
// base; otherwise value and base become the server's, and a different local
// value is kept in history as "overwritten".
CoreResult<void> apply_remote_field(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                    const Json& value, std::string_view hlc);
// Removes the item, its fields, its queued operations (and a page's
// document); one issue when it had queued operations.
CoreResult<void> remove_entity(Connection& conn, EntityKind kind, const Uuid& id, std::string_view reason);
// Removes the item like remove_entity, without looking for an issue.
CoreResult<void> purge_entity_local(Connection& conn, EntityKind kind, const Uuid& id);

// A page whose document the sync cycle must fetch.
struct SyncDocRow {
  std::string page_id;
  std::optional<std::string> epoch;
  bool doc_stale = false;
  std::optional<std::vector<std::uint8_t>> state;
};
inline constexpr const char* kSyncDocRowsQuery =
    "SELECT p.id,d.epoch,p.doc_stale,d.state FROM pages p LEFT JOIN page_docs d ON d.page_id=p.id "
    "WHERE p.on_server=1 AND NOT p.trashed AND (d.page_id IS NULL OR p.doc_stale=1)";
CoreResult<std::vector<SyncDocRow>> collect_sync_rows(Statement& stmt);
// Exactly one row of (optional text, integer); a missing row is not_found.
CoreResult<std::pair<std::optional<std::string>, std::int64_t>> query_text_and_int(Statement& stmt);
// The next (seq, payload) row, none when done.
CoreResult<std::optional<std::pair<std::int64_t, std::string>>> next_seq_payload_row(Statement& stmt);
// (field, value JSON text, hlc) rows.
struct FieldTextRow {
  std::string field;
  std::string value;
  std::string hlc;
};
CoreResult<std::vector<FieldTextRow>> collect_field_rows(Statement& stmt);
CoreResult<std::vector<std::pair<std::string, std::string>>> collect_two_column_rows(Statement& stmt);

}  // namespace store
}  // namespace brantle
