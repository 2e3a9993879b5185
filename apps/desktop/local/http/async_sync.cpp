/*
 * Notifier and AsyncLock each pair one std::mutex with a queue of resume callbacks, and each
 * waiter is an Asio completion handler that resumes by posting to its own executor. Callbacks are
 * removed under the mutex and called after it is released. Notifier keeps at most one unconsumed
 * signal, and AsyncLock's unlock hands its single permit straight to the oldest waiter.
 */
#include "apps/desktop/local/http/async_sync.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brantle::local {
namespace {

namespace asio = boost::asio;

// Resumes the waiting coroutine on its own executor, never inline in the
// caller of notify or unlock.
template <typename Handler>
std::move_only_function<void()> resumer(Handler&& h) {
  return [h = std::forward<Handler>(h)]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, std::move(h));
  };
}

}  // namespace

void Notifier::notify() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // signalled_ is set even when a waiter takes the signal, so take_signalled reports the call
    // without touching stored_.
    signalled_ = true;
    if (waiters_.empty()) {
      // Repeated notifies with nobody waiting leave one kept signal, not a count.
      stored_ = true;
      return;
    }
    wake = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  wake();
}

bool Notifier::take_signalled() {
  std::lock_guard lock(mu_);
  return std::exchange(signalled_, false);
}

void Notifier::cancel(std::uint64_t id) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const auto& w) { return w.first == id; });
    if (it == waiters_.end()) return;  // already woken
    wake = std::move(it->second);
    waiters_.erase(it);
  }
  wake();
}

void Notifier::drop_waiters() {
  std::deque<std::pair<std::uint64_t, std::move_only_function<void()>>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiters_);
  }
  // Destroyed outside the lock: that ends the waiting tasks' frames.
}

asio::awaitable<void> Notifier::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h)]() mutable {
            // The wait is over: a later cancellation must not find it.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)();
          });
        };
        std::unique_lock lock(mu_);
        // A kept signal is consumed here, and the task resumes through a post without joining the
        // queue.
        if (stored_) {
          stored_ = false;
          lock.unlock();
          resume();
          return;
        }
        const std::uint64_t id = next_id_++;
        // Assigned under the lock, before notify can take the waiter.
        if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        // The id lets cancel find this entry; cancel resumes the task without touching stored_, so
        // no signal is spent.
        waiters_.emplace_back(id, std::move(resume));
      },
      asio::use_awaitable);
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = resumer(std::move(handler));
        {
          std::lock_guard lock(mu_);
          if (held_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          held_ = true;
        }
        resume();
      },
      asio::use_awaitable);
  // The Guard is built only after resumption, when the permit already belongs to this task, taken
  // directly or handed over by unlock.
  co_return Guard(this);
}

AsyncLock::Guard AsyncLock::try_lock() {
  std::lock_guard lock(mu_);
  // An empty guard releases nothing when destroyed.
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

void AsyncLock::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mu_);
    // held_ stays true while waiters remain, so try_lock cannot take the permit between an unlock
    // and the next waiter's resumption.
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace brantle::local
