#pragma once
// The outbox: in server mode every local change the server must learn is one
// operation in `outbox`, written in the transaction of the change itself.
// Unsent operations absorb later edits of the same item (folding), so the
// queue holds at most one unsent creation per item, one unsent operation per
// item and field, and one unsent "page.document" per page.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// Compact JSON text with keys in byte order.
CoreResult<std::string> json_text(const Json& value);

// Inserts one operation with a fresh change id (also set as the payload's "id").
CoreResult<void> insert_outbox_op(Connection& conn, const Uuid& entity_id, std::optional<std::string_view> field,
                                  Json payload);

// Queues one local field edit, folding it into an unsent creation or an
// unsent operation of the same field. Does nothing in standalone mode.
CoreResult<void> queue_field_edit(Connection& conn, EntityKind kind, const Uuid& id, std::string_view field,
                                  const Json& value, std::string_view hlc);

// Queues one Yjs update (encoding v1) of a page document, merged into the
// page's unsent "page.document" operation. Does nothing in standalone mode.
CoreResult<void> queue_doc_update(Connection& conn, const Uuid& page_id, std::span<const std::uint8_t> update);

// The one place where two queued document updates become one. Failure: page
// document "unable to combine updates".
CoreResult<std::vector<std::uint8_t>> merge_doc_updates_for_outbox(std::span<const std::uint8_t> queued,
                                                                   std::span<const std::uint8_t> update);

// The parent a page's creation payload names.
struct ParentChoice {
  enum class Kind { None, Given, Stored };
  Kind kind = Kind::None;
  Uuid given;

  static ParentChoice none() { return {}; }
  static ParentChoice of(const Uuid& id) { return {Kind::Given, id}; }
  // The page's own stored `parent_id` field.
  static ParentChoice stored() { return {Kind::Stored, {}}; }
};

// The creation payload of an existing item (without "id"); none when the item
// is missing or is not created on its own (a record's page, a deleted comment).
CoreResult<std::optional<Json>> create_payload(Connection& conn, EntityKind kind, const Uuid& id,
                                               const ParentChoice& parent);

// The field's value and clock; (null, "") when it has no stored state.
CoreResult<std::pair<Json, std::string>> field_value_and_clock(Connection& conn, const Uuid& id,
                                                               std::string_view field);

// A "page.create" payload (without "id"); "visibility" "private" only without
// a parent.
Json page_create_payload(const Uuid& page_id, const std::optional<Uuid>& parent, std::string_view title,
                         std::string_view icon, std::string_view hlc);

}  // namespace brantle::store
