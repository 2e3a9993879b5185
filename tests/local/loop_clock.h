#pragma once
// A virtual clock for the background sync loop in tests. Like
// VirtualTimeSource it stands still until the test advances it, but each
// wait is an Asio timer of the waiting task's own context, so a task that
// never ends (the loop) is torn down with its runtime instead of staying
// parked in the clock. It also records the deadline of every wait begun,
// which is how a test sees where the loop is.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/desktop/local/http/timer.h"

namespace brantle::testing {

class LoopClock final : public local::TimeSource {
 public:
  using Duration = local::SteadyClock::duration;

  explicit LoopClock(std::chrono::system_clock::time_point wall_start) : wall_start_(wall_start) {}

  local::SteadyTime now() const override {
    std::lock_guard hold(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point wall() const override {
    std::lock_guard hold(mu_);
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
  }
  // Time since the clock was made.
  Duration elapsed() const {
    std::lock_guard hold(mu_);
    return now_ - start_;
  }

  boost::asio::awaitable<bool> wait_until(local::SteadyTime deadline) override {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::uint64_t id = 0;
    bool due = false;
    {
      std::lock_guard hold(mu_);
      begun_.push_back(deadline - start_);
      due = deadline <= now_;
      if (!due) {
        id = next_id_++;
        pending_[{deadline, id}] = Pending{timer, false};
      }
    }
    if (due) co_return true;
    // Started under the lock, so advance() never cancels a timer whose wait
    // has not begun yet.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiate = [this, timer](auto handler) {
      std::lock_guard hold(mu_);
      timer->async_wait(std::move(handler));
    };
    (void)co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    std::lock_guard hold(mu_);
    auto it = pending_.find({deadline, id});
    bool fired = it != pending_.end() && it->second.fired;
    if (it != pending_.end()) pending_.erase(it);
    co_return fired;
  }
  void sleep_until(local::SteadyTime deadline) override {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return now_ >= deadline; });
  }
  bool sleep_until(local::SteadyTime deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    return moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  }

  // Moves the clock forward by `d`, releasing every wait whose deadline it
  // reaches (with now() at that deadline first), earliest first.
  void advance(Duration d) {
    std::lock_guard hold(mu_);
    const local::SteadyTime target = now_ + d;
    for (auto& [key, p] : pending_) {
      if (key.first > target) break;
      if (p.fired) continue;
      if (key.first > now_) now_ = key.first;
      p.fired = true;
      if (auto timer = p.timer.lock()) timer->cancel();
    }
    now_ = target;
    moved_.notify_all();
  }

  // Deadlines (as time since the clock was made) of every wait begun, in order.
  std::vector<Duration> waits() const {
    std::lock_guard hold(mu_);
    return begun_;
  }
  // Waits not released yet.
  std::size_t waiting() const {
    std::lock_guard hold(mu_);
    std::size_t n = 0;
    for (const auto& [key, p] : pending_) n += p.fired ? 0 : 1;
    return n;
  }

 private:
  struct Pending {
    std::weak_ptr<boost::asio::steady_timer> timer;
    bool fired = false;
  };
  mutable std::mutex mu_;
  std::condition_variable_any moved_;
  const std::chrono::system_clock::time_point wall_start_;
  const local::SteadyTime start_ = local::SteadyTime(std::chrono::hours(1000));
  local::SteadyTime now_ = start_;
  std::uint64_t next_id_ = 0;
  std::map<std::pair<local::SteadyTime, std::uint64_t>, Pending> pending_;
  std::vector<Duration> begun_;
};

}  // namespace brantle::testing
