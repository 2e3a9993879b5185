// A Notifier wait raced against a timer (`||`): the wait that loses must give
// up its place, or it would swallow the next signal.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>

#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// 0 when the signal came first, 1 when the timer did.
asio::awaitable<std::size_t> signal_or_timer(Notifier& n, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto woken = n.wait();
  auto timed = timer.async_wait(asio::use_awaitable);
  auto both = std::move(woken) || std::move(timed);
  auto first = co_await std::move(both);
  co_return first.index();
}

TEST(NotifierRace, ALostWaitLeavesTheNextSignalForTheNextWaiter) {
  Runtime rt(2);
  Notifier n;
  // The timer wins: the race ends although nobody signalled.
  auto timed_out = asio::co_spawn(rt.executor(), signal_or_timer(n, std::chrono::milliseconds(20)), asio::use_future);
  ASSERT_EQ(timed_out.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(timed_out.get(), 1u);

  // The signal that comes now is kept, not handed to the abandoned wait.
  n.notify();
  auto next = asio::co_spawn(rt.executor(), signal_or_timer(n, std::chrono::seconds(30)), asio::use_future);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(next.get(), 0u);
}

TEST(NotifierRace, ASignalBeatsTheTimer) {
  Runtime rt(2);
  Notifier n;
  auto racing = asio::co_spawn(rt.executor(), signal_or_timer(n, std::chrono::seconds(30)), asio::use_future);
  EXPECT_EQ(racing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  n.notify();
  ASSERT_EQ(racing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(racing.get(), 0u);
}

}  // namespace
}  // namespace brantle::local
