#pragma once
// Connecting a standalone workspace to a workspace server: the meta keys of
// the new identity and, once, the creation of every local item in the outbox,
// parents first, so the first push builds the whole workspace on the server.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/sqlite.h"

namespace brantle::store {

// page_depth stops counting here: a deeper chain or a parent loop reads as 65.
inline constexpr std::uint32_t kPageDepthLimit = 65;

// The workspace id of a server address and account: version-5 UUID (URL
// namespace) of "<address>#<account id>". The address is used unchanged.
Uuid connected_workspace_id(std::string_view server_url, const Uuid& user_id);

// 1 for a top-level page, 2 for its children, ...; 65 at most.
CoreResult<std::uint32_t> page_depth(Connection& conn, const Uuid& page_id);

// Queues the creation of every local item the server does not have, in the
// order pages (parents first), databases, records, page documents, comments.
// Returns the number of operations queued.
CoreResult<std::int64_t> queue_all_local(Connection& conn, const std::optional<Uuid>& root);

}  // namespace brantle::store
