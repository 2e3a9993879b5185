#pragma once
// Bringing one page's document up to date from the server: what the stored
// state lacks, or the whole document when the server's was replaced by an
// earlier version (a new epoch). Both requests are made before the store's
// lock is taken.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brantle-core/client/server_client.h"
#include "brantle-core/common/core_error.h"
#include "brantle-core/common/uuid.h"

namespace brantle {

class Store;

// True when the document was fetched and stored, false when the server has
// none for the page (nothing written). `local_epoch` is the stored
// document's epoch as the caller knows it (none: not compared);
// `state_vector` that of the stored document (empty: ask for everything).
boost::asio::awaitable<CoreResult<bool>> pull_page_document(std::shared_ptr<Store> store, ServerClient client,
                                                            Uuid page_id, std::optional<std::string> local_epoch,
                                                            std::vector<std::uint8_t> state_vector);

}  // namespace brantle
