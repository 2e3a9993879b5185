#pragma once
// The Store: the shared handle of the workspace database. Writes hold the one
// writer connection's mutex, each one BEGIN IMMEDIATE transaction (store::write
// in store_internal.h); operations that only read use a pool of read-only
// connections beside it (store::read_only). No connection leaves brantle-core.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/files.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/offline.h"
#include "brantle-core/store/record_lists.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/settings.h"

namespace brantle {

namespace store {
class Connection;
class ReaderPool;
struct StoreAccess;
}  // namespace store

// The connection as the store sees it; only unmetered is ever set by the app.
enum class ConnectionKind : std::uint8_t { Unmetered = 0, Cellular = 1, Offline = 2 };
// "unmetered", "cellular" or "offline".
const char* connection_kind_name(ConnectionKind k);

struct WorkspaceInfo {
  Uuid workspace_id;
  std::string name;
  Uuid device_id;
  bool server_mode = false;
  std::optional<std::string> server_url;
  std::optional<std::string> user_name;
};

// A page whose document the sync cycle fetches: its stored document's
// epoch and state vector (empty when nothing is stored).
struct DocTarget {
  Uuid page_id;
  std::optional<std::string> epoch;
  std::vector<std::uint8_t> state_vector;
};

// Where the pull stands: the meta keys as stored, none when missing.
struct PullPosition {
  std::optional<std::string> cursor;
  std::optional<std::string> access_epoch;
  std::optional<std::string> generation;
};

// What saving one editor update found and wrote: the stored state before
// the save, the state vectors before and after (for the document rooms).
struct DocUpdateSave {
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> before_state_vector;
  std::vector<std::uint8_t> after_state_vector;
};

struct RoomDocSave {
  bool stale = false;
  std::uint64_t doc_version = 0;
};

// What appending an open room's update found and wrote, with the size of
// the page's update log after it.
struct RoomDocAppend {
  bool stale = false;
  std::uint64_t doc_version = 0;
  std::int64_t log_rows = 0;
  std::int64_t log_bytes = 0;
};

// What compacting one page's update log did, with the log left after it
// (updates appended while it ran) as of doc_version.
struct DocLogCompaction {
  bool folded = false;
  std::uint64_t doc_version = 0;
  std::int64_t log_rows = 0;
  std::int64_t log_bytes = 0;
};

class Store;
// Opens (creating when missing) the workspace database file at `path`.
CoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The folder of the database file; the attachment cache lives under it.
  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  const Uuid& device_id() const { return device_id_; }
  Clock& clock() { return clock_; }
  // The one wall clock of the store: the Clock and every row timestamp read
  // it. Tests replace it with time().set(...) (or clock().set_now, the same).
  TimeSource& time() { return *time_; }
  // Now in milliseconds, as stored in timestamp columns.
  std::int64_t now_ms() const { return time_->row_ms(); }

  // ---- Identity, workspace and connection kind (store.cpp)

  // Both kept in memory after the first read, until a meta row changes or
  // another connection commits.
  CoreResult<WorkspaceInfo> workspace_info();
  // meta user_id; none when missing or not a UUID.
  CoreResult<std::optional<Uuid>> user_id();
  // Grows with every row this store inserts, updates or deletes (rolled
  // back ones included) and with every commit of another connection (the
  // sqlite3 shell, a second process), never otherwise: a reply built from
  // reads taken after it was looked up stays right while it is unchanged.
  // It also grows once more after each commit, so a reply built from a read
  // that began before a commit, with the value it had then, goes stale.
  // Looks for the other connections' commits when the connection is free;
  // while this process writes, that look waits for a later call.
  std::uint64_t data_version();
  // As data_version(), for changes that can alter the page list as the API
  // writes it: a page added, removed or changed in a column other than
  // on_server, seen, doc_stale and revision, a document row added or
  // removed, a meta row written, any commit of another connection. The
  // sync's bookkeeping leaves it alone.
  std::uint64_t page_list_version();
  // Grows with every page_docs row written (rolled back ones included; a
  // commit of another connection counts once save_room_document saw it): a
  // document known to hold every stored state up to one value still does
  // while it is unchanged.
  std::uint64_t doc_version() const { return doc_version_.load(std::memory_order_acquire); }
  ConnectionKind connection_kind() const;
  // Puts a cellular or offline kind back to unmetered.
  void mark_unmetered();
  // Only tests set another kind; nothing in the app does.
  void set_connection_kind(ConnectionKind k);

  // ---- Settings (settings.cpp, with load_settings and the sync policy below)

  // Saves the sync settings whole; the attachment cap must be at least 50 MB.
  CoreResult<void> save_settings(const Settings& s);

  // ---- Reads of pages, databases, records and comments (reads.cpp)

  // The page with this id, trashed or not; none when there is none.
  CoreResult<std::optional<PageRow>> get_page(const Uuid& id);
  // Pages not in the trash whose title or document text contains `query`
  // ("%" and "_" dropped); most recently changed first, at most 100.
  CoreResult<std::vector<PageRow>> search_pages(std::string_view query);
  // Trashed pages, most recently changed first.
  CoreResult<std::vector<PageRow>> list_trashed_pages();
  // Pages not in the trash, oldest first, records' pages included.
  CoreResult<std::vector<PageRow>> list_pages();
  // The same pages in the same order, each handed to `visit` straight from
  // the query; a row that list_pages would refuse fails the same way, after
  // the rows before it were visited.
  CoreResult<void> visit_pages(const std::function<void(const PageColumns&)>& visit);
  // The page's sub-pages that are not in the trash and belong to no record,
  // oldest first; [] for an id of no page.
  CoreResult<std::vector<PageRow>> list_child_pages(const Uuid& parent_id);
  CoreResult<std::optional<DatabaseRow>> get_database(const Uuid& id);
  CoreResult<std::optional<RecordRow>> get_record(const Uuid& id);
  // The database's records, oldest first, trashed record pages included.
  CoreResult<std::vector<RecordRow>> list_records(const Uuid& database_id);
  // The same records with their pages' columns, and the database's revision,
  // from one read transaction (record_lists.cpp).
  CoreResult<RecordListing> list_record_listing(const Uuid& database_id);
  // The page's comments that are not deleted, oldest first.
  CoreResult<std::vector<CommentRow>> list_comments(const Uuid& page_id);

  // ---- Local changes to pages and databases (page_changes.cpp)

  // A new page under `parent` (none: top level); in server mode also queued.
  CoreResult<Uuid> create_page(const std::optional<Uuid>& parent, std::string_view title);
  CoreResult<PageRow> set_page_icon(const Uuid& page_id, std::string_view icon);
  // Titles longer than 1000 bytes are refused.
  // These three return the page as their transaction left it.
  CoreResult<PageRow> set_page_title(const Uuid& page_id, std::string_view title);
  // Moves a page under `new_parent` (none: top level); never into itself or
  // one of its descendants.
  CoreResult<PageRow> move_page(const Uuid& page_id, const std::optional<Uuid>& new_parent);
  // Moves a page (only the page itself) to the trash.
  CoreResult<void> trash_page(const Uuid& page_id);
  // Takes a page (only the page itself) out of the trash; needs the same
  // permission as trashing it, and records the change even when the page
  // was not in the trash.
  CoreResult<void> restore_page(const Uuid& page_id);
  // Sets a database's `title` or `description`; texts over `limit` bytes are
  // refused.
  CoreResult<void> edit_database(const Uuid& database_id, std::string_view field, std::string_view text,
                                 std::size_t limit);
  // Stores a database's views (a list); local only, never synced.
  CoreResult<void> set_database_views(const Uuid& database_id, const Json& views);

  // ---- Outbox (outbox.cpp)

  // The first `limit` outbox operations in queue order.
  CoreResult<std::vector<OutboxRow>> list_outbox(std::int64_t limit);
  // The number of outbox operations, sent or not.
  CoreResult<std::int64_t> outbox_count();

  // ---- Applying server changes and sync issues (server_changes.cpp)

  // Removes every on-server item not seen in `generation` (comments, records,
  // databases, pages), each with an issue when it had queued operations;
  // all or nothing. Returns the number removed.
  CoreResult<std::int64_t> sweep_unseen(std::int64_t generation);
  // Open sync issues, newest first.
  CoreResult<std::vector<IssueRow>> list_issues();

  // ---- Connecting a workspace to a server (connect.cpp)

  // Records the server and account, switches to server mode and, when the
  // workspace was standalone, queues the creation of every local item.
  // Returns the number of operations queued.
  CoreResult<std::int64_t> connect_to_server(std::string_view server_url, const Uuid& user_id,
                                             std::string_view user_name, const std::optional<Uuid>& root);

  // ---- Page documents (page_docs.cpp)

  // The page's stored document state; none when the page has no document row.
  CoreResult<std::optional<std::vector<std::uint8_t>>> page_doc_state(const Uuid& page_id);
  // The page's stored plain text; empty when the page has no document row.
  CoreResult<std::string> page_doc_text(const Uuid& page_id);
  // Saves one editor update into the page's document in one transaction: the
  // merged state and its plain text, the page's updated_at and, in server
  // mode, the page's unsent "page.document" operation. The page must exist,
  // be editable (level 3), not trashed, and have a stored document.
  CoreResult<DocUpdateSave> save_doc_update(const Uuid& page_id, std::span<const std::uint8_t> update);
  // Saves an open room's document, already merged and encoded by the caller,
  // in one transaction: `state` and its plain `text`, the page's updated_at
  // and, in server mode, `outbox_update` (the saved updates merged) folded
  // into the page's unsent "page.document" operation. Writes nothing and
  // answers `stale` when doc_version() is no longer `held_version` (the
  // stored document changed under the room); else answers the doc_version()
  // after the write. The page must be as for save_doc_update.
  CoreResult<RoomDocSave> save_room_document(const Uuid& page_id, std::span<const std::uint8_t> state,
                                             std::string text, std::span<const std::uint8_t> outbox_update,
                                             std::uint64_t held_version);

  // ---- The page documents' update logs (page_doc_log.cpp)
  //
  // A save of an open room appends the update to the page's log instead of
  // rewriting the whole state; the document is the state with the log
  // applied, and every reader above sees it so. Compaction writes the state
  // and its text again and empties the log.

  // Appends an open room's saved updates, already merged (`update`), to the
  // page's log in one transaction with the page's updated_at and, in server
  // mode, the update folded into the page's unsent "page.document"
  // operation. Writes nothing and answers `stale` when the page's stored
  // document changed since `held_version` (as for save_room_document). The
  // page must be as for save_doc_update.
  CoreResult<RoomDocAppend> append_room_update(const Uuid& page_id, std::span<const std::uint8_t> update,
                                               std::uint64_t held_version);
  // Writes an open room's whole document (`state`, its plain `text`) as the
  // page's stored state and empties its log, unless the stored document
  // changed since `held_version` (then `stale`, nothing written). Changes
  // neither updated_at nor the outbox: the document is the same.
  CoreResult<RoomDocSave> compact_room_document(const Uuid& page_id, std::span<const std::uint8_t> state,
                                                std::string text, std::uint64_t held_version);
  // Folds every page's log into its state (start-up, shutdown). A page
  // written meanwhile is left for later. Returns the number compacted.
  CoreResult<std::int64_t> compact_page_logs();
  // Folds the page's log into its stored state and text from what the store
  // holds (no room's document is needed), without holding the store's lock
  // while decoding and encoding. Updates appended meanwhile stay logged; a
  // state replaced meanwhile (a new epoch, another compaction) is tried
  // again, at most three times. Does not count as a change of the document
  // for page_doc_version.
  CoreResult<DocLogCompaction> compact_page_log(const Uuid& page_id);
  // The doc_version() of the last write of the page's stored document (its
  // state or its log), or of another connection's last commit when later;
  // 0 for neither. A room holding everything up to this holds it all.
  CoreResult<std::uint64_t> page_doc_version(const Uuid& page_id);

  // ---- Page documents from the server (page_doc_pull.cpp)

  // The server pages without a stored document or with a stale one, not
  // trashed, that are kept offline (every one with `whole_workspace`), each
  // with its stored epoch and state vector.
  CoreResult<std::vector<DocTarget>> document_targets(bool whole_workspace);
  // Stores a document the server sent, in one transaction: merged into the
  // stored state, or, when `epoch_changed`, replacing it after the page's
  // document changes were dropped into one issue; then the plain text, and
  // `epoch` on the document and the page, whose document is no longer stale.
  CoreResult<void> store_page_document(const Uuid& page_id, bool epoch_changed, std::string_view epoch,
                                       std::span<const std::uint8_t> update);

  // ---- Offline pins and recent pages (offline.cpp)

  // is_offline_target with the offline_whole_workspace setting as the flag.
  CoreResult<bool> is_available_offline(const Uuid& page_id);
  // Pins the target (an existing row of any reason becomes a pin and keeps
  // its added_at), or removes its offline row whatever the reason.
  CoreResult<void> set_pinned(const Uuid& target_id, bool pinned);
  // Every offline row, oldest added_at first; a stored id that is not a UUID fails.
  CoreResult<std::vector<OfflineEntry>> list_offline();
  // The rows of `reason` become exactly `targets`, except that a target with a
  // row of another reason keeps that row.
  CoreResult<void> replace_offline_set(const std::vector<Uuid>& targets, OfflineReason reason);
  // Records that the page was opened now; keeps the 20 most recent pages.
  CoreResult<void> touch_recent(const Uuid& page_id);

  // ---- Attachment cache (files.cpp)

  // The attachment record; none when no row has the id.
  CoreResult<std::optional<FileRow>> get_file(const Uuid& id);
  // The page's attachment records, greatest created_at first, then by name.
  CoreResult<std::vector<FileRow>> list_page_files(const Uuid& page_id);
  // Records the server's file object for the page; none (nothing written)
  // when it carries no UUID "id". Keeps an existing cached copy.
  CoreResult<std::optional<Uuid>> upsert_file(const Uuid& page_id, const Json& file);
  // Removes the cached copy (ignoring a failure) and the row.
  CoreResult<void> delete_file(const Uuid& id);
  // Caches the bytes as attachments/<id>, evicting least recently used copies
  // to stay within the cap; none when the bytes alone exceed the cap.
  CoreResult<std::optional<std::filesystem::path>> save_attachment(const Uuid& id, std::string_view mime,
                                                                   std::span<const std::uint8_t> bytes);
  // The cached copy's path when it is on disk (and marks it used now).
  CoreResult<std::optional<std::filesystem::path>> cached_file_path(const Uuid& id);
  // As save_attachment for a copy already written in full to `written`
  // (inside the attachment folder): checks the cap, evicts by the same rule
  // and renames it into place in one step under the lock, so saves at once
  // never leave the cache above the cap; none when it alone exceeds the cap.
  // `written` is gone afterwards either way.
  CoreResult<std::optional<std::filesystem::path>> save_attachment_file(const Uuid& id, std::string_view mime,
                                                                        const std::filesystem::path& written);

  // ---- Databases and records for the local API (databases.cpp)

  // Ids (as stored) of the databases whose page exists and is not in the
  // trash, in the order their pages were created.
  CoreResult<std::vector<std::string>> list_database_ids();
  // Creates a database in one transaction: on `existing_page` (which must be
  // editable and be neither a database nor a record page), else on a new
  // page under `parent` (none: top level) with the database icon; stores the
  // title, schema and an empty description as fields and, in server mode,
  // queues the new page's creation and the database's. Returns its id.
  CoreResult<Uuid> create_database(std::string_view title, const Json& schema,
                                   const std::optional<Uuid>& existing_page, const std::optional<Uuid>& parent);
  // Validates and sets a database's schema as one local edit.
  CoreResult<void> set_database_schema(const Uuid& database_id, const Json& schema);
  // The id of a record's page; not found when the record has no row.
  CoreResult<Uuid> record_page_id(const Uuid& record_id);
  // Creates a record with its page under the database's page in one
  // transaction, every field stamped with one clock value; in server mode
  // queues one "record.create". Properties are stored as sent.
  CoreResult<Uuid> create_record(const Uuid& database_id, std::string_view title, const Json& properties);
  // Sets one property of a record ("p:" + id) as one local edit.
  CoreResult<void> set_record_property(const Uuid& record_id, std::string_view property_id, const Json& value);
  // ---- Comments (comments.cpp)

  // A new comment on the page by the local user, in one transaction (page
  // commentable and not trashed; in server mode queued as "comment.create").
  // The text is kept exactly as sent; it must hold something other than white
  // space and be at most 20000 bytes as sent, else nothing is written.
  CoreResult<Uuid> create_comment(const Uuid& page_id, const std::optional<Uuid>& parent_id, std::string_view body);
  // Local edits of a comment, each its own transaction. Neither looks the
  // comment up: the server decides whether the author may make the change.
  CoreResult<void> set_comment_body(const Uuid& comment_id, std::string_view body);
  CoreResult<void> set_comment_resolved(const Uuid& comment_id, bool resolved);
  // Marks the comment deleted; the row stays, the list leaves it out.
  CoreResult<void> delete_comment(const Uuid& comment_id);

  // ---- Task databases for the my-work list (task_projects.cpp)

  // The task databases whose page is not trashed and whose projects text is
  // not exactly "[]", by their page's creation time. A stored database id
  // that is not a UUID fails with "invalid ID <text>", a projects text that
  // is not JSON with invalid data.
  CoreResult<std::vector<TaskProjectsRow>> list_task_projects();
  // Those rows, each with its database (get_database) and, when the database
  // exists and its projects are a non-empty array, its records as
  // list_record_listing reads them; one read transaction, failing as those
  // reads would one after another (record_lists.cpp).
  CoreResult<std::vector<TaskDatabase>> read_task_databases();
  // ---- Sync issues seen by the user (issues.cpp)

  // Hides the issue from list_issues; an unknown or dismissed id changes
  // nothing and is no error.
  CoreResult<void> dismiss_issue(const Uuid& issue_id);

  // ---- Pushing the outbox (push_answers.cpp)

  // Takes the first `limit` operations in queue order, marks each sent and
  // returns their payloads; a payload that is not JSON fails the whole batch
  // (invalid data) and marks nothing.
  CoreResult<std::vector<Json>> take_push_batch(std::int64_t limit);
  // Applies the server's answers (`results`, matched by change id) to a taken
  // batch in one transaction: answered operations leave the queue; applied
  // ones become acknowledged, superseded ones take the server's value,
  // refused ones become issues. Unanswered ones stay queued. Returns how many
  // were answered; any failure rolls every answer back.
  CoreResult<std::size_t> apply_push_answers(const std::vector<Json>& batch, const Json& results,
                                             std::string_view server_hlc);
  // The number of open (not dismissed) sync issues: what list_issues would
  // return, counted without reading the rows.
  CoreResult<std::int64_t> open_issue_count();

  // ---- Pulling the server's changes (pull_changes.cpp)

  // The meta keys "cursor", "access_epoch" and "generation" as stored.
  CoreResult<PullPosition> pull_position();
  // One pulled page in one transaction: every change of `changes` (anything
  // but an array applies nothing) in order, then `next_cursor` as the meta
  // "cursor". Any failure rolls back the page and its cursor. Returns the
  // number of changes applied (skipped ones not counted).
  CoreResult<std::int64_t> apply_pull_page(const Json& changes, std::int64_t generation,
                                           std::string_view server_hlc, std::string_view next_cursor);
  // Writes meta "access_epoch" and "generation" in one transaction.
  CoreResult<void> save_access_epoch(std::int64_t access_epoch, std::int64_t generation);

 private:
  // Counts a commit of another connection as a change of everything kept
  // in memory: every page's document, the meta rows, the data and the page
  // list (page_docs.cpp). Under the lock, on the store's connection.
  CoreResult<void> note_external_writes(store::Connection& conn);
  // note_external_writes when the connection's lock is free at once; a
  // failed look counts as a change (store.cpp).
  void look_for_external_writes();
  // The page's page_docs rowid when its document is unchanged since
  // `held_version`; none when it changed (page_docs.cpp).
  CoreResult<std::optional<std::int64_t>> held_doc_row(store::Connection& conn, const std::string& page_id,
                                                       std::uint64_t held_version);

  friend CoreResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& path);
  friend struct store::StoreAccess;
  Store(std::optional<std::filesystem::path> dir, std::shared_ptr<TimeSource> time, u128 node, std::optional<Hlc> start,
        Uuid device_id, store::Connection conn);

  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<TimeSource> time_;
  Clock clock_;
  Uuid device_id_;
  std::mutex mu_;
  std::unique_ptr<store::Connection> conn_;
  // Read-only connections for store::read_only (reads beside the writer).
  std::unique_ptr<store::ReaderPool> readers_;
  mutable std::mutex kind_mu_;
  ConnectionKind kind_ = ConnectionKind::Unmetered;

  // Counted by the connection's row-change hook (store.cpp).
  std::atomic<std::uint64_t> data_version_{0};
  std::atomic<std::uint64_t> doc_version_{0};
  std::atomic<std::uint64_t> page_list_version_{0};
  // Set by a change to the page list not yet followed by a commit; under mu_.
  bool page_list_dirty_ = false;
  // The pages columns whose change alters the page list, by index.
  std::vector<bool> listed_page_columns_;
  std::int64_t others_data_version_ = -1;  // PRAGMA data_version last seen by note_external_writes; under mu_
  std::uint64_t meta_version_ = 0;  // under mu_
  // The identity as last read, with the meta_version_ it was read at.
  std::optional<std::pair<std::uint64_t, WorkspaceInfo>> info_cache_;       // under mu_
  std::optional<std::pair<std::uint64_t, std::optional<Uuid>>> user_cache_;  // under mu_
};

// ---- Defined in settings.cpp

// The sync settings (Settings, default when no row); locks the connection.
CoreResult<Settings> load_settings(Store& store);
// Whether a sync may run now (`forced` skips the policy, not an offline state).
CoreResult<bool> may_sync_now(Store& store, bool forced);
// Whether attachment bytes may be fetched now.
CoreResult<bool> attachments_allowed_now(Store& store);

}  // namespace brantle
