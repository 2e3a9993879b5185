/*
 * Reads rows from an already prepared Statement into plain structs for the sync cycle's scans.
 * Each reader calls step itself. A failed step becomes a LocalStorage error, and a false step
 * means the rows are used up. collect_sync_rows reads columns in the order of kSyncDocRowsQuery.
 * The other readers take columns by position and rely on the query to put text or integers there.
 */
#include "brantle-core/store/sync_rows.h"

namespace brantle::store {
namespace {

// An error that is already of kind LocalStorage is kept as it is. Any other kind is rewrapped as
// local_storage with the same text, so every step failure in these readers reports as
// LocalStorage.
CoreError row_error(const CoreError& e) {
  return e.kind == CoreErrorKind::LocalStorage ? e : CoreError::local_storage(e.text());
}

}  // namespace

CoreResult<std::vector<SyncDocRow>> collect_sync_rows(Statement& stmt) {
  std::vector<SyncDocRow> out;
  for (;;) {
    auto row = stmt.step();
    // A step error fails the whole scan and drops the rows read so far. A false step ends the loop
    // normally.
    if (!row) return fail(row_error(row.error()));
    if (!*row) break;
    SyncDocRow r;
    r.page_id = stmt.column_text(0);
    // epoch and state come from the LEFT JOIN on page_docs, so they are empty for a page that has
    // no document row yet. state stays nullopt only when the column is SQL NULL.
    r.epoch = stmt.column_optional_text(1);
    r.doc_stale = stmt.column_int64(2) != 0;
    if (!stmt.column_is_null(3)) r.state = stmt.column_blob(3);
    out.push_back(std::move(r));
  }
  return out;
}

CoreResult<std::pair<std::optional<std::string>, std::int64_t>> query_text_and_int(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row_error(row.error()));
  // No row gives not_found rather than LocalStorage, so a caller can tell an empty result apart
  // from a storage failure.
  if (!*row) return fail(CoreError::not_found("query returned no rows"));
  return std::pair{stmt.column_optional_text(0), stmt.column_int64(1)};
}

CoreResult<std::optional<std::pair<std::int64_t, std::string>>> next_seq_payload_row(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row_error(row.error()));
  // An empty optional marks the end. Callers call again until they get it.
  if (!*row) return std::optional<std::pair<std::int64_t, std::string>>{};
  return std::optional{std::pair{stmt.column_int64(0), stmt.column_text(1)}};
}

CoreResult<std::vector<FieldTextRow>> collect_field_rows(Statement& stmt) {
  std::vector<FieldTextRow> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row_error(row.error()));
    if (!*row) break;
    out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
  }
  return out;
}

CoreResult<std::vector<std::pair<std::string, std::string>>> collect_two_column_rows(Statement& stmt) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row_error(row.error()));
    if (!*row) break;
    out.emplace_back(stmt.column_text(0), stmt.column_text(1));
  }
  return out;
}

}  // namespace brantle::store
