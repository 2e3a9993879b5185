#pragma once
// Internal to the store: the locked connection and the write transaction.
// Core sources, tests and benchmarks include this; code outside brantle-core
// never does, so the connection, SQL and <sqlite3.h> stay inside the store.
// Every transaction a caller outside needs is one Store method built on
// store::write.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "brantle-core/store/sqlite.h"
#include "brantle-core/store/store.h"

namespace brantle::store {

// Read-only connections to the same file, opened on first use. WAL lets
// each of them read a committed snapshot while the one writer connection
// holds a write transaction.
class ReaderPool {
 public:
  static constexpr std::size_t kMaxReaders = 4;
  ReaderPool(std::string path, std::shared_ptr<const TimeSource> time) : path_(std::move(path)), time_(std::move(time)) {}

  // A connection lent until `give_back`; null when none could be opened
  // (the caller reads on the writer instead).
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> conn);

 private:
  CoreResult<std::unique_ptr<Connection>> open_one() const;

  const std::string path_;
  const std::shared_ptr<const TimeSource> time_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // under mu_
  std::size_t opened_ = 0;                         // under mu_; lent or idle
  bool broken_ = false;                            // under mu_; opening failed once
};

// The Store's private connection and mutex, for the templates below.
struct StoreAccess {
  static std::mutex& mutex(Store& s) { return s.mu_; }
  static Connection& connection(Store& s) { return *s.conn_; }
  static ReaderPool* readers(Store& s) { return s.readers_.get(); }
  // Called by SQLite for every row the connection changes.
  static void row_changed(Store& s, std::string_view table) {
    if (table == "meta") ++s.meta_version_;
    if (table == "page_docs" || table == "page_doc_log") s.doc_version_.fetch_add(1, std::memory_order_acq_rel);
    s.data_version_.fetch_add(1, std::memory_order_acq_rel);
  }
};

// Runs `f(conn)` with the connection locked (plain reads, no transaction).
template <typename F>
auto read(Store& s, F&& f) -> std::invoke_result_t<F, Connection&> {
  std::lock_guard lock(StoreAccess::mutex(s));
  return f(StoreAccess::connection(s));
}

// Runs `f(conn)` with the connection locked inside one read transaction:
// every statement of `f` sees the same snapshot, and the file's locks are
// taken once instead of once per statement. `f` must not write.
template <typename F>
auto read_snapshot(Store& s, F&& f) -> std::invoke_result_t<F, Connection&> {
  std::lock_guard lock(StoreAccess::mutex(s));
  Connection& conn = StoreAccess::connection(s);
  if (auto b = conn.execute("BEGIN"); !b) return fail(b.error());
  auto result = f(conn);
  // Nothing was written: ending the transaction either way keeps the data.
  if (auto e = conn.execute(result ? "COMMIT" : "ROLLBACK"); !e && result) return fail(e.error());
  return result;
}

// Runs `f(conn)` on a read-only connection of the pool, inside one read
// transaction, so its statements see one committed state and never wait for
// the writer. Only for operations that read and keep no state of the Store
// under its mutex: everything committed before the call is visible, nothing
// of a write transaction still open is. Falls back to `read_snapshot` when no reader
// connection can be had.
template <typename F>
auto read_only(Store& s, F&& f) -> std::invoke_result_t<F, Connection&> {
  ReaderPool* pool = StoreAccess::readers(s);
  std::unique_ptr<Connection> conn = pool ? pool->take() : nullptr;
  if (!conn) return read_snapshot(s, std::forward<F>(f));
  struct Lease {
    ReaderPool* pool;
    std::unique_ptr<Connection>& conn;
    ~Lease() { pool->give_back(std::move(conn)); }
  } lease{pool, conn};
  auto txn = ReadTxn::begin(*conn);
  if (!txn) return fail(txn.error());
  return f(*conn);
}

// Runs `f(conn)` inside one BEGIN IMMEDIATE transaction. `f` returns a
// CoreResult; on its failure, or a failing COMMIT, everything rolls back.
template <typename F>
auto write(Store& s, F&& f) -> std::invoke_result_t<F, Connection&> {
  std::lock_guard lock(StoreAccess::mutex(s));
  Connection& conn = StoreAccess::connection(s);
  auto txn = WriteTxn::begin(conn);
  if (!txn) return fail(txn.error());
  auto result = f(conn);
  if (!result) return result;
  if (auto c = txn->commit(); !c) return fail(c.error());
  return result;
}

}  // namespace brantle::store

namespace brantle {

// Connection-level pieces of the public modules, for callers that already
// hold the connection.

namespace store {
// The task databases of Store::list_task_projects (task_projects.cpp).
CoreResult<std::vector<TaskProjectsRow>> list_task_projects(Connection& conn);
// The stored sync settings, the defaults when none are stored (settings.cpp).
CoreResult<Settings> read_settings(Connection& conn);
}  // namespace store

// The text of "SELECT max(hlc) FROM fields", none for an empty table
// (hlc.cpp).
CoreResult<std::optional<std::string>> max_field_hlc(store::Connection& conn);

// Whether the page is kept offline: whole workspace, opened recently, or an
// offline row for the page, one of its ancestors, or a teamspace one of them
// carries. The caller holds the connection's lock (offline.cpp).
CoreResult<bool> is_offline_target(store::Connection& conn, const Uuid& page_id, bool whole_workspace);

}  // namespace brantle
