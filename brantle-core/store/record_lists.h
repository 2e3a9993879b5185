#pragma once
// What the records list and the my-work list read of a database in one go:
// each record with the parts of its page that they show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/store/rows.h"

namespace brantle {

// A record with its page's permission and times (zero when the page row is
// missing, as `has_page` tells).
struct RecordListRow {
  RecordRow record;
  bool has_page = false;
  std::int64_t permission = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The page's title when the page is found by another id text than the one
  // stored in the record (a non-canonical page id); none: `record.title`.
  std::optional<std::string> page_title;
};

// A database's records, oldest first, trashed ones included, and the
// database's revision, read as one snapshot.
struct RecordListing {
  std::vector<RecordListRow> records;
  std::int64_t revision = 0;
};

// One task database of the my-work list: its task_projects row, the
// database (none when it has no row), and its records when the database
// exists and its projects are a non-empty array (none read otherwise).
struct TaskDatabase {
  TaskProjectsRow projects;
  std::optional<DatabaseRow> database;
  std::vector<RecordListRow> records;
};

}  // namespace brantle
