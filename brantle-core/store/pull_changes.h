#pragma once
// Applying the server's changes as the pull delivers them: each change is an
// upsert of the item's row (structural columns as the server sends them) and
// a field-by-field merge of what the user can edit. Internal to the store:
// apply_pulled_change runs inside the transaction of its pull page.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/store/sqlite.h"

namespace brantle {

enum class PullOutcome { Applied, Skipped };

// A JSON integer that fits a signed 64-bit integer; none for anything else.
std::optional<std::int64_t> json_int64(const Json& value);

namespace store {

// Applies one pulled change: an unknown kind or an id that is no UUID is
// skipped without a trace; a deletion removes the item; otherwise the row is
// upserted, its fields merged and the item logged. Members of the wrong type
// take their defaults. The first failing statement's error is returned and
// the caller rolls the page back.
// `outbox_empty` as for apply_remote_field: the caller checked that the
// outbox holds nothing (the pull never queues anything).
CoreResult<PullOutcome> apply_pulled_change(Connection& conn, const Json& change, std::int64_t generation,
                                            std::string_view server_hlc, bool outbox_empty = false);

}  // namespace store
}  // namespace brantle
