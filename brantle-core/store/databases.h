#pragma once
// Reads of the databases API that are not Store members.

#include <cstdint>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

class Store;

// The database's revision: the greatest updated_at among its page and the
// pages of all its records, trashed ones included; 0 when none of these
// pages exists. One indexed look-up: an open database view polls it, so its
// cost must not grow with the number of records.
CoreResult<std::int64_t> database_revision(Store& store, const Uuid& database_id);

}  // namespace brantle
