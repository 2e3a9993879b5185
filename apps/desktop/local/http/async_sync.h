#pragma once
// Two small waiting primitives for coroutines on the runtime: a notifier
// that keeps one signal for the next waiter, and a one-permit lock that is
// held across waits (one sync cycle, one update check at a time).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <utility>
#include <optional>
#include <variant>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brantle::local {

class Notifier {
 public:
  // Wakes one waiting task; with nobody waiting the signal is kept (once).
  void notify();
  // Returns at once when a signal is kept, else when the next one comes.
  // A cancelled wait (the other side of an `||` won) returns without taking
  // a signal, so one that comes later is kept for the next waiter.
  boost::asio::awaitable<void> wait();
  // Whether notify() was called since the last call, without waiting and
  // without taking the kept signal: tests see that a change was announced
  // while the sync loop, the real waiter, gets the signal.
  bool take_signalled();
  // Releases the waiting tasks without resuming them, for an owner going
  // away whose waiters hold the notifier themselves.
  void drop_waiters();

 private:
  void cancel(std::uint64_t id);
  std::mutex mu_;
  bool stored_ = false;
  bool signalled_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> waiters_;
};

class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  // Waits for the permit.
  boost::asio::awaitable<Guard> lock();
  // The permit now, or an empty guard when it is taken.
  Guard try_lock();

 private:
  void unlock();
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Runs `op` against a deadline: its result, or none when the deadline came
// first, in which case `op` is cancelled (a server request removes its
// transfer) before this returns.
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, limit);
  auto deadline = timer.async_wait(boost::asio::use_awaitable);
  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto both = std::move(op) || std::move(deadline);
  auto raced = co_await std::move(both);
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

}  // namespace brantle::local
