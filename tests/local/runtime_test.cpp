// run_blocking: the work runs on the blocking pool, its result (or an
// exception turned into an error value) comes back to the awaiting
// coroutine on that coroutine's own executor.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>
#include <string>
#include <thread>

#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;

TEST(RunBlocking, ValuesErrorsAndExceptionsComeBackAsValues) {
  Runtime rt(2);
  auto strand = asio::make_strand(rt.io());
  struct Seen {
    bool ran_elsewhere = false;
    bool back_on_strand = false;
    CoreResult<std::string> plain = fail(CoreError{});
    CoreResult<int> refused = 0;
    CoreResult<int> thrown = 0;
    CoreResult<void> nothing = fail(CoreError{});
    CoreResult<void> odd = {};
    int ran = 0;
  } seen;
  auto check = [&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    auto plain = co_await run_blocking(rt, [&] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    static_assert(std::is_same_v<decltype(plain), CoreResult<std::string>>);
    seen.ran_elsewhere = worker != caller;
    seen.back_on_strand = strand.running_in_this_thread();
    seen.plain = std::move(plain);
    // A CoreResult passes through as it is.
    auto refused = co_await run_blocking(rt, []() -> CoreResult<int> { return fail(CoreError::not_found("x")); });
    static_assert(std::is_same_v<decltype(refused), CoreResult<int>>);
    seen.refused = std::move(refused);
    auto thrown = co_await run_blocking(rt, []() -> CoreResult<int> { throw std::runtime_error("disk gone"); });
    seen.thrown = std::move(thrown);
    auto nothing = co_await run_blocking(rt, [&] { ++seen.ran; });
    static_assert(std::is_same_v<decltype(nothing), CoreResult<void>>);
    seen.nothing = nothing;
    auto odd = co_await run_blocking(rt, [] { throw 42; });
    seen.odd = odd;
  };
  auto done = asio::co_spawn(strand, check(), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();

  EXPECT_TRUE(seen.ran_elsewhere);
  EXPECT_TRUE(seen.back_on_strand);
  ASSERT_TRUE(seen.plain);
  EXPECT_EQ(*seen.plain, "done");
  ASSERT_FALSE(seen.refused);
  EXPECT_EQ(seen.refused.error().kind, CoreErrorKind::NotFound);
  ASSERT_FALSE(seen.thrown);
  EXPECT_EQ(seen.thrown.error().kind, CoreErrorKind::LocalStorage);
  EXPECT_EQ(seen.thrown.error().message, "disk gone");
  EXPECT_TRUE(seen.nothing);
  EXPECT_EQ(seen.ran, 1);
  ASSERT_FALSE(seen.odd);
  EXPECT_EQ(seen.odd.error().kind, CoreErrorKind::LocalStorage);
}

TEST(RunLong, HeldThreadsLeaveTheBlockingPoolFree) {
  constexpr int kHeld = 6;  // more than the pool has threads
  std::latch release(1);
  std::atomic<int> ended{0};
  {
    Runtime rt(2);
    std::vector<std::future<void>> long_ones;
    // No captures: the closure ends with each turn of the loop, while the
    // coroutine's parameters live in its frame.
    auto one = [](Runtime& rt, std::latch& release, std::atomic<int>& ended) -> asio::awaitable<void> {
      auto r = co_await run_long(rt, [&] {
        release.wait();
        return 1;
      });
      EXPECT_TRUE(r && *r == 1);
      ended.fetch_add(1);
    };
    for (int i = 0; i < kHeld; ++i) {
      long_ones.push_back(asio::co_spawn(rt.io(), one(rt, release, ended), asio::use_future));
    }
    while (rt.long_running() < kHeld) std::this_thread::yield();
    // Every long one is held, and short work still gets the pool.
    auto short_one = [&]() -> asio::awaitable<int> {
      auto r = co_await run_blocking(rt, [] { return 7; });
      co_return r ? *r : -1;
    };
    auto got = asio::co_spawn(rt.io(), short_one(), asio::use_future);
    EXPECT_EQ(got.get(), 7);
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(rt.long_running(), static_cast<std::size_t>(kHeld));
    release.count_down();
    for (auto& f : long_ones) f.get();
  }
  EXPECT_EQ(ended.load(), kHeld);
}

}  // namespace
}  // namespace brantle::local
