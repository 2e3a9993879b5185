#pragma once
// The search index: a trigram index over page titles and document texts that
// narrows a page search down to the pages that can match. It only picks
// candidates; the search's LIKE still decides every hit.
//
// page_search (FTS5, contentless, trigram, no positions: detail=none) holds
// one entry per page, keyed by the page's rowid, indexing its title and its
// document text ('' without a document). page_search_stale lists the pages whose entry may differ from
// their rows, with the values their entry was made from (title NULL: no
// entry). Triggers add a page there before its title or text changes, so a
// page without a stale row always has an entry that matches its rows.
// Searches take stale pages as candidates whatever the index says; a refresh
// re-indexes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// Creates the index when the database has none (every page then starts
// stale). Inside the opening transaction.
CoreResult<void> ensure_search_index(Connection& conn);

// Re-indexes up to `limit` stale pages; the number left stale. Inside a
// write transaction.
CoreResult<std::int64_t> refresh_search_index(Connection& conn, std::int64_t limit);

// The number of stale pages.
CoreResult<std::int64_t> stale_search_pages(Connection& conn);

// The index query (every trigram of `needle`, up to 32 of them, joined by
// AND) that finds every text containing `needle` in any case, and some that
// hold its trigrams elsewhere; none when the index cannot narrow the search
// (fewer than three characters, a NUL, or text that is not UTF-8).
std::optional<std::string> search_phrase(std::string_view needle);

}  // namespace brantle::store
