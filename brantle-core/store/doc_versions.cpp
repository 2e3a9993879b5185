/*
 * Keeps, for each Store object, the version of the last write to each page_docs rowid, in a
 * process-wide table guarded by one mutex. note_doc_row_written records any write, and
 * note_doc_state_written also marks it as a state write. note_doc_external_write raises a
 * store-wide floor. Both lookups return the larger of that floor and the row's entry, and 0 when
 * the store has no entry. forget_doc_versions drops the store's entry.
 */
#include "brantle-core/store/doc_versions.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace brantle::store {

namespace {

struct Versions {
  std::unordered_map<std::int64_t, std::uint64_t> rows;    // state or log
  std::unordered_map<std::int64_t, std::uint64_t> states;  // state only
  std::uint64_t external = 0;
};

std::mutex g_mu;
std::unordered_map<const Store*, Versions>& table() {
  static std::unordered_map<const Store*, Versions> t;
  return t;
}

}  // namespace

void note_doc_row_written(const Store& s, std::int64_t rowid, std::uint64_t version) {
  std::lock_guard lock(g_mu);
  table()[&s].rows[rowid] = version;
}

void note_doc_state_written(const Store& s, std::int64_t rowid, std::uint64_t version) {
  std::lock_guard lock(g_mu);
  auto& v = table()[&s];
  v.rows[rowid] = version;
  v.states[rowid] = version;
}

void note_doc_external_write(const Store& s, std::uint64_t version) {
  std::lock_guard lock(g_mu);
  table()[&s].external = version;
}

std::uint64_t doc_row_version(const Store& s, std::int64_t rowid) {
  std::lock_guard lock(g_mu);
  auto it = table().find(&s);
  if (it == table().end()) return 0;
  auto row = it->second.rows.find(rowid);
  return std::max(it->second.external, row == it->second.rows.end() ? 0 : row->second);
}

std::uint64_t doc_state_version(const Store& s, std::int64_t rowid) {
  std::lock_guard lock(g_mu);
  auto it = table().find(&s);
  if (it == table().end()) return 0;
  auto row = it->second.states.find(rowid);
  return std::max(it->second.external, row == it->second.states.end() ? 0 : row->second);
}

void forget_doc_versions(const Store& s) {
  std::lock_guard lock(g_mu);
  table().erase(&s);
}

}  // namespace brantle::store
