#pragma once
// The read side of pages, databases, records and comments. Every page read is
// the one page query followed by a tail of its own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/store/rows.h"
#include "brantle-core/store/sqlite.h"

namespace brantle {

class Store;

namespace store {

// The shared page query; it ends with a blank so that a tail follows directly.
inline constexpr std::string_view kPageQuery =
    "SELECT p.id,p.parent_id,p.title,p.icon,p.trashed,p.permission,p.database_id,p.record_id,p.teamspace_id,"
    "EXISTS(SELECT 1 FROM page_docs d WHERE d.page_id=p.id),p.on_server,p.epoch,p.created_at,p.updated_at "
    "FROM pages p ";

// Tails in use with the page query.
inline constexpr std::string_view kPageByIdTail = "WHERE p.id=?1";
inline constexpr std::string_view kSearchPagesTail =
    "LEFT JOIN page_docs s ON s.page_id=p.id WHERE NOT p.trashed AND (p.title LIKE ?1 OR s.text LIKE ?1) "
    "ORDER BY p.updated_at DESC LIMIT 100";
inline constexpr std::string_view kTrashedPagesTail = "WHERE p.trashed ORDER BY p.updated_at DESC";
// The page list of the pages API (list_pages_tail).
inline constexpr std::string_view kListPagesTail = "WHERE NOT p.trashed ORDER BY p.created_at";
// The children of a page (list_pages_where with the parent's id text).
inline constexpr std::string_view kChildPagesTail =
    "WHERE p.parent_id=?1 AND NOT p.trashed AND p.record_id IS NULL ORDER BY p.created_at";

// NULL or a text that is not a UUID gives none; never an error.
std::optional<Uuid> parse_optional_id(const std::optional<std::string>& text);

// The page query plus `tail`, with `param` bound as ?1. The caller holds the
// connection lock.
CoreResult<std::vector<PageRow>> list_pages_where(Connection& conn, std::string_view tail, std::string_view param);
// The page query plus `tail`, without parameters.
CoreResult<std::vector<PageRow>> list_pages_tail(Connection& conn, std::string_view tail);

// The page query plus `tail`, each row handed to `visit` as it is read.
CoreResult<void> visit_pages_tail(Connection& conn, std::string_view tail,
                                  const std::function<void(const PageColumns&)>& visit);

// The database with this id, none when there is none (for callers that hold
// the connection, e.g. inside their own write transaction).
CoreResult<std::optional<DatabaseRow>> get_database(Connection& conn, const Uuid& id);

// The record query plus `tail` with `id_text` as ?1, each record with its
// properties.
CoreResult<std::vector<RecordRow>> read_record_props(Connection& conn, std::string_view tail,
                                                     std::string_view id_text);

}  // namespace store

// The databases of the given id texts in their order; a database removed
// meanwhile is skipped; an id that is not a UUID fails the listing. Takes the
// store's lock once per id.
CoreResult<std::vector<DatabaseRow>> collect_databases(const std::vector<std::string>& ids, Store& store);

}  // namespace brantle
