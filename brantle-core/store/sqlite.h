#pragma once
// A thin RAII layer over the SQLite C API: one connection, a statement cache,
// bound parameters only. SQL text is always a constant of the caller's; values
// travel as bound parameters, never as part of the text.

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/time_source.h"

namespace brantle::store {

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One bound parameter or column value.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

CoreError sqlite_error(sqlite3* db, int rc);

class Connection;

// A prepared statement, reset and unbound when it goes out of scope. Obtained
// from Connection::prepare; it may borrow a cached statement.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  int parameter_count() const;
  CoreResult<void> bind(int index, const SqlValue& v);
  CoreResult<void> bind_all(const std::vector<SqlValue>& params);

  // true while a row is available, false when done.
  CoreResult<bool> step();
  // Runs to completion; the number of rows changed.
  CoreResult<std::int64_t> run();

  bool column_is_null(int i) const;
  std::int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;
  std::optional<std::string> column_optional_text(int i) const;
  std::vector<std::uint8_t> column_blob(int i) const;
  SqlValue column_value(int i) const;
  int column_count() const;
  // The storage class (SQLITE_TEXT, ...) and the value as text without a
  // copy; the view lasts until the next step or reset.
  int column_type(int i) const;
  std::string_view column_view(int i) const;

  // One column of the current row, strictly typed. std::string needs TEXT and
  // std::int64_t needs INTEGER (bool: an INTEGER, non-zero is true); a NULL
  // or another storage class there is a local-storage error "column N is
  // NULL" / "is not text" / "is not an integer". std::optional<std::string>
  // reads NULL as none and any other value as its text.
  template <typename T>
  CoreResult<T> column(int i) const;

  // The current row's first sizeof...(T) columns as a tuple, read in column
  // order with column<T>; the first failing column's error.
  template <typename... T>
  CoreResult<std::tuple<T...>> row() const {
    return row_of<T...>(std::index_sequence_for<T...>{});
  }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  void release();

  template <typename... T, std::size_t... I>
  CoreResult<std::tuple<T...>> row_of(std::index_sequence<I...>) const {
    // Braced initialisation reads the columns left to right.
    std::tuple<CoreResult<T>...> cols{column<T>(static_cast<int>(I))...};
    const CoreError* first = nullptr;
    ((first = (first || std::get<I>(cols)) ? first : &std::get<I>(cols).error()), ...);
    if (first) return fail(*first);
    return std::tuple<T...>{std::move(*std::get<I>(cols))...};
  }

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

template <>
CoreResult<std::string> Statement::column<std::string>(int i) const;
template <>
CoreResult<std::int64_t> Statement::column<std::int64_t>(int i) const;
template <>
CoreResult<bool> Statement::column<bool>(int i) const;
template <>
CoreResult<std::optional<std::string>> Statement::column<std::optional<std::string>>(int i) const;

// The one SQLite connection of a Store. Not thread-safe by itself: the Store's
// mutex serialises all use.
class Connection {
 public:
  static CoreResult<Connection> open(const std::string& path, int flags);
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Prepares through the statement cache; a statement already in use by an
  // enclosing loop is prepared afresh instead of shared.
  CoreResult<Statement> prepare(std::string_view sql);
  // Runs a script of statements (no parameters).
  CoreResult<void> exec_batch(const std::string& sql);
  // One statement with parameters; the number of rows changed.
  CoreResult<std::int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {});

  // The first column of the first row, none when there is no row.
  CoreResult<std::optional<SqlValue>> query_value(std::string_view sql, const std::vector<SqlValue>& params = {});

  // The wall clock of the owning Store, for row timestamps written on this
  // connection (the Store shares it with its Clock).
  std::int64_t now_ms() const { return time_->row_ms(); }
  void set_time_source(std::shared_ptr<const TimeSource> time) { time_ = std::move(time); }

  bool autocommit() const { return db_ && sqlite3_get_autocommit(db_) != 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

 private:
  friend class Statement;
  // Looked up by the SQL text as a view: no copy of it per statement run.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };
  using Order = std::list<const std::string*>;
  struct CacheEntry {
    sqlite3_stmt* stmt;
    bool in_use;
    Order::iterator order;  // its place in cache_order_
  };
  void give_back(sqlite3_stmt* stmt);
  void clear_cache();

  static constexpr std::size_t kCacheCapacity = 64;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CacheEntry, SqlHash, std::equal_to<>> cache_;
  Order cache_order_;  // the cache's keys, least recently used first
  std::shared_ptr<const TimeSource> time_ = std::make_shared<const TimeSource>();
};

// Statement helpers: one statement through the cache; rows changed.
CoreResult<std::int64_t> execute_with_text(Connection& conn, std::string_view sql, std::string_view p1);
CoreResult<std::int64_t> execute_with_params(Connection& conn, std::string_view sql,
                                             const std::vector<SqlValue>& params);

// Meta table access for use inside store operations that hold the connection.
CoreResult<std::optional<std::string>> get_meta(Connection& conn, std::string_view key);
CoreResult<void> set_meta(Connection& conn, std::string_view key, std::string_view value);
CoreResult<bool> is_server_mode(Connection& conn);

// The write transaction: BEGIN IMMEDIATE now; commit() to keep the change.
// Destroyed without a successful commit, it rolls back (only when the
// connection is inside a transaction), ignoring a failing rollback.
class WriteTxn {
 public:
  static CoreResult<WriteTxn> begin(Connection& conn);
  WriteTxn(WriteTxn&& o) noexcept : conn_(o.conn_), done_(o.done_) { o.done_ = true; }
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn();
  CoreResult<void> commit();

 private:
  explicit WriteTxn(Connection& c) : conn_(&c) {}
  Connection* conn_;
  bool done_ = false;
};

// A read transaction (BEGIN DEFERRED): the statements inside see one
// snapshot. Ended (COMMIT, nothing written) when destroyed.
class ReadTxn {
 public:
  static CoreResult<ReadTxn> begin(Connection& conn);
  ReadTxn(ReadTxn&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn();

 private:
  explicit ReadTxn(Connection& c) : conn_(&c) {}
  Connection* conn_;
};

}  // namespace brantle::store
