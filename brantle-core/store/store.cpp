#include "brantle-core/store/store_internal.h"

#include <fmt/format.h>

#include "brantle-core/store/doc_versions.h"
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

}  // namespace

Store::Store(std::optional<std::filesystem::path> dir, std::shared_ptr<TimeSource> time, u128 node,
             std::optional<Hlc> start, Uuid device_id, store::Connection conn)
    : dir_(std::move(dir)),
      time_(std::move(time)),
      clock_(node, start, time_),
      device_id_(device_id),
      conn_(std::make_unique<store::Connection>(std::move(conn))) {
  conn_->set_time_source(time_);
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
        if (name == "page_docs") store::note_doc_row_written(s, rowid, s.doc_version());
      },
      this);
}

Store::~Store() {
  if (conn_ && conn_->handle()) sqlite3_update_hook(conn_->handle(), nullptr, nullptr);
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

std::uint64_t Store::data_version() {
  std::lock_guard lock(mu_);
  // When the check cannot run, the version moves anyway: a cache that
  // misses is only slower, one that hits wrongly answers stale data.
  if (!note_external_writes(*conn_)) data_version_.fetch_add(1, std::memory_order_acq_rel);
  return data_version_.load(std::memory_order_acquire);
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
