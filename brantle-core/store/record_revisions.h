#pragma once
// A database's revision is the greatest updated_at among its page and its
// records' pages. Each record row keeps a copy of its page's updated_at
// (records.page_updated_at, NULL without a page row), kept by triggers on
// every write path, so that an index on (database_id, page_updated_at)
// answers the greatest at once instead of visiting every record page.

#include <cstdint>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// Adds the copy, fills it from the pages when the column is new, and creates
// its index and triggers where missing. Inside the opening transaction.
CoreResult<void> ensure_record_revisions(Connection& conn);

// The database's revision; 0 when neither its page nor a record page exists.
CoreResult<std::int64_t> database_revision(Connection& conn, const Uuid& database_id);

}  // namespace brantle::store
