// Debian's SQLite is built with the pre-update hook; its header declares the
// hook only when asked to.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "brantle-core/store/store_internal.h"

#include <fmt/format.h>

#include <cstring>

#include "brantle-core/store/doc_versions.h"
#include "brantle-core/store/record_revisions.h"
#include "brantle-core/store/schema.h"
#include "brantle-core/store/search_index.h"

namespace brantle {

const char* connection_kind_name(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Unmetered: return "unmetered";
    case ConnectionKind::Cellular: return "cellular";
    case ConnectionKind::Offline: return "offline";
  }
  return "unmetered";
}

namespace {

u128 uuid_as_u128(const Uuid& u) {
  u128 n = 0;
  for (auto b : u.bytes) n = (n << 8) | b;
  return n;
}

CoreResult<void> run_migrations(store::Connection& conn) {
  for (const auto& m : store::kColumnMigrations) {
    auto exists = conn.query_value("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)",
                                   {std::string(m.table), std::string(m.column)});
    if (!exists) return fail(exists.error());
    bool present = exists->has_value() && std::holds_alternative<std::int64_t>(**exists) &&
                   std::get<std::int64_t>(**exists) != 0;
    if (!present) {
      // Table, column and declaration are constants of the migration table.
      auto r = conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.declaration));
      if (!r) return r;
    }
  }
  return {};
}

bool same_value(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
    default: {
      const void* pa = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(a)) : sqlite3_value_blob(a);
      const void* pb = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(b)) : sqlite3_value_blob(b);
      const int n = sqlite3_value_bytes(a);
      return n == sqlite3_value_bytes(b) && (n == 0 || std::memcmp(pa, pb, static_cast<std::size_t>(n)) == 0);
    }
  }
}

// Whether an UPDATE about to run changes one of `columns`, by index; a
// column past the list counts as one when `past` is true.
bool update_changes(sqlite3* db, const std::vector<bool>& columns, bool past) {
  const int count = sqlite3_preupdate_count(db);
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index < columns.size() ? !columns[index] : !past) continue;
    sqlite3_value* before = nullptr;
    sqlite3_value* after = nullptr;
    if (sqlite3_preupdate_old(db, i, &before) != SQLITE_OK || sqlite3_preupdate_new(db, i, &after) != SQLITE_OK) {
      return true;
    }
    if (!same_value(before, after)) return true;
  }
  return false;
}

// The log's size, in frames (pages), at which a commit folds it back into the
// database. SQLite's default is 1,000 (4 MB); one pulled page of 500 items
// alone dirties about 3,000, so that checkpointed after every page and wrote
// each page twice. At 10,000 a run of pulled pages shares one checkpoint.
constexpr int kWalCheckpointFrames = 10000;

// Columns of `pages` that the page list never shows: the sync's own
// bookkeeping, which moves on every push and pull.
constexpr std::string_view kUnlistedPageColumns[] = {"on_server", "seen", "doc_stale", "revision"};

}  // namespace

namespace store {

CoreResult<std::unique_ptr<Connection>> ReaderPool::open_one() const {
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  auto opened = Connection::open(path_, flags);
  if (!opened) return fail(opened.error());
  auto conn = std::make_unique<Connection>(std::move(*opened));
  if (int rc = sqlite3_busy_timeout(conn->handle(), 5000); rc != SQLITE_OK) {
    return fail(sqlite_error(conn->handle(), rc));
  }
  if (auto r = conn->exec_batch("PRAGMA mmap_size=1099511627776"); !r) return fail(r.error());
  conn->set_time_source(time_);
  return conn;
}

std::unique_ptr<Connection> ReaderPool::take() {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      if (broken_) return nullptr;
      if (opened_ < kMaxReaders) break;
      idle_cv_.wait(lock);
    }
    ++opened_;
  }
  auto conn = open_one();
  if (conn) return std::move(*conn);
  std::lock_guard lock(mu_);
  --opened_;
  broken_ = true;
  idle_cv_.notify_all();
  return nullptr;
}

void ReaderPool::give_back(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
  idle_cv_.notify_one();
}

}  // namespace store

Store::Store(std::optional<std::filesystem::path> dir, std::shared_ptr<TimeSource> time, u128 node,
             std::optional<Hlc> start, Uuid device_id, store::Connection conn)
    : dir_(std::move(dir)),
      time_(std::move(time)),
      clock_(node, start, time_),
      device_id_(device_id),
      conn_(std::make_unique<store::Connection>(std::move(conn))) {
  conn_->set_time_source(time_);
  if (const char* file = sqlite3_db_filename(conn_->handle(), "main"); file && *file) {
    readers_ = std::make_unique<store::ReaderPool>(file, time_);
  }
  if (auto st = conn_->prepare("SELECT name FROM pragma_table_info('pages') ORDER BY cid"); st) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      const std::string name = st->column_text(0);
      bool listed = true;
      for (auto unlisted : kUnlistedPageColumns) listed = listed && name != unlisted;
      listed_page_columns_.push_back(listed);
    }
  }
  // Commits of other connections count from here on: everything before is
  // in what this store reads.
  if (auto st = conn_->prepare("PRAGMA data_version"); st) {
    if (auto row = st->step(); row && *row) others_data_version_ = st->column_int64(0);
  }
  // Every change made on this connection passes here, raw SQL included; the
  // store is the database's only writer.
  sqlite3_update_hook(
      conn_->handle(),
      [](void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
        Store& s = *static_cast<Store*>(self);
        const std::string_view name = table ? std::string_view(table) : std::string_view();
        store::StoreAccess::row_changed(s, name);
        if (name == "page_docs") store::note_doc_state_written(s, rowid, s.doc_version());
      },
      this);
  // The page list's own version: what the list shows, checked before each
  // row change (the sync's bookkeeping columns do not count).
  sqlite3_preupdate_hook(
      conn_->handle(),
      [](void* self, sqlite3* db, int op, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
        Store& s = *static_cast<Store*>(self);
        const std::string_view name = table ? std::string_view(table) : std::string_view();
        bool listed = false;
        // A page's document shows in the list only by being there (page_id,
        // its first column).
        static const std::vector<bool> kDocumentPage{true};
        if (name == "pages") listed = op != SQLITE_UPDATE || update_changes(db, s.listed_page_columns_, true);
        else if (name == "page_docs") listed = op != SQLITE_UPDATE || update_changes(db, kDocumentPage, false);
        else if (name == "meta") listed = true;
        if (!listed) return;
        s.page_list_dirty_ = true;
        s.page_list_version_.fetch_add(1, std::memory_order_acq_rel);
      },
      this);
  // After each commit: a reader that read a version while the rows were
  // changing but before they were committed may have missed them, so the
  // versions move once more. This hook replaces SQLite's automatic
  // checkpoint, which it then does itself.
  sqlite3_wal_hook(
      conn_->handle(),
      [](void* self, sqlite3* db, const char* name, int frames) -> int {
        Store& s = *static_cast<Store*>(self);
        s.data_version_.fetch_add(1, std::memory_order_acq_rel);
        if (s.page_list_dirty_) {
          s.page_list_dirty_ = false;
          s.page_list_version_.fetch_add(1, std::memory_order_acq_rel);
        }
        if (frames >= kWalCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
        return SQLITE_OK;
      },
      this);
}

Store::~Store() {
  if (conn_ && conn_->handle()) {
    sqlite3_update_hook(conn_->handle(), nullptr, nullptr);
    sqlite3_preupdate_hook(conn_->handle(), nullptr, nullptr);
    sqlite3_wal_hook(conn_->handle(), nullptr, nullptr);
  }
  store::forget_doc_versions(*this);
}

CoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  auto opened = store::Connection::open(path.string(), flags);
  if (!opened) return fail(opened.error());
  store::Connection conn = std::move(*opened);

  // PRAGMA journal_mode returns a row; exec_batch ignores it.
  if (auto r = conn.exec_batch("PRAGMA journal_mode='WAL'"); !r) return fail(r.error());
  if (auto r = conn.exec_batch("PRAGMA foreign_keys='ON'"); !r) return fail(r.error());
  if (int rc = sqlite3_busy_timeout(conn.handle(), 5000); rc != SQLITE_OK) {
    return fail(store::sqlite_error(conn.handle(), rc));
  }
  // Reads (a search's scan above all) map the file instead of copying pages
  // through the page cache; SQLite caps the size at its own limit.
  if (auto r = conn.exec_batch("PRAGMA mmap_size=1099511627776"); !r) return fail(r.error());
  // A first start writes the schema and the identity in one transaction
  // (one sync to disk instead of one per statement).
  std::optional<Hlc> start;
  Uuid device_id;
  {
    auto txn = store::WriteTxn::begin(conn);
    if (!txn) return fail(txn.error());
    if (auto r = conn.exec_batch(store::kSchemaScript); !r) return fail(r.error());
    if (auto r = run_migrations(conn); !r) return fail(r.error());
    if (auto r = store::ensure_record_revisions(conn); !r) return fail(r.error());
    if (auto r = store::ensure_search_index(conn); !r) return fail(r.error());

    // Device identity.
    auto dev = store::get_meta(conn, "device_id");
    if (!dev) return fail(dev.error());
    if (!dev->has_value()) {
      device_id = Uuid::new_v4();
      if (auto r = store::set_meta(conn, "device_id", id_text(device_id)); !r) return fail(r.error());
    } else {
      auto parsed = parse_id(**dev);
      if (!parsed) return fail(parsed.error());
      device_id = *parsed;
    }

    // A new workspace gets its identity once.
    auto ws = store::get_meta(conn, "workspace_id");
    if (!ws) return fail(ws.error());
    if (!ws->has_value()) {
      if (auto r = store::set_meta(conn, "workspace_id", id_text(Uuid::new_v4())); !r) return fail(r.error());
      if (auto r = store::set_meta(conn, "mode", "standalone"); !r) return fail(r.error());
      if (auto r = store::set_meta(conn, "name", "My workspace"); !r) return fail(r.error());
    }

    // Clock start: the greater of the saved stamp and the newest field stamp.
    auto saved = store::get_meta(conn, "hlc");
    if (!saved) return fail(saved.error());
    auto max_field = max_field_hlc(conn);
    if (!max_field) return fail(max_field.error());
    start = latest_hlc(parse_stored_hlc(*saved), parse_stored_hlc(*max_field));
    if (auto c = txn->commit(); !c) return fail(c.error());
  }

  std::optional<std::filesystem::path> dir = path.parent_path();
  return std::shared_ptr<Store>(
      new Store(std::move(dir), std::make_shared<TimeSource>(), uuid_as_u128(device_id), start, device_id, std::move(conn)));
}

CoreResult<WorkspaceInfo> Store::workspace_info() {
  return store::read(*this, [this](store::Connection& conn) -> CoreResult<WorkspaceInfo> {
    if (auto e = note_external_writes(conn); !e) return fail(e.error());
    if (info_cache_ && info_cache_->first == meta_version_) return info_cache_->second;
    WorkspaceInfo info;
    auto ws = store::get_meta(conn, "workspace_id");
    if (!ws) return fail(ws.error());
    auto id = parse_id(ws->value_or(""));
    if (!id) return fail(id.error());
    info.workspace_id = *id;
    auto name = store::get_meta(conn, "name");
    if (!name) return fail(name.error());
    info.name = name->value_or("");
    auto mode = store::is_server_mode(conn);
    if (!mode) return fail(mode.error());
    info.server_mode = *mode;
    info.device_id = device_id_;
    auto url = store::get_meta(conn, "server_url");
    if (!url) return fail(url.error());
    info.server_url = *url;
    auto user = store::get_meta(conn, "user_name");
    if (!user) return fail(user.error());
    info.user_name = *user;
    info_cache_.emplace(meta_version_, info);
    return info;
  });
}

CoreResult<std::optional<Uuid>> Store::user_id() {
  return store::read(*this, [this](store::Connection& conn) -> CoreResult<std::optional<Uuid>> {
    if (auto e = note_external_writes(conn); !e) return fail(e.error());
    if (user_cache_ && user_cache_->first == meta_version_) return user_cache_->second;
    auto v = store::get_meta(conn, "user_id");
    if (!v) return fail(v.error());
    std::optional<Uuid> id;
    if (v->has_value()) id = Uuid::parse(**v);
    user_cache_.emplace(meta_version_, id);
    return id;
  });
}

void Store::look_for_external_writes() {
  // A write of this process holds the lock: its own changes move the
  // versions through the hooks, and another process's commit is seen by
  // the next call that finds the lock free. Waiting here would put every
  // cached read behind the sync's write transactions.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // When the check cannot run, the versions move anyway: a cache that
  // misses is only slower, one that hits wrongly answers stale data.
  if (!note_external_writes(*conn_)) {
    data_version_.fetch_add(1, std::memory_order_acq_rel);
    page_list_version_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::uint64_t Store::data_version() {
  look_for_external_writes();
  return data_version_.load(std::memory_order_acquire);
}

std::uint64_t Store::page_list_version() {
  look_for_external_writes();
  return page_list_version_.load(std::memory_order_acquire);
}

ConnectionKind Store::connection_kind() const {
  std::lock_guard lock(kind_mu_);
  return kind_;
}

void Store::mark_unmetered() {
  if (connection_kind() == ConnectionKind::Unmetered) return;
  std::lock_guard lock(kind_mu_);
  kind_ = ConnectionKind::Unmetered;
}

void Store::set_connection_kind(ConnectionKind k) {
  std::lock_guard lock(kind_mu_);
  kind_ = k;
}

}  // namespace brantle
