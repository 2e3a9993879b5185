/*
 * Stamps one local field edit with a fresh clock value, then writes the field, projects it onto
 * its row, moves the item in the change log and queues it. It stops at the first failure so the
 * caller's transaction rolls back.
 */
#include "brantle-core/store/local_edits.h"

#include "brantle-core/store/fields.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

CoreResult<void> apply_local_edit(Clock& clock, Connection& conn, EntityKind kind, const Uuid& id,
                                  std::string_view field, const Json& value) {
  auto hlc = clock.tick(conn);
  if (!hlc) return fail(hlc.error());
  if (auto r = write_field(conn, id, field, value, *hlc, false); !r) return r;
  if (auto r = apply_field_to_row(conn, kind, id, field, value); !r) return r;
  if (auto r = touch_log(conn, kind, id); !r) return r;
  // The outbox gets the same clock value the field row stored.
  return queue_field_edit(conn, kind, id, field, value, *hlc);
}

}  // namespace store

}  // namespace brantle
