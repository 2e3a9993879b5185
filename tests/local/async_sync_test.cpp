/*
 * Checks two coroutine primitives on a two-thread Runtime. Each waiter is started with co_spawn
 * and use_future, so the test thread can time how long it stays blocked.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;

TEST(Notifier, KeepsOneSignalForTheNextWaiter) {
  Runtime rt(2);
  Notifier n;
  n.notify();
  n.notify();  // still one kept signal
  auto first = asio::co_spawn(rt.executor(), n.wait(), asio::use_future);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto second = asio::co_spawn(rt.executor(), n.wait(), asio::use_future);
  // The two earlier notify calls left a single signal, and the first wait used it up, so this wait
  // needs a fresh notify.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  n.notify();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(AsyncLock, OnePermitPassesToTheNextWaiter) {
  Runtime rt(2);
  AsyncLock lock;
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> got{false};
  auto waiter = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.lock();
        got = true;
      },
      asio::use_future);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(got);
  // Releasing the held guard passes the permit straight to the queued waiter.
  held.release();
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(got);
  EXPECT_TRUE(lock.try_lock());  // released again when the waiter's guard ended
}

}  // namespace
}  // namespace brantle::local
