#include "apps/desktop/local/documents/room_compaction.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<void> compact_room_logs(std::shared_ptr<AppState> shared) {
  // Only a weak hold on the state: the wait sits in the rooms' notifier,
  // which the rooms release (with this frame) when the state goes.
  std::weak_ptr<AppState> weak = shared;
  std::shared_ptr<Notifier> signal = shared->rooms.logged();
  shared.reset();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await signal->wait();
    for (;;) {
      std::optional<steady_clock::time_point> next;
      {
        auto state = weak.lock();
        if (!state) co_return;
        std::vector<std::shared_ptr<RoomDoc>> due = state->rooms.take_retired();
        const auto now = steady_clock::now();
        for (auto& doc : state->rooms.docs()) {
          auto due_at = doc->compaction_due(kRoomIdleCompaction);
          if (!due_at) continue;
          const auto idle_at = *due_at;
          if (idle_at <= now) {
            due.push_back(std::move(doc));
          } else {
            next = next ? std::min(*next, idle_at) : idle_at;
          }
        }
        if (!due.empty()) {
          // A failed compaction leaves the log (the readers merge it) until
          // the room's next save: it never makes this loop spin.
          auto work = [due = std::move(due), store = state->store] {
            for (const auto& doc : due) doc->compact(*store);
          };
          auto compacting = run_blocking(state->runtime, std::move(work));
          co_await std::move(compacting);
          continue;
        }
      }
      if (!next) break;
      // A room that ends, or passes a bound, meanwhile is not kept waiting
      // for an idle one.
      timer.expires_at(*next);
      boost::system::error_code ec;
      co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) || signal->wait());
    }
  }
}

}  // namespace brantle::local
