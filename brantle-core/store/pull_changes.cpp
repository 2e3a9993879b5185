/*
 * Applies one page of pulled server changes in a single write and keeps the pull's position in the
 * meta table. apply_pull_page checks once whether the outbox is empty, then passes each change to
 * apply_pulled_change. That function skips malformed changes, removes deleted items, or dispatches
 * by kind to an apply_* function that upserts the row and merges the editable fields through
 * apply_remote_field. Members wraps the change's data so that every read tests the type and falls
 * back to a default. The cursor is stored only after every change has succeeded, so an error
 * leaves it unmoved.
 */
#include "brantle-core/store/pull_changes.h"

#include <limits>
#include <string>
#include <utility>

#include "brantle-core/store/fields.h"
#include "brantle-core/store/ids.h"
#include "brantle-core/store/outbox.h"
#include "brantle-core/store/server_changes.h"
#include "brantle-core/store/store_internal.h"
#include "brantle-core/store/sync_rows.h"

namespace brantle {

// Unsigned numbers are tested first so that a value above the signed maximum gives none instead of
// wrapping: 9223372036854775808 gives none, while 9223372036854775807 passes. Floats, strings,
// booleans and null also give none.
std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

namespace store {
namespace {

// The icon for a page whose icon member is missing or not text, used both by the row insert and by
// the icon merge.
constexpr const char* kDefaultIcon = "\U0001F4C4";

// A function-local static, so raw() can return a reference for absent members that stays valid
// after the call.
const Json& null_json() {
  static const Json null;
  return null;
}

// The members of a change's `data`, read with their types tested first: the
// server's page may hold anything, and a wrong type means the default.
class Members {
 public:
  // Only pointers into `data` and a view of `server_hlc` are kept, so both must outlive the
  // Members. Data that is not an object leaves data_ null, and every read then gives its default;
  // a clocks member that is not an object is ignored.
  Members(const Json& data, std::string_view server_hlc, bool outbox_empty)
      : server_hlc_(server_hlc), outbox_empty_(outbox_empty) {
    if (data.is_object()) {
      data_ = &data;
      auto c = data.find("clocks");
      if (c != data.end() && c->is_object()) clocks_ = &*c;
    }
  }

  // The member as it came; null when absent.
  const Json& raw(std::string_view key) const {
    if (!data_) return null_json();
    auto it = data_->find(key);
    return it == data_->end() ? null_json() : *it;
  }
  // Absent or non-string members give the fallback: a title of 42 becomes "".
  std::string text(std::string_view key, std::string_view fallback = "") const {
    const Json& v = raw(key);
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
  }
  // Gives SQL NULL rather than "" for a missing or non-string member, so nullable columns such as
  // parent_id stay NULL.
  SqlValue optional_text(std::string_view key) const {
    const Json& v = raw(key);
    if (v.is_string()) return v.get<std::string>();
    return std::monostate{};
  }
  // Goes through json_int64, so an out-of-range, fractional or string number also becomes NULL.
  SqlValue optional_int(std::string_view key) const {
    if (auto n = json_int64(raw(key))) return *n;
    return std::monostate{};
  }
  std::int64_t integer(std::string_view key, std::int64_t fallback) const {
    return json_int64(raw(key)).value_or(fallback);
  }
  // Only a JSON true counts: the string "true" or the number 1 give false.
  bool flag(std::string_view key) const {
    const Json& v = raw(key);
    return v.is_boolean() && v.get<bool>();
  }
  // The field's clock from `clocks`, else the page's.
  std::string clock(std::string_view field) const {
    // A clocks entry that is missing or is not a string falls back to the page's server clock.
    if (clocks_) {
      auto it = clocks_->find(field);
      if (it != clocks_->end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(server_hlc_);
  }
  std::string server_hlc() const { return std::string(server_hlc_); }
  // No change can be pending: the outbox was empty when the page began.
  bool outbox_empty() const { return outbox_empty_; }

 private:
  const Json* data_ = nullptr;
  const Json* clocks_ = nullptr;
  std::string_view server_hlc_;
  bool outbox_empty_ = false;
};

// Matching is exact and case-sensitive; any other text, or a kind that is not a string, makes the
// change skipped.
std::optional<EntityKind> kind_of(const Json& change) {
  auto it = change.find("kind");
  if (it == change.end() || !it->is_string()) return std::nullopt;
  const auto& k = it->get_ref<const std::string&>();
  if (k == "page") return EntityKind::Page;
  if (k == "database") return EntityKind::Database;
  if (k == "record") return EntityKind::Record;
  if (k == "comment") return EntityKind::Comment;
  return std::nullopt;
}

// Drops the execute result so that callers see only success or the error.
CoreResult<void> run(Connection& conn, std::string_view sql, const std::vector<SqlValue>& params) {
  if (auto r = conn.execute(sql, params); !r) return fail(r.error());
  return {};
}

// The merge of a field whose clock comes from `clocks`, with the member as it came.
CoreResult<void> merge_member(Connection& conn, EntityKind kind, const Uuid& id, const Members& m,
                              std::string_view field) {
  // The member goes over unconverted, and an absent member arrives as JSON null, so any type
  // checking is left to apply_remote_field.
  return apply_remote_field(conn, kind, id, field, m.raw(field), m.clock(field), m.outbox_empty());
}

// doc_changed decides whether the page's stored document is marked stale. It is set only when a
// row already exists with a non-null epoch. Example: the stored epoch is "e1" with revision 5; the
// server sends "e1" with revision 6, or a different epoch, or no document_epoch, and doc_changed
// becomes true.
CoreResult<void> apply_page(Connection& conn, const Uuid& id, const Members& m, std::int64_t generation) {
  const std::string idt = id_text(id);
  bool doc_changed = false;
  {
    auto st = conn.prepare("SELECT epoch,revision FROM pages WHERE id=?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, idt); !b) return fail(b.error());
    auto stored = query_text_and_int(*st);
    // A NotFound result means the page is new and nothing is stale; any other error aborts the
    // change.
    if (stored) {
      const auto& [epoch, revision] = *stored;
      if (epoch) {
        const Json& sent = m.raw("document_epoch");
        bool same_epoch = sent.is_string() && sent.get_ref<const std::string&>() == *epoch;
        doc_changed = !same_epoch || m.integer("revision", 0) != revision;
      }
    } else if (stored.error().kind != CoreErrorKind::NotFound) {
      return fail(stored.error());
    }
  }
  // One timestamp serves both created_at and updated_at (?13) on insert; on conflict neither is
  // touched.
  const std::int64_t now = conn.now_ms();
  // On conflict, title, icon, parent_id and trashed are not in the update set; they reach the row
  // only through the field merges below. doc_stale is only ever raised here, never cleared.
  auto up = run(conn,
                "INSERT INTO pages(id,parent_id,title,icon,trashed,permission,epoch,revision,database_id,record_id,"
                "teamspace_id,on_server,seen,created_at,updated_at) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,1,?12,?13,?13) "
                "ON CONFLICT(id) DO UPDATE SET permission=excluded.permission,epoch=excluded.epoch,"
                "revision=excluded.revision,database_id=excluded.database_id,record_id=excluded.record_id,"
                "teamspace_id=excluded.teamspace_id,on_server=1,seen=excluded.seen,"
                "doc_stale=CASE WHEN ?14 THEN 1 ELSE doc_stale END",
                {idt, m.optional_text("parent_id"), m.text("title"), m.text("icon", kDefaultIcon),
                 std::int64_t{m.flag("trashed") ? 1 : 0}, m.integer("permission", 1),
                 m.optional_text("document_epoch"), m.integer("revision", 0), m.optional_text("database_id"),
                 m.optional_text("record_id"), m.optional_text("teamspace_id"), generation, now,
                 std::int64_t{doc_changed ? 1 : 0}});
  // The field merges write onto the row, so they must come after the upsert has created it.
  if (!up) return up;
  if (auto r = merge_member(conn, EntityKind::Page, id, m, "title"); !r) return r;
  // The merge writes its value onto the row: an icon that is not text would
  // blank the default the insert just gave, so the merge gets that default.
  const Json& icon = m.raw("icon");
  const Json icon_value = icon.is_string() ? icon : Json(kDefaultIcon);
  if (auto r = apply_remote_field(conn, EntityKind::Page, id, "icon", icon_value, m.clock("icon"), m.outbox_empty()); !r) return r;
  if (auto r = merge_member(conn, EntityKind::Page, id, m, "parent_id"); !r) return r;
  // trashed has no per-field clock and uses the page's server clock; a missing or non-boolean
  // trashed merges as false.
  return apply_remote_field(conn, EntityKind::Page, id, "trashed", Json(m.flag("trashed")), m.server_hlc(),
                            m.outbox_empty());
}

// Both schema and views are turned into JSON text before the upsert, and a serialisation failure
// aborts the change.
CoreResult<void> apply_database(Connection& conn, const Uuid& id, const Members& m, std::int64_t generation) {
  const std::string idt = id_text(id);
  auto schema = json_text(m.raw("schema"));
  if (!schema) return fail(schema.error());
  auto views = json_text(m.raw("views"));
  if (!views) return fail(views.error());
  // Views are kept on this device only and never pushed: a pulled change
  // sets them on a new row and leaves the user's views alone after that.
  auto up = run(conn,
                "INSERT INTO databases(id,page_id,title,description,schema,views,permission,on_server,seen) "
                "VALUES(?1,?2,?3,?4,?5,?6,?7,1,?8) "
                "ON CONFLICT(id) DO UPDATE SET page_id=excluded.page_id,permission=excluded.permission,"
                "on_server=1,seen=excluded.seen",
                {idt, m.text("page_id"), m.text("title"), m.text("description"), std::move(*schema),
                 std::move(*views), m.integer("permission", 1), generation});
  // views is not merged here, unlike the three fields below.
  if (!up) return up;
  for (std::string_view field : {"title", "description", "schema"}) {
    if (auto r = merge_member(conn, EntityKind::Database, id, m, field); !r) return r;
  }
  // The task projects row is replaced whole, with no merge: a missing or non-array tasks member
  // overwrites it with "[]".
  const Json& tasks = m.raw("tasks");
  std::string projects = "[]";
  if (tasks.is_array()) {
    auto t = json_text(tasks);
    if (!t) return fail(t.error());
    projects = std::move(*t);
  }
  return run(conn,
             "INSERT INTO task_projects(database_id,projects) VALUES(?1,?2) "
             "ON CONFLICT(database_id) DO UPDATE SET projects=excluded.projects",
             {idt, std::move(projects)});
}

// A missing page_id is stored as the empty text, not NULL, and then does not parse as a UUID for
// the title merge below.
CoreResult<void> apply_record(Connection& conn, const Uuid& id, const Members& m, std::int64_t generation) {
  const std::string page_id = m.text("page_id");
  auto up = run(conn,
                "INSERT INTO records(id,database_id,page_id,unique_id,on_server,seen,created_at) "
                "VALUES(?1,?2,?3,?4,1,?5,?6) "
                "ON CONFLICT(id) DO UPDATE SET database_id=excluded.database_id,page_id=excluded.page_id,"
                "unique_id=excluded.unique_id,on_server=1,seen=excluded.seen",
                {id_text(id), m.text("database_id"), page_id, m.optional_int("unique_id"), generation,
                 conn.now_ms()});
  if (!up) return up;
  const Json& properties = m.raw("properties");
  if (properties.is_object()) {
    // Keys come in byte order: the JSON object keeps them sorted so.
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      // Each property merges under "p:" plus its key, and its clock is looked up in clocks under
      // that same prefixed name.
      const std::string field = "p:" + it.key();
      if (auto r = apply_remote_field(conn, EntityKind::Record, id, field, it.value(), m.clock(field), m.outbox_empty()); !r) return r;
    }
  }
  // The record's title merges onto its page's row, not the record's, and only when page_id is a
  // UUID and the title is text.
  const Json& title = m.raw("title");
  if (auto page = Uuid::parse(page_id); page && title.is_string()) {
    if (auto r = apply_remote_field(conn, EntityKind::Page, *page, "title", title, m.clock("title"), m.outbox_empty()); !r) return r;
  }
  return {};
}

// On conflict only author_name, on_server and seen change; body and resolved reach an existing row
// through the merges below, all at the page's server clock.
CoreResult<void> apply_comment(Connection& conn, const Uuid& id, const Members& m, std::int64_t generation) {
  const bool resolved = m.flag("resolved");
  auto up = run(conn,
                "INSERT INTO comments(id,page_id,parent_id,author_id,author_name,body,resolved,created_at,"
                "on_server,seen) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1,?9) "
                "ON CONFLICT(id) DO UPDATE SET author_name=excluded.author_name,on_server=1,seen=excluded.seen",
                {id_text(id), m.text("page_id"), m.optional_text("parent_id"), m.optional_text("author_id"),
                 m.text("author_name"), m.text("body"), std::int64_t{resolved ? 1 : 0}, conn.now_ms(),
                 generation});
  if (!up) return up;
  const std::string hlc = m.server_hlc();
  const bool quiet = m.outbox_empty();
  if (auto r = apply_remote_field(conn, EntityKind::Comment, id, "body", m.raw("body"), hlc, quiet); !r) return r;
  if (auto r = apply_remote_field(conn, EntityKind::Comment, id, "resolved", Json(resolved), hlc, quiet); !r) return r;
  // A comment arriving here is not a deletion, so its deleted field merges as false.
  return apply_remote_field(conn, EntityKind::Comment, id, "deleted", Json(false), hlc, quiet);
}

}  // namespace

CoreResult<PullOutcome> apply_pulled_change(Connection& conn, const Json& change, std::int64_t generation,
                                            std::string_view server_hlc, bool outbox_empty) {
  // A change that is not an object, has an unknown kind, or has an id that json_id rejects counts
  // as Skipped and leaves no log entry.
  if (!change.is_object()) return PullOutcome::Skipped;
  auto kind = kind_of(change);
  if (!kind) return PullOutcome::Skipped;
  auto id_member = change.find("id");
  if (id_member == change.end()) return PullOutcome::Skipped;
  auto id = json_id(*id_member);
  if (!id) return PullOutcome::Skipped;

  auto deleted = change.find("deleted");
  // Only a JSON true deletes: "deleted": 1 or "true" takes the upsert path.
  if (deleted != change.end() && deleted->is_boolean() && deleted->get<bool>()) {
    if (auto r = remove_entity(conn, *kind, *id, kReasonDeletedOnServer); !r) return fail(r.error());
  } else {
    auto data = change.find("data");
    // A missing data member reads as null, so every member takes its default.
    const Members m(data == change.end() ? null_json() : *data, server_hlc, outbox_empty);
    // The switch covers all four kinds that kind_of can return, so r is always assigned.
    CoreResult<void> r;
    switch (*kind) {
      case EntityKind::Page:
        r = apply_page(conn, *id, m, generation);
        break;
      case EntityKind::Database:
        r = apply_database(conn, *id, m, generation);
        break;
      case EntityKind::Record:
        r = apply_record(conn, *id, m, generation);
        break;
      case EntityKind::Comment:
        r = apply_comment(conn, *id, m, generation);
        break;
    }
    if (!r) return fail(r.error());
  }
  // Removals and upserts alike are logged.
  if (auto r = touch_log(conn, *kind, *id); !r) return fail(r.error());
  return PullOutcome::Applied;
}

}  // namespace store

// All three meta values are read in one read; the first failure fails the whole call.
CoreResult<PullPosition> Store::pull_position() {
  return store::read(*this, [](store::Connection& conn) -> CoreResult<PullPosition> {
    PullPosition out;
    auto cursor = store::get_meta(conn, "cursor");
    if (!cursor) return fail(cursor.error());
    auto epoch = store::get_meta(conn, "access_epoch");
    if (!epoch) return fail(epoch.error());
    auto generation = store::get_meta(conn, "generation");
    if (!generation) return fail(generation.error());
    out.cursor = std::move(*cursor);
    out.access_epoch = std::move(*epoch);
    out.generation = std::move(*generation);
    return out;
  });
}

// Returns how many changes were Applied; skipped ones do not count. A changes value that is not an
// array applies nothing but still moves the cursor.
CoreResult<std::int64_t> Store::apply_pull_page(const Json& changes, std::int64_t generation,
                                                std::string_view server_hlc, std::string_view next_cursor) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<std::int64_t> {
    std::int64_t applied = 0;
    if (changes.is_array()) {
      // Applying a page only ever removes queued operations: when none is
      // queued now, no field of the page can have a pending change.
      auto queued = conn.query_value("SELECT EXISTS(SELECT 1 FROM outbox)");
      if (!queued) return fail(queued.error());
      // Only an integer 0 counts as empty; a NULL or non-integer answer is treated as a non-empty
      // outbox.
      const bool outbox_empty = queued->has_value() && std::holds_alternative<std::int64_t>(**queued) &&
                                std::get<std::int64_t>(**queued) == 0;
      for (const auto& change : changes) {
        auto r = store::apply_pulled_change(conn, change, generation, server_hlc, outbox_empty);
        if (!r) return fail(r.error());
        if (*r == PullOutcome::Applied) ++applied;
      }
    }
    // Reached only when every change succeeded, because each error returns before this point.
    if (auto r = store::set_meta(conn, "cursor", next_cursor); !r) return fail(r.error());
    return applied;
  });
}

// Both values are stored in the same write.
CoreResult<void> Store::save_access_epoch(std::int64_t access_epoch, std::int64_t generation) {
  return store::write(*this, [&](store::Connection& conn) -> CoreResult<void> {
    if (auto r = store::set_meta(conn, "access_epoch", std::to_string(access_epoch)); !r) return r;
    return store::set_meta(conn, "generation", std::to_string(generation));
  });
}

}  // namespace brantle
