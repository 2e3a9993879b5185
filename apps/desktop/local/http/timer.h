#pragma once
// The clock and timer that background work (sync loop, meeting recording,
// update checks) reads and sleeps on. Code takes a `TimeSource&` instead of
// calling the clocks itself, so tests swap the real one for a virtual clock
// that they advance by hand.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace brantle::local {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime now() const = 0;
  // Wall-clock time (nanoseconds on this platform), for timestamps.
  virtual std::chrono::system_clock::time_point wall() const = 0;
  // Milliseconds since the Unix epoch of `wall()`.
  std::int64_t wall_ms() const;

  // Sleeps until `now() >= deadline` (returns at once when it already is),
  // resuming on the calling coroutine's executor. Returns true when the
  // deadline was reached, false when the wait was cancelled (for example the
  // other side of an `||` of awaitable operators won). Never throws for a
  // cancellation.
  virtual boost::asio::awaitable<bool> wait_until(SteadyTime deadline) = 0;
  // `wait_until(now() + d)`.
  boost::asio::awaitable<bool> wait_for(SteadyClock::duration d);

  // Blocks the calling thread until `now() >= deadline`; for plain threads
  // (the meeting recorder's silence keeper) that are not coroutines.
  virtual void sleep_until(SteadyTime deadline) = 0;
  // `sleep_until(now() + d)`.
  void sleep_for(SteadyClock::duration d);
  // Like sleep_until, but returns early once `stop` is requested, so a
  // thread's owner can end it without waiting out its sleep. True when the
  // deadline was reached, false when stopped first.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) = 0;
};

// The system clocks and Asio's steady timer.
class AsioTimeSource final : public TimeSource {
 public:
  SteadyTime now() const override;
  std::chrono::system_clock::time_point wall() const override;
  boost::asio::awaitable<bool> wait_until(SteadyTime deadline) override;
  void sleep_until(SteadyTime deadline) override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;
};

// A clock that stands still until a test calls `advance`. Waiters complete
// in deadline order (equal deadlines in the order they began waiting), each
// with `now()` already at or past its deadline, never before it. Destroy it
// after the tasks that wait on it; pending waits end as cancelled. Thread-safe:
// coroutines on any executor may wait while the test thread advances.
class VirtualTimeSource final : public TimeSource {
 public:
  // Starts at an arbitrary steady time and at the given wall time.
  explicit VirtualTimeSource(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});
  ~VirtualTimeSource() override;

  SteadyTime now() const override;
  std::chrono::system_clock::time_point wall() const override;
  boost::asio::awaitable<bool> wait_until(SteadyTime deadline) override;
  // A sleeping thread is released like a waiter; it counts in `waiting()`.
  // Threads that sleep here must have returned before the clock is destroyed
  // (the destructor releases any that still sleep).
  void sleep_until(SteadyTime deadline) override;
  bool sleep_until(SteadyTime deadline, std::stop_token stop) override;

  // Moves both clocks forward by `d`, stopping at every waiter's deadline on
  // the way to release it (its resumption is posted to its executor).
  void advance(SteadyClock::duration d);
  // The number of coroutines and threads sleeping now; tests use it to know that a task
  // has reached its wait before they advance.
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brantle::local
