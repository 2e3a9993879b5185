#include "apps/desktop/local/background_tasks.h"
#include "apps/desktop/local/desktop/sync_loop.h"

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/timer.h"
#include "apps/desktop/local/updates.h"

namespace brantle::local {

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState> state) {
  auto running = run_sync_loop(std::move(state));
  co_await std::move(running);
}
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState> state) {
  // The system clocks of its own (not the recording clock, which tests
  // replace); tests run watch_updates_on on a virtual one.
  AsioTimeSource time;
  co_await watch_updates_on(state, time);
}

}  // namespace brantle::local
