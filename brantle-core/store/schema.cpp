/*
 * Holds the SQL that builds workspace.db and the list of columns that older databases must gain.
 * Every statement in the script is CREATE ... IF NOT EXISTS, so running it whole at each open adds
 * missing tables, indexes and the trigger, and never alters a table that already exists. A column
 * added to an existing table's definition therefore reaches older files only through
 * kColumnMigrations. Ids are stored as TEXT, and flags and times as INTEGER.
 */
#include "brantle-core/store/schema.h"

namespace brantle::store {

// pages, databases, records and comments each carry on_server and seen, which the unseen sweep
// reads: a row with on_server=1 and seen below the sweep's generation is removed. fields keeps one
// row per (entity_id, field), the stored form of FieldState, with its base pair nullable. outbox
// and history use AUTOINCREMENT keys, so their order follows insertion and a key is never reused
// after a delete. The page_docs trigger drops a page's page_doc_log rows when its document row is
// deleted, so removing a document also removes its unfolded editor updates.
const char* const kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  icon TEXT NOT NULL DEFAULT '📄',
  trashed INTEGER NOT NULL DEFAULT 0,
  permission INTEGER NOT NULL DEFAULT 4,
  epoch TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  database_id TEXT,
  record_id TEXT,
  teamspace_id TEXT,
  doc_stale INTEGER NOT NULL DEFAULT 0,
  on_server INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pages_parent ON pages(parent_id);
CREATE TABLE IF NOT EXISTS page_docs (
  page_id TEXT PRIMARY KEY,
  state BLOB NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  epoch TEXT
);
-- Editor updates saved since the page's state was last written, in order:
-- the document is the state with these applied. Compaction folds them in.
CREATE TABLE IF NOT EXISTS page_doc_log (
  id INTEGER PRIMARY KEY,
  page_id TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS page_doc_log_page ON page_doc_log(page_id, id);
CREATE TRIGGER IF NOT EXISTS page_doc_log_gone AFTER DELETE ON page_docs BEGIN
  DELETE FROM page_doc_log WHERE page_id=old.page_id;
END;
CREATE TABLE IF NOT EXISTS databases (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  schema TEXT NOT NULL DEFAULT '[]',
  views TEXT NOT NULL DEFAULT '[]',
  permission INTEGER NOT NULL DEFAULT 4,
  on_server INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL,
  page_id TEXT NOT NULL,
  unique_id INTEGER,
  on_server INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS records_database ON records(database_id);
CREATE TABLE IF NOT EXISTS comments (
  id TEXT PRIMARY KEY,
  page_id TEXT NOT NULL,
  parent_id TEXT,
  author_id TEXT,
  author_name TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  resolved INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  on_server INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS comments_page ON comments(page_id);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  page_id TEXT,
  name TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  local_path TEXT,
  last_used INTEGER NOT NULL DEFAULT 0,
  mime TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS files_page ON files(page_id);
CREATE TABLE IF NOT EXISTS fields (
  entity_id TEXT NOT NULL,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  hlc TEXT NOT NULL,
  base_value TEXT,
  base_hlc TEXT,
  PRIMARY KEY (entity_id, field)
);
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_id TEXT NOT NULL,
  field TEXT NOT NULL,
  value TEXT NOT NULL,
  hlc TEXT NOT NULL,
  source TEXT NOT NULL,
  outcome TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS history_entity ON history(entity_id, id);
CREATE TABLE IF NOT EXISTS outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  op TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  field TEXT,
  payload TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_entity ON outbox(entity_id, field);
CREATE TABLE IF NOT EXISTS issues (
  id TEXT PRIMARY KEY,
  change_id TEXT NOT NULL,
  op TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  local_copy TEXT,
  at INTEGER NOT NULL,
  dismissed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS offline (
  target_id TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS recent (
  page_id TEXT PRIMARY KEY,
  opened_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS peers (
  device_id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  public_key BLOB NOT NULL,
  paired_at INTEGER NOT NULL,
  last_sync_at INTEGER,
  sent_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS task_projects (
  database_id TEXT PRIMARY KEY,
  projects TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  UNIQUE (kind, entity_id)
);
)SQL";

// Both entries add to files. SQLite's ALTER TABLE ADD COLUMN accepts NOT NULL only with a non-null
// default, so each declaration carries DEFAULT '' and rows that already exist read ''. The array's
// size must match the extern declaration in schema.h.
const ColumnMigration kColumnMigrations[2] = {
    {"files", "mime", "TEXT NOT NULL DEFAULT ''"},
    {"files", "created_at", "TEXT NOT NULL DEFAULT ''"},
};

}  // namespace brantle::store
