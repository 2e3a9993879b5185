#pragma once
// Internal to the store: which Store::doc_version() last wrote each
// page_docs row (and when a commit of another connection was last seen),
// so that a room's save is stale only when its own page's row changed.
// Written by the connection's row-change hook, read by save_room_document,
// both under the store's lock.

#include <cstdint>

namespace brantle {
class Store;
}

namespace brantle::store {

void note_doc_row_written(const Store& s, std::int64_t rowid, std::uint64_t version);
// The row itself (its state) was written: also a change of the document.
void note_doc_state_written(const Store& s, std::int64_t rowid, std::uint64_t version);
void note_doc_external_write(const Store& s, std::uint64_t version);
// The version of the row's last write (or of the last external commit, if later); 0 for neither.
std::uint64_t doc_row_version(const Store& s, std::int64_t rowid);
// The version of the row's last state write (or of the last external commit, if later).
std::uint64_t doc_state_version(const Store& s, std::int64_t rowid);
void forget_doc_versions(const Store& s);

}  // namespace brantle::store
