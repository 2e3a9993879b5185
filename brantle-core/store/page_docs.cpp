#include "brantle-core/store/page_docs.h"

#include "brantle-core/store/store.h"

namespace brantle {

std::vector<std::uint8_t> empty_doc_state() { return {0x00, 0x00}; }

CoreResult<std::optional<std::vector<std::uint8_t>>> Store::page_doc_state(const Uuid& page_id) {
  return read([&](store::Connection& conn) -> CoreResult<std::optional<std::vector<std::uint8_t>>> {
    auto st = conn.prepare("SELECT state FROM page_docs WHERE page_id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(page_id)}); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional<std::vector<std::uint8_t>>{st->column_blob(0)};
  });
}

CoreResult<std::string> Store::page_doc_text(const Uuid& page_id) {
  return read([&](store::Connection& conn) -> CoreResult<std::string> {
    auto st = conn.prepare("SELECT text FROM page_docs WHERE page_id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(page_id)}); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // Callers never see a missing document: no row or NULL reads as empty.
    if (!*row || st->column_is_null(0)) return std::string();
    return st->column_text(0);
  });
}

}  // namespace brantle
