#include "apps/desktop/local/desktop/sync_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/desktop/notices.h"
#include "apps/desktop/local/http/timer.h"

namespace brantle::local {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// True on a `changed` wake-up, false when the deadline came first. The
// wait that loses is cancelled, so a signal is never used up by it.
asio::awaitable<bool> changed_or_deadline(Notifier& changed, TimeSource& time, SteadyTime deadline) {
  auto woken = changed.wait();
  auto timed = time.wait_until(deadline);
  auto both = std::move(woken) || std::move(timed);
  auto first = co_await std::move(both);
  co_return first.index() == 0;
}

}  // namespace

TimeSource& sync_time(AppState& state) {
  static AsioTimeSource system_clocks;
  return state.audio.sync_time ? *state.audio.sync_time : system_clocks;
}

asio::awaitable<void> run_sync_loop(std::shared_ptr<AppState> shared) {
  // Only a weak hold while waiting: the waits sit in AppState's notifier and
  // in the clock, and a strong one there would keep the state alive forever.
  std::weak_ptr<AppState> weak = shared;
  Notifier& changed = shared->changed;
  TimeSource& time = sync_time(*shared);
  shared.reset();

  SteadyTime deadline = time.now() + kSyncPeriod;
  for (;;) {
    auto first = changed_or_deadline(changed, time, deadline);
    if (co_await std::move(first)) {
      // The quiet period: every further change starts its 3 s again.
      for (;;) {
        auto next = changed_or_deadline(changed, time, time.now() + kSyncQuietPeriod);
        if (!co_await std::move(next)) break;
      }
    }
    // Set before the cycle, so the next periodic run is 60 s after this
    // one's start.
    deadline = time.now() + kSyncPeriod;

    auto state = weak.lock();
    if (!state) co_return;  // the server is gone
    state->store->mark_unmetered();
    auto may = may_sync_now(*state->store, false);
    if (!may || !*may) continue;
    try {
      auto cycle = notify_sync_problems(state, false);
      co_await std::move(cycle);
    } catch (...) {
      // The cycle records its own failures; nothing else may stop the loop.
    }
  }
}

}  // namespace brantle::local
