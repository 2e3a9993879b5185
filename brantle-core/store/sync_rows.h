#pragma once
// Internal to the store: the raw SQL and statement readers of the sync cycle's
// row scans. Nothing outside brantle-core includes this; a scan the sync cycle
// needs from outside becomes a Store method.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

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

}  // namespace brantle::store
