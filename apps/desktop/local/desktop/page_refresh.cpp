#include "apps/desktop/local/desktop/page_refresh.h"

#include <optional>
#include <string>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/desktop/credentials.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/client/page_document.h"
#include "brantle-core/client/server_client.h"

namespace brantle::local {

namespace {

// The fetch itself, unless a document got stored meanwhile (by a sync cycle).
boost::asio::awaitable<bool> fetch_unless_stored(std::shared_ptr<Store> store, ServerClient client, Uuid page_id) {
  auto stored = store->page_doc_state(page_id);
  if (!stored || *stored) co_return false;
  auto pulling = pull_page_document(store, std::move(client), page_id, std::nullopt, {});
  auto pulled = co_await std::move(pulling);
  co_return pulled && *pulled;
}

}  // namespace

boost::asio::awaitable<void> refresh_page_document(std::shared_ptr<AppState> state, Uuid page_id) {
  Store& store = *state->store;
  store.mark_unmetered();
  auto info = store.workspace_info();
  if (!info || !info->server_mode || !info->server_url) co_return;
  // The credential store may wait on D-Bus: read it off the worker threads.
  auto reading = run_blocking(state->runtime, [state] { return load_credential(*state); });
  auto read = co_await std::move(reading);
  if (!read || !*read) co_return;
  if (store.connection_kind() == ConnectionKind::Offline) co_return;
  auto made = ServerClient::create(*info->server_url);
  if (!made) co_return;
  made->token = std::move(**read);
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto fetch = fetch_unless_stored(state->store, std::move(*made), page_id);
  auto limited = with_timeout(std::move(fetch), state->page_fetch_limit);
  co_await std::move(limited);
}

}  // namespace brantle::local
