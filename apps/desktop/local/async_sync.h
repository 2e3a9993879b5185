#pragma once
// Two small waiting primitives for coroutines on the runtime: a notifier
// that keeps one signal for the next waiter, and a one-permit lock that is
// held across waits (one sync cycle, one update check at a time).

#include <boost/asio/awaitable.hpp>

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
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  bool stored_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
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

}  // namespace brantle::local
