#pragma once
// Internal to the store: the page documents' update logs, for the
// transactions that read or replace a stored document.

#include <cstdint>
#include <string>
#include <vector>

#include "brantle-core/common/core_error.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// The page's logged updates, oldest first.
CoreResult<std::vector<std::vector<std::uint8_t>>> doc_log_updates(Connection& conn, const std::string& page_id);
// `state` with the page's logged updates merged in; `state` itself when
// the log is empty.
CoreResult<std::vector<std::uint8_t>> with_doc_log(Connection& conn, const std::string& page_id,
                                                   std::vector<std::uint8_t> state);
// Writes the page's state with its log applied, and the state's plain text,
// then empties the log; nothing when the log is empty or the page has no
// document.
CoreResult<void> fold_doc_log(Connection& conn, const std::string& page_id);

}  // namespace brantle::store
