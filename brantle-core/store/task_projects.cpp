// The task databases of the my-work list, as the sync cycle recorded them.

#include <string>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace store {

CoreResult<std::vector<TaskProjectsRow>> list_task_projects(Connection& conn) {
  // Keeps only projects lists other than the literal '[]', on pages that are not trashed, oldest
  // page first by created_at. The inner joins also drop task_projects rows whose database or page
  // row is missing.
  auto st = conn.prepare(
      "SELECT t.database_id,t.projects FROM task_projects t JOIN databases d ON d.id=t.database_id "
      "JOIN pages p ON p.id=d.page_id WHERE NOT p.trashed AND t.projects<>'[]' ORDER BY p.created_at");
  if (!st) return fail(st.error());
  std::vector<TaskProjectsRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto r = st->row<std::string, std::string>();
    if (!r) return fail(r.error());
    auto& [database_t, projects_t] = *r;
    // An unparsable id or projects JSON in any row fails the whole listing; the row is not
    // skipped.
    auto id = parse_id(database_t);
    if (!id) return fail(id.error());
    auto projects = parse_json(projects_t);
    if (!projects) return fail(projects.error());
    rows.push_back({*id, std::move(*projects)});
  }
  return rows;
}

}  // namespace store

CoreResult<std::vector<TaskProjectsRow>> Store::list_task_projects() {
  // Wraps the connection-level scan in store::read.
  return store::read(*this, [](store::Connection& conn) { return store::list_task_projects(conn); });
}

}  // namespace brantle
