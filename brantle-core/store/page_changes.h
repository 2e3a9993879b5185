#pragma once
// Creating pages and changing pages and databases for the local API. The Store
// operations live in the Store's "Reads, field values, local edits..." block;
// these are the pieces other areas call inside their own transactions.

#include <cstddef>
#include <optional>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// The icon of every page created by Store::create_page (U+1F4C4).
inline constexpr std::string_view kDefaultPageIcon = "\xF0\x9F\x93\x84";
// Longest page title, in UTF-8 bytes.
inline constexpr std::size_t kTitleLimit = 1000;
// Length of a database property id, in bytes.
inline constexpr std::size_t kPropertyIdMax = 100;

// Inserts a local page: its row, its four fields under `hlc`, an empty
// document and its log entry. Queues nothing: callers queue their creation.
CoreResult<void> insert_local_page(Connection& conn, const Uuid& id, const std::optional<Uuid>& parent,
                                   std::string_view title, std::string_view icon, std::string_view hlc);

// The id of a database's page; not found "database <id>".
CoreResult<Uuid> database_page_id(Connection& conn, const Uuid& database_id);

// Succeeds for a valid database schema: a list of objects, each with a unique
// id of 1 to 100 bytes, a name that is not blank, and a type text.
CoreResult<void> validate_schema(const Json& schema);

}  // namespace brantle::store
