#include <gtest/gtest.h>

#include <set>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using testing::TempDir;

// Opens a store and records a test failure without aborting; it returns nullptr on failure so that
// callers can ASSERT on the result.
std::shared_ptr<Store> open_ok(const std::filesystem::path& p) {
  auto s = open_store(p);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

// Raw access beside the store, as another process would see the file.
Connection raw(const std::filesystem::path& p) {
  // The open is assumed to succeed, so the path must be one SQLite can open read-write or create.
  return std::move(*Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
}

// Lists schema objects of one type, leaving out SQLite's internal sqlite_ names.
std::set<std::string> names(Connection& c, const char* type) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st->bind(1, std::string(type)));
  while (*st->step()) out.insert(st->column_text(0));
  return out;
}

// Reads every meta row into a map by key.
std::map<std::string, std::string> meta(Connection& c) {
  std::map<std::string, std::string> out;
  auto st = c.prepare("SELECT key, value FROM meta");
  while (*st->step()) out[st->column_text(0)] = st->column_text(1);
  return out;
}

// A first open creates exactly these tables, with page_search and its companion tables, exactly
// these indexes and triggers, four meta rows, and WAL journaling.
TEST(StoreOpen, CreatesSchemaAndIdentity) {
  TempDir dir;
  auto store = open_ok(dir / "workspace.db");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), dir.path());
  Connection c = raw(dir / "workspace.db");
  EXPECT_EQ(names(c, "table"),
            (std::set<std::string>{"meta", "pages", "page_docs", "page_doc_log", "databases", "records", "comments", "files", "fields",
                                   "history", "outbox", "issues", "offline", "recent", "peers", "task_projects",
                                   "log", "page_search", "page_search_data", "page_search_idx", "page_search_docsize",
                                   "page_search_config", "page_search_stale"}));
  EXPECT_EQ(names(c, "index"), (std::set<std::string>{"pages_parent", "records_database", "comments_page",
                                                      "files_page", "history_entity", "outbox_entity",
                                                      "page_doc_log_page", "pages_updated", "records_page",
                                                      "records_revision"}));
  // The search index's own upkeep, and the update logs going with their documents.
  EXPECT_EQ(names(c, "trigger"), (std::set<std::string>{"page_search_page_new", "page_search_page_title",
                                                        "page_search_page_gone", "page_search_doc_new",
                                                        "page_search_doc_text", "page_search_doc_gone",
                                                        "page_doc_log_gone", "records_page_time_new",
                                                        "records_page_time_set", "records_page_time_gone",
                                                        "records_page_time_record", "records_page_time_moved"}));
  auto m = meta(c);
  // Exactly four keys: mode, name, device_id and workspace_id. There is no clock or user row until
  // something writes one.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["mode"], "standalone");
  EXPECT_EQ(m["name"], "My workspace");
  EXPECT_EQ(m["device_id"], store->device_id().to_string());
  EXPECT_TRUE(Uuid::parse(m["workspace_id"]));
  // The journal mode belongs to the file, so the raw connection sees WAL as well.
  EXPECT_EQ(*c.query_value("PRAGMA journal_mode"), store::SqlValue(std::string("wal")));

  // workspace_info reads the same rows, and there is no server address or user name yet.
  auto info = store->workspace_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "My workspace");
  EXPECT_FALSE(info->server_mode);
  EXPECT_FALSE(info->server_url);
  EXPECT_FALSE(info->user_name);
  EXPECT_EQ(info->workspace_id.to_string(), m["workspace_id"]);
  EXPECT_EQ(info->device_id, store->device_id());
}

// Each store connection has foreign keys on and a 5000 ms busy timeout.
TEST(StoreOpen, ConnectionSettings) {
  TempDir dir;
  auto store = open_ok(dir / "workspace.db");
  store::read(*store, [](Connection& c) {
    EXPECT_EQ(*c.query_value("PRAGMA foreign_keys"), store::SqlValue(std::int64_t{1}));
    EXPECT_EQ(*c.query_value("PRAGMA busy_timeout"), store::SqlValue(std::int64_t{5000}));
    return 0;
  });
}

// A second open reuses the stored device and workspace IDs and adds no meta rows.
TEST(StoreOpen, ReopenKeepsIdentityAndAddsNoMeta) {
  TempDir dir;
  Uuid device, workspace;
  {
    auto s = open_ok(dir / "workspace.db");
    device = s->device_id();
    workspace = s->workspace_info()->workspace_id;
  }
  auto s = open_ok(dir / "workspace.db");
  EXPECT_EQ(s->device_id(), device);
  EXPECT_EQ(s->workspace_info()->workspace_id, workspace);
  Connection c = raw(dir / "workspace.db");
  EXPECT_EQ(meta(c).size(), 4u);
}

// A files table in an older layout, without mime and created_at, gains those columns on open. Its
// existing row keeps its name, and the new columns read back as empty text.
TEST(StoreOpen, MigratesLegacyFilesTable) {
  TempDir dir;
  {
    Connection c = raw(dir / "workspace.db");
    ASSERT_TRUE(c.exec_batch(
        "CREATE TABLE files (id TEXT PRIMARY KEY, page_id TEXT, name TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL "
        "DEFAULT 0, local_path TEXT, last_used INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO files(id, name) VALUES('f1', 'a.txt');"));
  }
  auto s = open_ok(dir / "workspace.db");
  ASSERT_TRUE(s);
  Connection c = raw(dir / "workspace.db");
  auto st = c.prepare("SELECT mime, created_at, name FROM files WHERE id='f1'");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "");
  EXPECT_EQ(st->column_text(1), "");
  EXPECT_EQ(st->column_text(2), "a.txt");
}

TEST(StoreOpen, UpToDateDatabaseIsNotAltered) {
  TempDir dir;
  { open_ok(dir / "workspace.db"); }
  std::int64_t before;
  {
    Connection c = raw(dir / "workspace.db");
    before = std::get<std::int64_t>(**c.query_value("PRAGMA schema_version"));
  }
  { open_ok(dir / "workspace.db"); }
  Connection c = raw(dir / "workspace.db");
  EXPECT_EQ(std::get<std::int64_t>(**c.query_value("PRAGMA schema_version")), before);
}

// device_id is parsed during open, so a malformed value makes open_store itself fail with the
// parse message.
TEST(StoreOpen, CorruptDeviceIdFailsTheOpen) {
  TempDir dir;
  { open_ok(dir / "workspace.db"); }
  {
    Connection c = raw(dir / "workspace.db");
    ASSERT_TRUE(c.execute("UPDATE meta SET value='abc' WHERE key='device_id'"));
  }
  auto s = open_store(dir / "workspace.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid ID abc");
}

// workspace_id is parsed only when workspace_info is called, so the open succeeds and just that
// call fails, with InvalidInput.
TEST(StoreOpen, BadWorkspaceIdFailsOnlyWorkspaceInfo) {
  TempDir dir;
  { open_ok(dir / "workspace.db"); }
  {
    Connection c = raw(dir / "workspace.db");
    ASSERT_TRUE(c.execute("UPDATE meta SET value='nope' WHERE key='workspace_id'"));
  }
  auto s = open_ok(dir / "workspace.db");
  ASSERT_TRUE(s);
  auto info = s->workspace_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, CoreErrorKind::InvalidInput);
  EXPECT_EQ(info.error().text(), "invalid ID nope");
}

// A directory at the database path makes the open fail with LocalStorage.
TEST(StoreOpen, FolderInsteadOfFileFails) {
  TempDir dir;
  std::filesystem::create_directory(dir / "workspace.db");
  auto s = open_store(dir / "workspace.db");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, CoreErrorKind::LocalStorage);
}

// is_server_mode is true only for the exact text server. No row, other casing or a trailing space
// all read as standalone.
TEST(StoreMeta, ModeAndUserId) {
  TempDir dir;
  auto s = open_ok(dir / "workspace.db");
  struct Case {
    const char* mode;  // nullptr: no row
    bool server;
  } cases[] = {{nullptr, false}, {"server", true}, {"Server", false}, {"server ", false}, {"standalone", false}};
  for (const auto& c : cases) {
    auto r = store::write(*s, [&](Connection& conn) -> CoreResult<bool> {
      if (c.mode) {
        if (auto w = store::set_meta(conn, "mode", c.mode); !w) return fail(w.error());
      } else if (auto d = conn.execute("DELETE FROM meta WHERE key='mode'"); !d) {
        return fail(d.error());
      }
      return store::is_server_mode(conn);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.server) << (c.mode ? c.mode : "(none)");
  }
  // user_id is empty when the row is absent, and also when its value does not parse as a UUID;
  // neither case is an error.
  EXPECT_EQ(*s->user_id(), std::nullopt);
  ASSERT_TRUE(store::write(*s, [](Connection& c) { return store::set_meta(c, "user_id", "not-a-uuid"); }));
  EXPECT_EQ(*s->user_id(), std::nullopt);
  ASSERT_TRUE(store::write(*s, [](Connection& c) { return store::set_meta(c, "user_id", "6BA7B811-9DAD-11D1-80B4-00C04FD430C8"); }));
  // An upper-case UUID is accepted and printed back in lower case.
  EXPECT_EQ(s->user_id()->value().to_string(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

// The write ticks the clock and inserts a page row, and then a trigger added from outside aborts
// the log insert, so the whole transaction must roll back.
TEST(StoreWrite, FailureInTheMiddleLeavesNothingAndNextWriteWorks) {
  TempDir dir;
  auto s = open_ok(dir / "workspace.db");
  {
    Connection c = raw(dir / "workspace.db");
    ASSERT_TRUE(c.exec_batch(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON log WHEN NEW.kind='bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;"));
  }
  auto r = store::write(*s, [&](Connection& c) -> CoreResult<int> {
    // tick writes the clock row inside the transaction, so the later check that no hlc row exists
    // shows the tick was rolled back too.
    auto stamp = s->clock().tick(c);
    if (!stamp) return fail(stamp.error());
    if (auto a = c.execute("INSERT INTO pages(id, created_at, updated_at) VALUES('p1', 1, 1)"); !a) return fail(a.error());
    if (auto b = c.execute("INSERT INTO log(kind, entity_id) VALUES('bad', 'p1')"); !b) return fail(b.error());
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::LocalStorage);
  EXPECT_NE(r.error().text().find("refused by trigger"), std::string::npos);
  store::read(*s, [](Connection& c) {
    // Back in autocommit mode, so the failed write left no transaction open.
    EXPECT_TRUE(c.autocommit());
    EXPECT_EQ(**c.query_value("SELECT count(*) FROM pages"), store::SqlValue(std::int64_t{0}));
    EXPECT_EQ(*c.query_value("SELECT value FROM meta WHERE key='hlc'"), std::nullopt);
    return 0;
  });
  auto ok = store::write(*s, [&](Connection& c) -> CoreResult<std::int64_t> {
    return c.execute("INSERT INTO pages(id, created_at, updated_at) VALUES('p2', 1, 1)");
  });
  ASSERT_TRUE(ok);
  store::read(*s, [](Connection& c) {
    // The second page row got its icon from the column default in the schema.
    EXPECT_EQ(**c.query_value("SELECT icon FROM pages WHERE id='p2'"), store::SqlValue(std::string("\xF0\x9F\x93\x84")));
    return 0;
  });
}

// execute_with_params with fewer values than placeholders fails as LocalStorage. execute_with_text
// binds one text value and returns the number of rows changed.
TEST(StoreWrite, ParameterCountMismatchIsLocalStorageError) {
  TempDir dir;
  auto s = open_ok(dir / "workspace.db");
  auto r = store::write(*s, [](Connection& c) { return store::execute_with_params(c, "UPDATE meta SET value=?1 WHERE key=?2", {std::string("x")}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::LocalStorage);
  auto r2 = store::write(*s, [](Connection& c) { return store::execute_with_text(c, "UPDATE meta SET value='y' WHERE key=?1", "name"); });
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 1);
  EXPECT_EQ(s->workspace_info()->name, "y");
}

}  // namespace
}  // namespace brantle
