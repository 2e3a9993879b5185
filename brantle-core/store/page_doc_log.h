#pragma once
// Internal to the store: the page documents' update logs, for the
// transactions that read or replace a stored document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/store/sqlite.h"
#include "ycrdt/doc.h"

namespace brantle::store {

// The page's logged updates, oldest first; the id of the last one through
// `last_id` when asked (unchanged when the log is empty).
CoreResult<std::vector<std::vector<std::uint8_t>>> doc_log_updates(Connection& conn, const std::string& page_id,
                                                                   std::int64_t* last_id = nullptr);
// The document of a stored state with logged updates applied in order.
CoreResult<ycrdt::Doc> load_doc_with_log(std::span<const std::uint8_t> state,
                                         const std::vector<std::vector<std::uint8_t>>& log);
// `state` with the page's logged updates merged in; `state` itself when
// the log is empty.
CoreResult<std::vector<std::uint8_t>> with_doc_log(Connection& conn, const std::string& page_id,
                                                   std::vector<std::uint8_t> state);
// Writes `state` and its plain `text` as the page's stored document and
// removes its logged updates (those up to `last_log_id` when given, which
// the state holds); the number of page_docs rows written (0: no document).
CoreResult<std::int64_t> write_whole_doc(Connection& conn, const std::string& page_id, std::vector<std::uint8_t> state,
                                         std::string text, std::optional<std::int64_t> last_log_id = std::nullopt);
// Writes the page's state with its log applied, and the state's plain text,
// then empties the log; nothing when the log is empty or the page has no
// document.
CoreResult<void> fold_doc_log(Connection& conn, const std::string& page_id);

}  // namespace brantle::store
