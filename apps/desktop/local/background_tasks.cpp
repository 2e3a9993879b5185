#include "apps/desktop/local/background_tasks.h"

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/timer.h"
#include "apps/desktop/local/updates.h"

namespace brantle::local {

boost::asio::awaitable<void> sync_loop(std::shared_ptr<AppState>) { co_return; }
boost::asio::awaitable<void> watch_updates(std::shared_ptr<AppState> state) {
  // The system clocks of its own (not the recording clock, which tests
  // replace); tests run watch_updates_on on a virtual one.
  AsioTimeSource time;
  co_await watch_updates_on(state, time);
}
boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState>) { co_return; }

}  // namespace brantle::local
