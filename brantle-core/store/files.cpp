/*
 * Keeps the `files` table and the cached attachment copies on disk in step. Reads map rows through
 * file_row, and upsert_file records the server's metadata for an attachment without touching its
 * cache columns. save_attachment writes the bytes to a part file beside the cache, then
 * save_attachment_file, inside one write transaction, checks the cap, evicts the least recently
 * used copies by clearing their local_path, renames the part file into place and records the copy.
 * cached_file_path hands out a copy only when it exists on disk and bumps its last_used, which is
 * what eviction orders by. Removals on disk are best-effort and never fail an operation.
 */
#include "brantle-core/store/files.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "brantle-core/common/atomic_file.h"
#include "brantle-core/store/settings.h"
#include "brantle-core/store/store_internal.h"

namespace brantle {

namespace {

// The order here fixes the column indexes file_row reads: 0 is id and 6 is local_path.
constexpr std::string_view kFileColumns = "id,page_id,name,mime,size,created_at,local_path";

// `where` must begin with a space, as in " FROM files WHERE id=?1", which gives "SELECT
// id,page_id,name,mime,size,created_at,local_path FROM files WHERE id=?1".
std::string select_files(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kFileColumns;
  sql += where;
  return sql;
}

// Expects a statement stepped onto a row of a select_files query. Bad ids do not fail the read: an
// unparsable id becomes the nil UUID, and an unparsable page id becomes none.
FileRow file_row(const store::Statement& st) {
  FileRow row;
  row.id = Uuid::parse(st.column_text(0)).value_or(Uuid::nil());
  if (!st.column_is_null(1)) row.page_id = Uuid::parse(st.column_text(1));
  row.name = st.column_text(2);
  row.mime = st.column_text(3);
  std::int64_t size = st.column_int64(4);
  // A stored 0 or a negative size such as -3 both read as 0.
  row.size = size < 1 ? 0 : static_cast<std::uint64_t>(size);
  row.created_at = st.column_text(5);
  if (!st.column_is_null(6)) row.local_path = std::filesystem::path(st.column_text(6));
  return row;
}

// A missing or non-string member reads as empty text, so a partial server object still upserts.
std::string string_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Unsigned values above the int64 range read as 0, for example 2^63. A negative integer passes
// through unchanged. Floats, strings and a missing member give 0.
std::int64_t size_field(const Json& obj) {
  auto it = obj.find("size");
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Removing a cached copy never fails an operation: a file already gone, or
// one that cannot be removed, leaves at worst an orphan on disk.
void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload, so a failed removal neither throws nor gets reported.
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// One cached copy considered for eviction, with its values taken straight from its row.
struct CacheCandidate {
  std::string id;
  std::int64_t size = 0;
  std::string local_path;
};

}  // namespace

CoreResult<std::optional<FileRow>> Store::get_file(const Uuid& id) {
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<std::optional<FileRow>> {
    auto st = conn.prepare(select_files(" FROM files WHERE id=?1"));
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(id)}); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    // No matching row is not an error: the result is an empty optional.
    if (!*row) return std::optional<FileRow>{};
    return std::optional<FileRow>{file_row(*st)};
  });
}

CoreResult<std::vector<FileRow>> Store::list_page_files(const Uuid& page_id) {
  return store::read_only(*this, [&](store::Connection& conn) -> CoreResult<std::vector<FileRow>> {
    // Newest first by created_at; rows with the same time are ordered by name.
    auto st = conn.prepare(select_files(" FROM files WHERE page_id=?1 ORDER BY created_at DESC, name"));
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(page_id)}); !b) return fail(b.error());
    std::vector<FileRow> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.push_back(file_row(*st));
    }
    return out;
  });
}

// Returns none, writing nothing, when `file` is not an object, has no "id", or the id is not UUID
// text. On conflict only the metadata columns change, so local_path and last_used of an already
// cached copy survive.
CoreResult<std::optional<Uuid>> Store::upsert_file(const Uuid& page_id, const Json& file) {
  if (!file.is_object()) return std::optional<Uuid>{};
  auto id_it = file.find("id");
  if (id_it == file.end()) return std::optional<Uuid>{};
  auto id = json_id(*id_it);
  if (!id) return std::optional<Uuid>{};
  std::string name = string_field(file, "name");
  std::string mime = string_field(file, "mime");
  std::string created_at = string_field(file, "created_at");
  std::int64_t size = size_field(file);
  auto r = store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto w = conn.execute(
        "INSERT INTO files(id,page_id,name,mime,size,created_at) VALUES(?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(id) DO UPDATE SET page_id=excluded.page_id,name=excluded.name,mime=excluded.mime,"
        "size=excluded.size,created_at=excluded.created_at",
        {id_text(*id), id_text(page_id), name, mime, size, created_at});
    if (!w) return fail(w.error());
    return {};
  });
  if (!r) return fail(r.error());
  return id;
}

// The row is read in its own transaction and its copy unlinked before the delete runs in a
// separate write. When there is no row, the delete still runs and removes nothing.
CoreResult<void> Store::delete_file(const Uuid& id) {
  auto row = get_file(id);
  if (!row) return fail(row.error());
  if (*row && (*row)->local_path) remove_quietly(*(*row)->local_path);
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto r = conn.execute("DELETE FROM files WHERE id=?1", {id_text(id)});
    if (!r) return fail(r.error());
    return {};
  });
}

namespace {

// Owner read and write, group and others read only.
constexpr auto kCachePerms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                             std::filesystem::perms::group_read | std::filesystem::perms::others_read;
constexpr std::string_view kPartSuffix = ".part";

// A new row gets only id, size, local_path, last_used and mime. An existing row keeps its page,
// name and created_at, and also keeps its stored mime when `mime` is empty. last_used is set to
// now, so this copy becomes the last to be evicted.
CoreResult<void> record_cached_copy(store::Connection& conn, const Uuid& id, std::uint64_t size,
                                    const std::filesystem::path& path, std::string_view mime) {
  // Sizes above the signed range cannot occur for a file on disk.
  auto stored_size = static_cast<std::int64_t>(std::min<std::uint64_t>(
      size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto r = conn.execute(
      "INSERT INTO files(id,size,local_path,last_used,mime) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(id) DO UPDATE SET size=excluded.size,local_path=excluded.local_path,"
      "last_used=excluded.last_used,mime=CASE WHEN excluded.mime<>'' THEN excluded.mime ELSE files.mime END",
      {id_text(id), stored_size, path.string(), conn.now_ms(), std::string(mime)});
  if (!r) return fail(r.error());
  return {};
}

// The length test comes first, so only 36-character text ever reaches Uuid::parse.
bool is_hex_uuid_text(std::string_view t) {
  return t.size() == 36 && Uuid::parse(t).has_value();
}

}  // namespace

// The random second UUID keeps two writes of the same attachment from sharing a part file. The
// leading dot keeps the name distinct from a copy's bare id.
std::filesystem::path attachment_part_path(const std::filesystem::path& folder, const Uuid& id) {
  return folder / ("." + id_text(id) + "." + id_text(Uuid::new_v4()) + std::string(kPartSuffix));
}

bool is_attachment_part_name(std::string_view name) {
  // ".<id>.<uuid>.part"
  constexpr std::size_t kLength = 1 + 36 + 1 + 36 + 5;
  if (name.size() != kLength || name.front() != '.' || name[37] != '.' || !name.ends_with(kPartSuffix)) return false;
  return is_hex_uuid_text(name.substr(1, 36)) && is_hex_uuid_text(name.substr(38, 36));
}

// Removes the atomic writer's temporaries first, counted only when remove_stale_temp_files returns
// a count. Then it walks the folder once. An error opening or advancing the iterator ends the
// walk. Only successful removals are counted.
std::size_t remove_stale_attachment_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  if (auto temps = remove_stale_temp_files(folder)) removed += *temps;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_attachment_part_name(it->path().filename().string())) continue;
    std::error_code gone;
    if (std::filesystem::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

CoreResult<std::optional<std::filesystem::path>> Store::save_attachment(const Uuid& id, std::string_view mime,
                                                                        std::span<const std::uint8_t> bytes) {
  using PathResult = std::optional<std::filesystem::path>;
  // An in-memory store has no dir_ and so no attachment folder.
  if (!dir_) return fail(CoreError::invalid_input("an in-memory workspace has no attachment folder"));
  // Past the cap nothing is written at all; the final step checks again.
  auto settings = load_settings(*this);
  if (!settings) return fail(settings.error());
  // Compares the span's length against the cap read outside the transaction. save_attachment_file
  // checks again under the lock, because the setting or other saves can change in between.
  if (bytes.size() > settings->attachment_cap_bytes) return PathResult{};

  std::filesystem::path folder = *dir_ / kAttachmentFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Creation failure is reported as invalid input carrying the system message.
  if (ec) return fail(CoreError::invalid_input(ec.message()));
  // Written whole beside the cache first, outside the lock, then taken in
  // by one rename under it.
  std::filesystem::path part = attachment_part_path(folder, id);
  // Views the bytes as chars without copying them, for write_file_atomic.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = write_file_atomic(part, text, kCachePerms); !w) return fail(CoreError::invalid_input(w.error().message));
  return save_attachment_file(id, mime, part);
}

// Takes charge of `written`. It is either renamed into the cache, or removed on every early return
// and whenever the transaction returns false or fails.
CoreResult<std::optional<std::filesystem::path>> Store::save_attachment_file(const Uuid& id, std::string_view mime,
                                                                             const std::filesystem::path& written) {
  using PathResult = std::optional<std::filesystem::path>;
  if (!dir_) {
    remove_quietly(written);
    return fail(CoreError::invalid_input("an in-memory workspace has no attachment folder"));
  }
  std::error_code ec;
  // The size counted against the cap is the file's size on disk, not any length the caller knew.
  const std::uint64_t count = std::filesystem::file_size(written, ec);
  if (ec) {
    remove_quietly(written);
    return fail(CoreError::invalid_input(ec.message()));
  }
  // The cached copy is named by the bare id text inside the attachment folder.
  std::filesystem::path target = *dir_ / kAttachmentFolder / id_text(id);
  std::filesystem::permissions(written, kCachePerms, ec);

  // The cap check, the evictions and the rename are one step under the
  // store's lock: saves running at once see each other's copies, so
  // together they never leave the cache above the cap.
  auto taken = store::write(*this, [&](store::Connection& conn) -> CoreResult<bool> {
    auto settings = store::read_settings(conn);
    if (!settings) return fail(settings.error());
    const std::uint64_t cap = settings->attachment_cap_bytes;
    // A copy larger than the whole cap is refused. The result is false, and the caller removes the
    // part file and returns none.
    if (count > cap) return false;
    // The file's own earlier copy is neither counted nor evicted: it is replaced.
    auto st = conn.prepare(
        "SELECT id,size,local_path FROM files WHERE local_path IS NOT NULL AND id<>?1 ORDER BY last_used");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all({id_text(id)}); !b) return fail(b.error());
    // Candidates come oldest first by last_used, so the loop below evicts the least recently used
    // copies first.
    std::vector<CacheCandidate> candidates;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      candidates.push_back({st->column_text(0), st->column_int64(1), st->column_text(2)});
    }
    // Sizes come from the rows; a negative one counts as nothing.
    auto size_of = [](const CacheCandidate& c) { return c.size > 0 ? static_cast<std::uint64_t>(c.size) : 0; };
    std::uint64_t total = 0;
    for (const auto& c : candidates) total += size_of(c);
    // Worked example: cap 100, new copy 40, candidates A 30 then B 50, total 80. Since 120 > 100,
    // A is evicted and total becomes 50. Then 90 <= 100, so B stays.
    std::vector<std::string> evicted;
    for (const auto& c : candidates) {
      if (count + total <= cap) break;
      // Only local_path is cleared; the row and its metadata remain, so the attachment stays
      // listed.
      auto u = conn.execute("UPDATE files SET local_path=NULL WHERE id=?1", {c.id});
      if (!u) return fail(u.error());
      evicted.push_back(c.local_path);
      // The min keeps total from wrapping below zero.
      total -= std::min(total, size_of(c));
    }
    std::error_code moved;
    // Renamed in one step: readers see the old copy or the new one whole.
    std::filesystem::rename(written, target, moved);
    if (moved) return fail(CoreError::invalid_input(moved.message()));
    // The size recorded is the on-disk count, and last_used becomes now.
    if (auto r = record_cached_copy(conn, id, count, target, mime); !r) return fail(r.error());
    // Quick unlinks, done before the lock goes so that no save sees the
    // folder fuller than its rows say.
    for (const auto& path : evicted) remove_quietly(path);
    return true;
  });
  // After a successful rename the part file is gone, so nothing remains to remove.
  if (!taken || !*taken) remove_quietly(written);
  if (!taken) return fail(taken.error());
  if (!*taken) return PathResult{};
  return PathResult{target};
}

CoreResult<std::optional<std::filesystem::path>> Store::cached_file_path(const Uuid& id) {
  using PathResult = std::optional<std::filesystem::path>;
  // Returns none when there is no row, no local_path, or no file at that path. A status error
  // counts as no file.
  auto row = get_file(id);
  if (!row) return fail(row.error());
  if (!*row || !(*row)->local_path) return PathResult{};
  std::filesystem::path path = *(*row)->local_path;
  // A copy removed behind our back is simply not cached; the row stays as it
  // is and the next save replaces it.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return PathResult{};
  // Bumping last_used in a write transaction moves this copy to the end of the eviction order.
  auto r = store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    auto u = conn.execute("UPDATE files SET last_used=?2 WHERE id=?1",
                          {id_text(id), conn.now_ms()});
    if (!u) return fail(u.error());
    return {};
  });
  if (!r) return fail(r.error());
  return PathResult{path};
}

// Runs record_cached_copy in its own write transaction. Unlike save_attachment_file, it does not
// check the cap or evict.
CoreResult<void> upsert_cached_file(Store& store, const Uuid& id, std::uint64_t size,
                                    const std::filesystem::path& path, std::string_view mime) {
  return store::write(store, [&](store::Connection& conn) { return record_cached_copy(conn, id, size, path, mime); });
}

}  // namespace brantle
