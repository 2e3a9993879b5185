#include "apps/desktop/local/background_tasks.h"
#include "apps/desktop/local/desktop/sync_loop.h"

namespace brantle::local {

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState> state) {
  auto running = run_sync_loop(std::move(state));
  co_await std::move(running);
}
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState>) { co_return; }

}  // namespace brantle::local
