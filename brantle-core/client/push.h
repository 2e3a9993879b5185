#pragma once
// The push of the outbox: batches of at most 100 queued changes, each taken
// in one store transaction, sent, and answered in a second one. The store's
// lock is never held across the request.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "brantle-core/client/server_client.h"
#include "brantle-core/common/core_error.h"

namespace brantle {

class Store;

inline constexpr std::size_t kPushBatchSize = 100;

// Sends the outbox until a batch holds fewer than 100 changes. Changes the
// server did not answer stay queued (sent) for the next push; a full batch
// of which nothing was answered ends the push rather than being sent again
// at once. The first failure is returned; the batch it hit stays queued.
boost::asio::awaitable<CoreResult<void>> push_outbox(std::shared_ptr<Store> store, ServerClient client);

}  // namespace brantle
