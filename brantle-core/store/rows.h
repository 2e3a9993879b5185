#pragma once
// The rows the store hands to the local API and the sync cycle, and the kinds
// of synced items. Plain values owned by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

// The kind of a synced item; the numbers are stored and sent, never renumber.
enum class EntityKind : std::uint8_t { Page = 0, Database = 1, Record = 2, Comment = 3 };

// "page", "database", "record" or "comment": the log's kind and the first half
// of every outbox operation name.
const char* entity_kind_name(EntityKind kind);
// "pages", "databases", "records" or "comments".
const char* entity_kind_table(EntityKind kind);

// One page, in the order of the page query's columns.
struct PageRow {
  Uuid id;
  std::optional<Uuid> parent_id;
  std::string title;
  std::string icon;
  bool trashed = false;
  std::int64_t permission = 4;
  std::optional<Uuid> database_id;
  std::optional<Uuid> record_id;
  std::optional<Uuid> teamspace_id;
  bool has_doc = false;
  bool on_server = false;
  std::optional<std::string> epoch;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One page of a list as its columns stand, for writers that turn rows into
// text without building a PageRow. Views stay valid only during the call that
// hands them out; ids are in the form Uuid::to_string writes, and an
// optional id that is not a UUID is none, as in PageRow.
struct PageColumns {
  std::string_view id;
  std::optional<std::string_view> parent_id;
  std::string_view title;
  std::string_view icon;
  bool trashed = false;
  std::int64_t permission = 4;
  std::optional<std::string_view> database_id;
  std::optional<std::string_view> record_id;
  std::optional<std::string_view> teamspace_id;
  bool has_doc = false;
  bool on_server = false;
  std::optional<std::string_view> epoch;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct DatabaseRow {
  Uuid id;
  Uuid page_id;
  std::string title;
  std::string description;
  Json schema;
  Json views;
  std::int64_t permission = 4;
};

struct RecordRow {
  Uuid id;
  Uuid database_id;
  Uuid page_id;
  // The record page's title and trash flag; "" and false without a page row.
  std::string title;
  bool trashed = false;
  // Property id (the field name after "p:") -> value; keys in byte order.
  Json properties = Json::object();
};

struct CommentRow {
  Uuid id;
  Uuid page_id;
  std::optional<Uuid> parent_id;  // the comment answered
  std::string author_name;
  std::string body;
  bool resolved = false;
  std::int64_t created_at = 0;
};

// The stored state of one field of one item. The base is the last value the
// server acknowledged; base_value and base_hlc are set together or not at all.
struct FieldState {
  Json value;
  std::string hlc;
  std::optional<Json> base_value;
  std::optional<std::string> base_hlc;
};

// One line of the outbox listing.
struct OutboxRow {
  Uuid id;
  std::string op;
  Uuid entity_id;
  std::int64_t created_at = 0;
  // The page the item belongs to (itself for a page), none without a page row.
  std::optional<Uuid> page_id;
  std::optional<std::string> title;
};

// One open sync issue.
struct IssueRow {
  Uuid id;
  Uuid change_id;
  std::string op;
  Uuid entity_id;
  std::string reason;
  std::optional<std::string> local_copy;
  std::int64_t at = 0;
};

// One task database of the my-work list and its projects (parsed JSON).
struct TaskProjectsRow {
  Uuid database_id;
  Json projects;
};

}  // namespace brantle
