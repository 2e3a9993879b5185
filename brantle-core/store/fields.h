#pragma once
// The field layer: every synced value lives in `fields` with its clock stamp
// and acknowledged base, and is projected onto its item's row. Everything here
// runs inside a write transaction its caller opened; a failure rolls the
// caller's whole change back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// The level every change of a page, its document, database or records needs.
inline constexpr std::int64_t kEditLevel = 3;
// The level that adding a comment needs.
inline constexpr std::int64_t kCommentLevel = 2;

// The field's stored state, none when it has no row.
CoreResult<std::optional<FieldState>> read_field_state(Connection& conn, const Uuid& id, std::string_view field);
// Records that the server acknowledged `value` at `hlc`; a new row takes it as
// its current value too.
CoreResult<void> set_field_base(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                                std::string_view hlc);
// Sets value and clock; `acknowledged` also sets the base to them.
CoreResult<void> write_field(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                             std::string_view hlc, bool acknowledged);
// Whether the outbox holds an operation of this item and field (sent or not),
// or a creation of the item.
CoreResult<bool> has_pending_change(Connection& conn, const Uuid& id, std::string_view field);
// Copies one field onto its row column; fields without a column are ignored.
CoreResult<void> apply_field_to_row(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                    const Json& value);
// Moves the item to the end of the change log.
CoreResult<void> touch_log(Connection& conn, EntityKind kind, const Uuid& id);
// Keeps a local value that was replaced or refused (source "local").
CoreResult<void> insert_history(Connection& conn, const Uuid& id, std::string_view field, const Json& value,
                                std::string_view hlc, std::string_view outcome);
// The item's text for an issue's local copy; none when the item is missing.
CoreResult<std::optional<std::string>> entity_text(Connection& conn, EntityKind kind, const Uuid& id);
// Writes one sync issue.
CoreResult<void> insert_issue(Connection& conn, const Uuid& change_id, std::string_view op, const Uuid& entity_id,
                              std::string_view reason, const std::optional<std::string>& local_copy);
// Succeeds when the page exists, has at least `level` and is not trashed;
// tested in that order.
CoreResult<void> check_page_writable(Connection& conn, const Uuid& page_id, std::int64_t level);
// The id of a record's page.
CoreResult<Uuid> record_page_id(Connection& conn, const Uuid& record_id);

}  // namespace brantle::store
