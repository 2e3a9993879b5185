#pragma once
// The one path of every local edit of a synced field.

#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// Inside the caller's write transaction: stamps the change, writes the field
// (base untouched), projects it onto the row, moves the item in the change log
// and, in server mode, queues or folds it into the outbox. Checks no
// permission: callers do that first.
CoreResult<void> apply_local_edit(Clock& clock, Connection& conn, EntityKind kind, const Uuid& id,
                                  std::string_view field, const Json& value);

}  // namespace brantle::store
