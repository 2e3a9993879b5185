#include <fmt/format.h>

#include "brantle-core/store/ids.h"
#include "brantle-core/store/local_edits.h"
#include "brantle-core/store/reads.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

// Unlike the trash, a restore does not ask whether the page is in the trash:
// restoring a page that is not records the same change once more.
CoreResult<void> Store::restore_page(const Uuid& page_id) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    std::int64_t permission = 0;
    {
      auto st = conn.prepare("SELECT permission FROM pages WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, id_text(page_id)); !b) return fail(b.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) return fail(CoreError::not_found(fmt::format("page {}", id_text(page_id))));
      auto level = st->column<std::int64_t>(0);
      if (!level) return fail(level.error());
      permission = *level;
    }
    // Same level as moving to the trash (3).
    if (permission <= 2) {
      return fail(CoreError::read_only(fmt::format("this account cannot change page {}", id_text(page_id))));
    }
    return store::apply_local_edit(clock_, conn, EntityKind::Page, page_id, "trashed", Json(false));
  });
}

CoreResult<std::vector<PageRow>> Store::list_child_pages(const Uuid& parent_id) {
  return store::read(*this, [&](store::Connection& conn) {
    return store::list_pages_where(conn, store::kChildPagesTail, id_text(parent_id));
  });
}

CoreResult<std::vector<PageRow>> Store::list_pages() {
  return store::read(*this, [](store::Connection& conn) { return store::list_pages_tail(conn, store::kListPagesTail); });
}

}  // namespace brantle
