/*
 * Brings one page's document up to date from the server and stores it. The first request asks for
 * what the given state vector lacks. When the reply's epoch differs from the caller's local epoch,
 * a second request fetches the whole document. The base64 "update" is then written with the first
 * reply's epoch in a single store call.
 */
#include "brantle-core/client/page_document.h"

#include "brantle-core/common/base64.h"
#include "brantle-core/store/store.h"

namespace brantle {

namespace {

// Gives an empty string for a non-object reply, a missing key or a non-string value.
std::string text_member(const Json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

boost::asio::awaitable<CoreResult<bool>> pull_page_document(std::shared_ptr<Store> store, ServerClient client,
                                                            Uuid page_id, std::optional<std::string> local_epoch,
                                                            std::vector<std::uint8_t> state_vector) {
  const std::string path = "/api/sync/v1/pages/" + page_id.to_string() + "/document";
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto asking = server_call(client, "GET", path + "?state_vector=" + encode_path_segment(base64_encode(state_vector)));
  auto first = co_await std::move(asking);
  if (!first) {
    // A 404 from the server means the page has no document: the result is false and nothing is
    // written.
    if (first.error().kind == CoreErrorKind::ServerAnswered && first.error().status == 404) co_return false;
    co_return fail(first.error());
  }
  const std::string epoch = text_member(*first, "epoch");
  // Without a local epoch there is nothing to compare against, so the diff from the first reply is
  // kept.
  const bool changed = local_epoch && *local_epoch != epoch;

  Json reply = std::move(*first);
  if (changed) {
    auto whole = server_call(client, "GET", path);
    auto second = co_await std::move(whole);
    if (!second) co_return fail(second.error());
    reply = std::move(*second);
  }

  auto update = base64_decode(text_member(reply, "update"));
  // Base64 that fails to decode fails the pull before the store is touched.
  if (!update) co_return fail(CoreError::page_document("the server sent an invalid update"));
  // The epoch stored is the first reply's, also when the second brought the document.
  if (auto r = store->store_page_document(page_id, changed, epoch, *update); !r) co_return fail(r.error());
  co_return true;
}

}  // namespace brantle
