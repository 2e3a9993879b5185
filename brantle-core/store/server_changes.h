#pragma once
// The store's side of the exchange with the workspace server: merging pulled
// field values without losing unsent local changes, removing what the server
// deleted or no longer shows, sync issues. Internal to the store: the
// connection-level functions run inside the caller's write transaction, so a
// pulled or pushed batch lands whole or not at all.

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
// value is kept in history as "overwritten". A caller that knows the outbox
// is empty passes `outbox_empty`: then nothing can be pending and the outbox
// is not asked.
CoreResult<void> apply_remote_field(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                    const Json& value, std::string_view hlc, bool outbox_empty = false);
// Removes the item, its fields, its queued operations (and a page's
// document); one issue when it had queued operations.
CoreResult<void> remove_entity(Connection& conn, EntityKind kind, const Uuid& id, std::string_view reason);
// Removes the item like remove_entity, without looking for an issue.
CoreResult<void> purge_entity_local(Connection& conn, EntityKind kind, const Uuid& id);

}  // namespace store
}  // namespace brantle
