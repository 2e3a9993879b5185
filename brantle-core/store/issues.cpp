// Dismissing sync issues: the row stays, it only leaves the open list.

#include "brantle-core/store/ids.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

CoreResult<void> Store::dismiss_issue(const Uuid& issue_id) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto n = conn.execute("UPDATE issues SET dismissed=1 WHERE id=?1", {id_text(issue_id)});
    if (!n) return fail(n.error());
    return {};
  });
}

}  // namespace brantle
