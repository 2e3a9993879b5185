/*
 * Wraps the SQLite C API: Connection owns the sqlite3 handle and a least-recently-used cache of
 * prepared statements keyed by SQL text. Statement is a move-only handle that, when released,
 * either gives its statement back to the cache or finalizes it. WriteTxn and ReadTxn end their
 * transaction when they go out of scope. SQLite failures become local_storage errors. A Statement
 * keeps a pointer to its Connection, so it must be released before that connection is destroyed or
 * moved.
 */
#include "brantle-core/store/sqlite.h"

#include <fmt/format.h>

namespace brantle::store {

// Prefers the connection's own message. Without a handle, as when open fails before allocating
// one, it falls back to the generic text for the result code.
CoreError sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return CoreError::local_storage(msg ? msg : "unknown SQLite error");
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_) {
  // The source's statement is nulled so that its destructor releases nothing a second time.
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement already held is returned or finalized before this object takes over another.
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  // A cached statement goes back to its connection for reuse. A private copy, or a statement
  // without a connection, is finalized.
  if (cached_ && conn_) {
    conn_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Text and blobs are bound with SQLITE_TRANSIENT, so SQLite copies them and the caller's value may
// go away once bind returns. A monostate binds NULL.
CoreResult<void> Statement::bind(int index, const SqlValue& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* data = b->bytes.empty() ? &empty : b->bytes.data();
    rc = sqlite3_bind_blob64(stmt_, index, data, b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

CoreResult<void> Statement::bind_all(const std::vector<SqlValue>& params) {
  int expected = parameter_count();
  // The count is checked before anything is bound. For example, "WHERE id=?1" given two values
  // fails with "takes 1, 2 given". SQLite counts ?NNN parameters by their largest index.
  if (expected != static_cast<int>(params.size())) {
    return fail(CoreError::local_storage(
        fmt::format("wrong number of parameters: the statement takes {}, {} given", expected, params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), params[i]);
    if (!r) return r;
  }
  return {};
}

// SQLITE_ROW maps to true and SQLITE_DONE to false. Any other code, including a busy or locked
// result, is an error carrying the connection's message.
CoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

// Steps through every row and discards it.
CoreResult<std::int64_t> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  // sqlite3_changes64 reports the rows changed by the connection's last completed INSERT, UPDATE
  // or DELETE. A statement that changes nothing, such as BEGIN, therefore returns the count left
  // by an earlier write.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::string_view Statement::column_view(int i) const {
  // Text is fetched before the byte count so that the count describes the text form. The view
  // points into SQLite's memory and is valid only until the next step, reset or type conversion of
  // that column.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

std::string Statement::column_text(int i) const {
  // A NULL column gives "", the same as empty text; column_optional_text tells the two apart.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::column_optional_text(int i) const {
  if (column_is_null(i)) return std::nullopt;
  return column_text(i);
}

std::vector<std::uint8_t> Statement::column_blob(int i) const {
  // A NULL column and a zero-length blob both give an empty vector.
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

SqlValue Statement::column_value(int i) const {
  // Maps the column's storage class to the matching SqlValue alternative, with NULL becoming
  // monostate.
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return column_int64(i);
    case SQLITE_FLOAT: return column_double(i);
    case SQLITE_TEXT: return column_text(i);
    case SQLITE_BLOB: return Blob{column_blob(i)};
    default: return std::monostate{};
  }
}

namespace {

// A required column: NULL, or a storage class other than `type`, fails.
CoreResult<void> require_type(sqlite3_stmt* stmt, int col, int type, const char* other) {
  int t = sqlite3_column_type(stmt, col);
  if (t == type) return {};
  return fail(CoreError::local_storage(fmt::format("column {} {}", col, t == SQLITE_NULL ? "is NULL" : other)));
}

}  // namespace

template <>
CoreResult<std::string> Statement::column<std::string>(int i) const {
  if (auto t = require_type(stmt_, i, SQLITE_TEXT, "is not text"); !t) return fail(t.error());
  return column_text(i);
}

template <>
CoreResult<std::int64_t> Statement::column<std::int64_t>(int i) const {
  if (auto t = require_type(stmt_, i, SQLITE_INTEGER, "is not an integer"); !t) return fail(t.error());
  return column_int64(i);
}

template <>
CoreResult<bool> Statement::column<bool>(int i) const {
  auto v = column<std::int64_t>(i);
  if (!v) return fail(v.error());
  return *v != 0;
}

template <>
CoreResult<std::optional<std::string>> Statement::column<std::optional<std::string>>(int i) const {
  return column_optional_text(i);
}

// ---------------------------------------------------------------- Connection

CoreResult<Connection> Connection::open(const std::string& path, int flags) {
  // c_str would end the path at the NUL and open a different file, so such a path is refused.
  if (path.find('\0') != std::string::npos) {
    return fail(CoreError::local_storage("the database path contains a NUL character"));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // The error text is taken before closing, because sqlite3_open_v2 can hand back a handle even
  // when it fails. sqlite3_close_v2 does nothing when given null.
  if (rc != SQLITE_OK) {
    CoreError e = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(e));
  }
  // Errors then carry extended result codes rather than only the primary ones.
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  return c;
}

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), cache_order_(std::move(o.cache_order_)), time_(o.time_) {
  // The source is emptied so that its destructor neither closes the handle nor finalizes the moved
  // statements.
  o.db_ = nullptr;
  o.cache_.clear();
  o.cache_order_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // This connection's own cached statements are finalized and its handle closed before it adopts
    // the source's.
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    cache_order_ = std::move(o.cache_order_);
    time_ = o.time_;
    o.db_ = nullptr;
    o.cache_.clear();
    o.cache_order_.clear();
  }
  return *this;
}

Connection::~Connection() {
  // Cached statements are finalized before closing. sqlite3_close_v2 defers the close while
  // statements held elsewhere remain unfinalized.
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  cache_order_.clear();
}

void Connection::give_back(sqlite3_stmt* stmt) {
  // Resetting the statement and clearing its bindings lets the next prepare of the same SQL start
  // from a clean state.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* sql = sqlite3_sql(stmt);
  auto it = sql ? cache_.find(std::string_view(sql)) : cache_.end();
  // Only the statement the cache holds for this SQL is marked free. A private copy of busy SQL has
  // the same text but a different pointer, so it is finalized.
  if (it != cache_.end() && it->second.stmt == stmt) {
    it->second.in_use = false;
  } else {
    sqlite3_finalize(stmt);
  }
}

CoreResult<Statement> Connection::prepare(std::string_view sql) {
  // A free cache hit is marked in use and moved to the end of the recency list. A hit that is
  // already in use, stepping in an outer loop, gets an uncached copy that is finalized on release.
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (!it->second.in_use) {
      it->second.in_use = true;
      cache_order_.splice(cache_order_.end(), cache_order_, it->second.order);
      return Statement(this, it->second.stmt, true);
    }
    // Same statement already stepping in an enclosing loop: a private copy.
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return Statement(this, stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  // SQLite returns no statement, without an error, for SQL that holds only whitespace or comments.
  if (!stmt) return fail(CoreError::local_storage("empty SQL statement"));
  // Eviction skips statements in use. When every cached statement is busy, nothing is evicted and
  // the check below returns this statement uncached.
  if (cache_.size() >= kCacheCapacity) {
    // Evict the least recently used statement that is not in use.
    for (auto oit = cache_order_.begin(); oit != cache_order_.end(); ++oit) {
      auto cit = cache_.find(**oit);
      if (cit != cache_.end() && !cit->second.in_use) {
        sqlite3_finalize(cit->second.stmt);
        cache_.erase(cit);
        cache_order_.erase(oit);
        break;
      }
    }
  }
  if (cache_.size() >= kCacheCapacity) return Statement(this, stmt, false);
  auto [entry, added] = cache_.emplace(std::string(sql), CacheEntry{stmt, true, {}});
  (void)added;  // not in the cache: looked up above
  // The recency list holds a pointer to the key stored in the cache, and the entry keeps its list
  // position, so a hit can move it to the end and an eviction can remove it.
  entry->second.order = cache_order_.insert(cache_order_.end(), &entry->first);
  return Statement(this, stmt, true);
}

CoreResult<void> Connection::exec_batch(const std::string& sql) {
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text, stopping at the first failure. Its error
  // message is allocated by SQLite and must be freed with sqlite3_free.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(CoreError::local_storage(msg));
  }
  return {};
}

CoreResult<std::int64_t> Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  return st->run();
}

CoreResult<std::optional<SqlValue>> Connection::query_value(std::string_view sql, const std::vector<SqlValue>& params) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(params); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // An empty outer optional means no row. A present optional holding monostate means the first
  // column was NULL.
  if (!*row) return std::optional<SqlValue>{};
  return std::optional<SqlValue>{st->column_value(0)};
}

// ---------------------------------------------------------------- helpers

CoreResult<std::int64_t> execute_with_text(Connection& conn, std::string_view sql, std::string_view p1) {
  // The text is bound as ?1.
  return conn.execute(sql, {std::string(p1)});
}

CoreResult<std::int64_t> execute_with_params(Connection& conn, std::string_view sql,
                                             const std::vector<SqlValue>& params) {
  return conn.execute(sql, params);
}

CoreResult<std::optional<std::string>> get_meta(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM meta WHERE key=?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, std::string(key)); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{st->column_text(0)};
}

CoreResult<void> set_meta(Connection& conn, std::string_view key, std::string_view value) {
  // Inserts the key, or replaces the value when the key already exists.
  auto r = conn.execute("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                        {std::string(key), std::string(value)});
  if (!r) return fail(r.error());
  return {};
}

CoreResult<bool> is_server_mode(Connection& conn) {
  auto v = get_meta(conn, "mode");
  if (!v) return fail(v.error());
  // Only the exact value "server" counts; a missing key gives false.
  return v->has_value() && **v == "server";
}

// ---------------------------------------------------------------- WriteTxn

CoreResult<WriteTxn> WriteTxn::begin(Connection& conn) {
  // IMMEDIATE takes the write lock at once, so a busy database fails here rather than at the first
  // write partway through the transaction.
  auto r = conn.execute("BEGIN IMMEDIATE");
  if (!r) return fail(r.error());
  return WriteTxn(conn);
}

WriteTxn::~WriteTxn() {
  // A committed or moved-from transaction does nothing. The autocommit check skips the rollback
  // when SQLite has already ended the transaction.
  if (done_ || !conn_) return;
  if (!conn_->autocommit()) {
    // A failing rollback has nothing better to do than leave; the next BEGIN
    // will report the state.
    (void)conn_->exec_batch("ROLLBACK");
  }
}

CoreResult<void> WriteTxn::commit() {
  auto r = conn_->execute("COMMIT");
  if (!r) return fail(r.error());  // destructor rolls back
  // The transaction is marked done only after COMMIT succeeds.
  done_ = true;
  return {};
}

CoreResult<ReadTxn> ReadTxn::begin(Connection& conn) {
  // A plain BEGIN is deferred: the read snapshot starts at the first read, not here.
  auto r = conn.execute("BEGIN");
  if (!r) return fail(r.error());
  return ReadTxn(conn);
}

ReadTxn::~ReadTxn() {
  if (!conn_ || conn_->autocommit()) return;
  // Nothing was written: ending it only lets go of the snapshot.
  if (!conn_->exec_batch("COMMIT")) (void)conn_->exec_batch("ROLLBACK");
}

}  // namespace brantle::store
