/*
 * Keeps a per-record copy of its page's updated_at and reads a database's revision from it.
 * ensure_record_revisions adds and backfills the column only when it is absent, then installs the
 * index and triggers, whose IF NOT EXISTS makes reruns harmless. Afterwards the triggers keep the
 * copy in step on page inserts, id or time changes and deletes, and on record inserts and page
 * moves. database_revision combines the database's own page time with the largest copy among its
 * records.
 */
#include "brantle-core/store/record_revisions.h"

#include <string>

#include "brantle-core/store/ids.h"

namespace brantle::store {
namespace {

// A page's row can come and go, change its id or its time; a record can
// change its page. Each trigger sets the copy of the records it touches, so
// the copy always equals a fresh look-up (MAX ignores the NULLs).
constexpr const char* kRecordRevisionScript = R"SQL(
CREATE INDEX IF NOT EXISTS records_page ON records(page_id);
CREATE INDEX IF NOT EXISTS records_revision ON records(database_id, page_updated_at);
CREATE TRIGGER IF NOT EXISTS records_page_time_new AFTER INSERT ON pages BEGIN
  UPDATE records SET page_updated_at=new.updated_at WHERE page_id=new.id;
END;
CREATE TRIGGER IF NOT EXISTS records_page_time_set AFTER UPDATE OF id, updated_at ON pages BEGIN
  UPDATE records SET page_updated_at=NULL WHERE page_id=old.id AND old.id IS NOT new.id;
  UPDATE records SET page_updated_at=new.updated_at WHERE page_id=new.id;
END;
CREATE TRIGGER IF NOT EXISTS records_page_time_gone AFTER DELETE ON pages BEGIN
  UPDATE records SET page_updated_at=NULL WHERE page_id=old.id;
END;
CREATE TRIGGER IF NOT EXISTS records_page_time_record AFTER INSERT ON records BEGIN
  UPDATE records SET page_updated_at=(SELECT updated_at FROM pages WHERE id=new.page_id) WHERE rowid=new.rowid;
END;
CREATE TRIGGER IF NOT EXISTS records_page_time_moved AFTER UPDATE OF page_id ON records BEGIN
  UPDATE records SET page_updated_at=(SELECT updated_at FROM pages WHERE id=new.page_id) WHERE rowid=new.rowid;
END;
)SQL";

}  // namespace

CoreResult<void> ensure_record_revisions(Connection& conn) {
  auto exists = conn.query_value("SELECT EXISTS(SELECT 1 FROM pragma_table_info('records') WHERE name='page_updated_at')");
  if (!exists) return fail(exists.error());
  // Only a non-zero integer counts as present; a NULL or any other type leads to adding the
  // column.
  bool present = exists->has_value() && std::holds_alternative<std::int64_t>(**exists) &&
                 std::get<std::int64_t>(**exists) != 0;
  if (!present) {
    if (auto r = conn.exec_batch("ALTER TABLE records ADD COLUMN page_updated_at INTEGER"); !r) return r;
    // Runs only right after the column is added, so existing copies are not rewritten on each
    // open. Records without a page row get NULL.
    auto filled = conn.execute("UPDATE records SET page_updated_at=(SELECT updated_at FROM pages WHERE id=records.page_id)");
    if (!filled) return fail(filled.error());
  }
  // Created after the backfill, so the triggers take over from values that are already filled.
  return conn.exec_batch(kRecordRevisionScript);
}

CoreResult<std::int64_t> database_revision(Connection& conn, const Uuid& database_id) {
  // ?1 appears twice and both take the same bound text. MAX skips NULLs: a page time of 120 with
  // record copies 150 and NULL gives 150, and two NULLs become 0 through COALESCE.
  auto v = conn.query_value(
      "SELECT COALESCE(max(u),0) FROM (SELECT updated_at AS u FROM pages WHERE id=(SELECT page_id FROM databases "
      "WHERE id=?1) UNION ALL SELECT max(page_updated_at) FROM records WHERE database_id=?1)",
      {id_text(database_id)});
  if (!v) return fail(v.error());
  // A missing or non-integer value is reported as revision 0.
  if (!v->has_value() || !std::holds_alternative<std::int64_t>(**v)) return std::int64_t{0};
  return std::get<std::int64_t>(**v);
}

}  // namespace brantle::store
