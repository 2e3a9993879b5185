#include "apps/desktop/local/http/timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace brantle::local {

namespace asio = boost::asio;
using boost::system::error_code;

std::int64_t TimeSource::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

asio::awaitable<bool> TimeSource::wait_for(SteadyClock::duration d) { return wait_until(now() + d); }

void TimeSource::sleep_for(SteadyClock::duration d) { sleep_until(now() + d); }

// ---------------------------------------------------------------- real clocks

SteadyTime AsioTimeSource::now() const { return SteadyClock::now(); }

std::chrono::system_clock::time_point AsioTimeSource::wall() const { return std::chrono::system_clock::now(); }

asio::awaitable<bool> AsioTimeSource::wait_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void AsioTimeSource::sleep_until(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

bool AsioTimeSource::sleep_until(SteadyTime deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: the wait ends by the deadline or by the stop.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// ---------------------------------------------------------------- virtual clock

struct VirtualTimeSource::State : std::enable_shared_from_this<State> {
  // Posts the waiter's resumption to its own executor with the result.
  using Completion = std::move_only_function<void(error_code)>;

  mutable std::mutex mu;
  SteadyTime start{std::chrono::hours(1000)};
  SteadyTime now = start;
  std::chrono::system_clock::time_point wall_start;
  std::uint64_t next_id = 0;
  // Keyed by deadline, then by arrival, which gives the firing order.
  std::map<std::pair<SteadyTime, std::uint64_t>, Completion> waiters;
  // Blocked threads by deadline, then arrival; each flag is set on release.
  std::map<std::pair<SteadyTime, std::uint64_t>, bool*> sleepers;
  std::condition_variable released;

  template <typename Handler>
  static Completion completion(Handler&& handler) {
    return [h = std::forward<Handler>(handler)](error_code ec) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable {
        // The wait is over: a later cancellation must not find it.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    };
  }

  template <typename Handler>
  void add(Handler&& handler, SteadyTime deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
    }
    // The slot is set before the waiter can be released, so the release
    // (which clears it) never races with this assignment.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), deadline, id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel(deadline, id);
      });
    }
    std::lock_guard lock(mu);
    auto done = completion(std::forward<Handler>(handler));
    if (deadline <= now) {
      done(error_code{});
      return;
    }
    waiters.emplace(std::pair{deadline, id}, std::move(done));
  }

  void cancel(SteadyTime deadline, std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = waiters.find({deadline, id});
    if (it == waiters.end()) return;  // already released
    auto done = std::move(it->second);
    waiters.erase(it);
    done(asio::error::operation_aborted);
  }
};

VirtualTimeSource::VirtualTimeSource(std::chrono::system_clock::time_point wall_start)
    : state_(std::make_shared<State>()) {
  state_->wall_start = wall_start;
}

VirtualTimeSource::~VirtualTimeSource() {
  // Like a timer that goes away: every pending wait ends as cancelled.
  std::lock_guard lock(state_->mu);
  for (auto& [key, done] : state_->waiters) done(asio::error::operation_aborted);
  state_->waiters.clear();
  for (auto& [key, flag] : state_->sleepers) *flag = true;
  state_->sleepers.clear();
  state_->released.notify_all();
}

SteadyTime VirtualTimeSource::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::chrono::system_clock::time_point VirtualTimeSource::wall() const {
  std::lock_guard lock(state_->mu);
  return state_->wall_start +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now - state_->start);
}

asio::awaitable<bool> VirtualTimeSource::wait_until(SteadyTime deadline) {
  // The initiation holds a plain pointer: g++ 12 may destroy a temporary of
  // a co_await expression twice, which a shared_ptr capture does not survive.
  // The state outlives every wait (see the class comment).
  State* state = state_.get();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiate = [state, deadline](auto handler) { state->add(std::move(handler), deadline); };
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiate, token);
  co_return !ec;
}

void VirtualTimeSource::sleep_until(SteadyTime deadline) {
  std::unique_lock lock(state_->mu);
  if (deadline <= state_->now) return;
  bool released = false;
  state_->sleepers.emplace(std::pair{deadline, state_->next_id++}, &released);
  state_->released.wait(lock, [&] { return released; });
}

bool VirtualTimeSource::sleep_until(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  if (deadline <= state_->now) return true;
  if (stop.stop_requested()) return false;
  bool released = false;
  bool stopped = false;
  const auto key = std::pair{deadline, state_->next_id++};
  state_->sleepers.emplace(key, &released);
  lock.unlock();
  {
    // Runs on the stopping thread (or here, when the stop came first); it
    // takes the lock, so it is registered without holding it.
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard hold(state_->mu);
      if (state_->sleepers.erase(key) == 0) return;  // advance() was first
      released = true;
      stopped = true;
      state_->released.notify_all();
    });
    lock.lock();
    state_->released.wait(lock, [&] { return released; });
    lock.unlock();
  }
  return !stopped;
}

void VirtualTimeSource::advance(SteadyClock::duration d) {
  std::lock_guard lock(state_->mu);
  SteadyTime target = state_->now + d;
  // Releasing only posts or sets a flag, so it is safe under the lock and
  // keeps the order. Coroutine waiters and sleeping threads are released
  // together in deadline order.
  bool woke = false;
  for (;;) {
    auto w = state_->waiters.begin();
    auto s = state_->sleepers.begin();
    bool have_w = w != state_->waiters.end() && w->first.first <= target;
    bool have_s = s != state_->sleepers.end() && s->first.first <= target;
    if (!have_w && !have_s) break;
    if (have_w && (!have_s || w->first < s->first)) {
      if (w->first.first > state_->now) state_->now = w->first.first;
      auto done = std::move(w->second);
      state_->waiters.erase(w);
      done(error_code{});
    } else {
      if (s->first.first > state_->now) state_->now = s->first.first;
      *s->second = true;
      state_->sleepers.erase(s);
      woke = true;
    }
  }
  state_->now = target;
  if (woke) state_->released.notify_all();
}

std::size_t VirtualTimeSource::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size() + state_->sleepers.size();
}

}  // namespace brantle::local
