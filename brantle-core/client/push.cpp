#include "brantle-core/client/push.h"

#include "brantle-core/store/store.h"

namespace brantle {

boost::asio::awaitable<CoreResult<void>> push_outbox(std::shared_ptr<Store> store, ServerClient client) {
  for (;;) {
    auto batch = store->take_push_batch(static_cast<std::int64_t>(kPushBatchSize));
    if (!batch) co_return fail(batch.error());
    if (batch->empty()) co_return CoreResult<void>{};

    Json changes = Json::array();
    for (const Json& payload : *batch) changes.push_back(payload);
    Json body = Json::object();
    body["changes"] = std::move(changes);
    // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
    auto request = server_call(client, "POST", "/api/sync/v1/push", std::move(body));
    auto reply = co_await std::move(request);
    if (!reply) co_return fail(reply.error());
    // Not an answer of the server's (a portal's page, say): nothing of it is
    // used, and the batch stays queued like changes the server did not answer.
    if (!reply->is_object()) co_return fail(invalid_reply());

    // The clock learns the server's time before any answer is written, also
    // when writing them then fails.
    std::string server_hlc;
    if (reply->is_object()) {
      auto it = reply->find("server_hlc");
      if (it != reply->end() && it->is_string()) server_hlc = it->get<std::string>();
    }
    store->clock().observe(server_hlc);

    Json results = Json::array();
    if (reply->is_object()) {
      auto it = reply->find("results");
      if (it != reply->end() && it->is_array()) results = std::move(*it);
    }
    auto answered = store->apply_push_answers(*batch, results, server_hlc);
    if (!answered) co_return fail(answered.error());

    if (batch->size() < kPushBatchSize) co_return CoreResult<void>{};
    // A full batch that got no answer at all would come back unchanged: leave
    // it to the next push instead of sending it again now.
    if (*answered == 0) co_return CoreResult<void>{};
  }
}

}  // namespace brantle
