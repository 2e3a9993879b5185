/*
 * Tests the two time sources of the local HTTP runtime. VirtualTimeSource is a hand-driven clock:
 * advance() moves both steady and wall time and releases coroutine waiters and blocked threads
 * whose deadlines are due, in deadline order. Its waiting() count lets a test block until sleepers
 * are registered before it advances, so no wake-up depends on scheduling luck. AsioTimeSource
 * sleeps on real time, and both honour cancellation and stop tokens. Coroutines run on a Runtime
 * and report through futures, and drain() is used to know when queued work has finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/http/runtime.h"
#include "apps/desktop/local/http/timer.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Blocks until `n` coroutines sleep on the clock (bounded, so a fault fails
// the test instead of hanging it).
void wait_for_sleepers(const VirtualTimeSource& clock, std::size_t n) {
  // Polls in 1 ms steps for about 5 s at most before the assertion reports the count actually
  // seen.
  for (int i = 0; i < 5000 && clock.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.waiting(), n);
}

// Everything posted to the single-threaded runtime before this call has run
// when it returns.
void drain(Runtime& rt) {
  // The runtime has one thread and runs posted handlers in order, so this marker finishes only
  // after everything queued before it.
  auto marker = asio::post(rt.executor(), asio::use_future);
  ASSERT_EQ(marker.wait_for(5s), std::future_status::ready);
}

// Names in firing order, filled from the runtime thread and from plain threads alike, hence the
// mutex; get() returns a copy.
struct Log {
  std::mutex mu;
  std::vector<std::string> fired;
  void add(std::string s) {
    std::lock_guard lock(mu);
    fired.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return fired;
  }
};

TEST(VirtualTimeSource, FiresDueTimersInDeadlineOrderAndNoneEarly) {
  Runtime rt(1);
  VirtualTimeSource clock;
  Log log;
  const SteadyTime t0 = clock.now();
  // A wait that ends false, or before the clock reaches the deadline, is logged with " early", so
  // any wrong wake-up shows up in the log comparison.
  auto sleeper = [&](std::string name, SteadyTime deadline) -> asio::awaitable<void> {
    bool reached = co_await clock.wait_until(deadline);
    log.add(name + (reached && clock.now() >= deadline ? "" : " early"));
  };
  // Started in the opposite order of their deadlines; "b2" shares b's deadline.
  auto late = asio::co_spawn(rt.executor(), sleeper("c", t0 + 10s), asio::use_future);
  auto early = asio::co_spawn(rt.executor(), sleeper("b", t0 + 5s), asio::use_future);
  // Waiting after each spawn fixes the order in which the sleepers register, so b2 is known to
  // register after b.
  wait_for_sleepers(clock, 2);
  auto same = asio::co_spawn(rt.executor(), sleeper("b2", t0 + 5s), asio::use_future);
  wait_for_sleepers(clock, 3);

  // Worked numbers: 4 s plus 999 ms leaves the clock at 4.999 s, 1 ms short of b's 5 s deadline,
  // so nothing may fire yet.
  clock.advance(4s);
  drain(rt);
  EXPECT_TRUE(log.get().empty());
  EXPECT_EQ(clock.waiting(), 3u);

  clock.advance(999ms);
  drain(rt);
  EXPECT_TRUE(log.get().empty());

  // One 20 s jump passes all three deadlines at once; they still fire by deadline, with b before
  // b2 at the same deadline.
  clock.advance(20s);
  for (auto* f : {&late, &early, &same}) ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"b", "b2", "c"}));
  // advance() adds exactly what it is given: 4 s + 999 ms + 20 s after t0.
  EXPECT_EQ(clock.now(), t0 + 4s + 999ms + 20s);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(VirtualTimeSource, PastDeadlineReturnsAtOnceAndWallClockMoves) {
  Runtime rt(1);
  // The wall clock starts at the given time point and moves by the same amounts as steady time:
  // 1500 ms of advance adds 1500 to wall_ms.
  VirtualTimeSource clock(std::chrono::system_clock::time_point{1714557600000ms});
  EXPECT_EQ(clock.wall_ms(), 1714557600000);
  // A deadline equal to now counts as reached and completes without any advance.
  auto now_done = asio::co_spawn(rt.executor(), clock.wait_until(clock.now()), asio::use_future);
  ASSERT_EQ(now_done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(now_done.get());
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_ms(), 1714557601500);
}

TEST(VirtualTimeSource, CancelledWaitEndsFalseAndLeavesNoSleeper) {
  Runtime rt(1);
  VirtualTimeSource clock;
  const SteadyTime t0 = clock.now();
  auto race = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<std::size_t> {
        // The || operator finishes with the first wait to complete and cancels the other, so index
        // 1 means the 1 s wait won and the 1 h wait was cancelled.
        auto winner = co_await (clock.wait_until(t0 + 1h) || clock.wait_until(t0 + 1s));
        co_return winner.index();
      },
      asio::use_future);
  wait_for_sleepers(clock, 2);
  clock.advance(1s);
  ASSERT_EQ(race.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(race.get(), 1u);
  // Lets the cancelled 1 h wait finish unwinding on the runtime before the sleeper count is
  // checked.
  drain(rt);
  EXPECT_EQ(clock.waiting(), 0u);

  // A wait pending when the clock goes away ends as cancelled.
  std::promise<bool> result;
  {
    VirtualTimeSource short_lived;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> { result.set_value(co_await short_lived.wait_for(1s)); },
        asio::detached);
    wait_for_sleepers(short_lived, 1);
  }
  auto ended = result.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
}

// Plain threads sleep on the same clock, released in deadline order together
// with coroutine waiters, never before their deadline.
TEST(VirtualTimeSource, SleepingThreadsWakeInDeadlineOrder) {
  Runtime rt(1);
  VirtualTimeSource clock;
  const SteadyTime t0 = clock.now();
  Log log;
  std::thread late([&] {
    clock.sleep_until(t0 + 3s);
    EXPECT_GE(clock.now() - t0, 3s);
    log.add("thread 3s");
  });
  // The 3 s thread is registered before the 1 s thread starts, so release order cannot follow
  // start order by accident.
  wait_for_sleepers(clock, 1);
  std::thread early([&] {
    clock.sleep_for(1s);
    EXPECT_GE(clock.now() - t0, 1s);
    log.add("thread 1s");
  });
  auto coro = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await clock.wait_until(t0 + 2s);
        log.add("coroutine 2s");
      },
      asio::use_future);
  wait_for_sleepers(clock, 3);
  clock.advance(500ms);
  EXPECT_EQ(clock.waiting(), 3u);
  clock.advance(1s);  // releases the 1 s sleeper only
  // After 1.5 s only the 1 s thread is due; the coroutine at 2 s and the thread at 3 s still
  // sleep.
  early.join();
  EXPECT_EQ(clock.waiting(), 2u);
  // Reaching 6.5 s releases the rest; only the first log entry is compared, since the coroutine
  // and the 3 s thread log from different threads.
  clock.advance(5s);
  late.join();
  ASSERT_EQ(coro.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(clock.waiting(), 0u);
  auto entries = log.get();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "thread 1s");
  clock.sleep_until(t0);  // a past deadline returns at once
}

// A stoppable sleep ends at its deadline (true) or at the stop (false),
// whichever comes first; a stop before the sleep ends it at once.
TEST(VirtualTimeSource, StoppableSleepEndsAtTheDeadlineOrTheStop) {
  VirtualTimeSource time;
  auto wait_asleep = [&] {
    // Spins with yield instead of the runtime, because only plain threads sleep in this test.
    for (int i = 0; i < 1000000 && time.waiting() != 1; ++i) std::this_thread::yield();
    ASSERT_EQ(time.waiting(), 1u);
  };
  std::stop_source stop;
  bool reached = false;
  // The thread writes reached and the test reads it after join(), which orders the two.
  std::thread by_clock([&] { reached = time.sleep_until(time.now() + 1s, stop.get_token()); });
  wait_asleep();
  time.advance(1s);
  by_clock.join();
  EXPECT_TRUE(reached);

  std::thread by_stop([&] { reached = time.sleep_until(time.now() + 1h, stop.get_token()); });
  wait_asleep();
  // The stop alone wakes the sleeper; the clock is not advanced.
  stop.request_stop();
  by_stop.join();
  EXPECT_FALSE(reached);
  EXPECT_EQ(time.waiting(), 0u);
  // Already stopped: no sleep at all; a due deadline still counts as reached.
  EXPECT_FALSE(time.sleep_until(time.now() + 1s, stop.get_token()));
  EXPECT_TRUE(time.sleep_until(time.now(), stop.get_token()));
}

TEST(AsioTimeSource, StoppableSleepWakesOnTheStop) {
  AsioTimeSource time;
  // An empty stop_token can never be stopped, so a 1 ms sleep simply runs to its deadline.
  EXPECT_TRUE(time.sleep_until(time.now() + 1ms, std::stop_token{}));
  std::stop_source stop;
  bool reached = true;
  std::thread sleeper([&] { reached = time.sleep_until(time.now() + 1h, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  sleeper.join();  // returns long before the hour is up
  EXPECT_FALSE(reached);
}

TEST(AsioTimeSource, WaitsOnTheSteadyTimerAndCancels) {
  // Two runtime threads; the checks here depend only on real time passing.
  Runtime rt(2);
  AsioTimeSource clock;
  auto done = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<bool> {
        SteadyTime deadline = clock.now() + 20ms;
        bool reached = co_await clock.wait_until(deadline);
        co_return reached && clock.now() >= deadline;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());

  auto race = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<std::size_t> {
        // A zero-length wait completes at once and cancels the hour-long one, so the future is
        // ready well within 5 s.
        auto winner = co_await (clock.wait_for(1h) || clock.wait_for(0s));
        co_return winner.index();
      },
      asio::use_future);
  ASSERT_EQ(race.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(race.get(), 1u);
  // wall_ms reads the real system clock here, so it lies above this fixed lower bound.
  EXPECT_GT(clock.wall_ms(), 1700000000000);
}

}  // namespace
}  // namespace brantle::local
