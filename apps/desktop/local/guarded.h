#pragma once
// Parts of AppState that lock themselves: a value reachable only through a
// locked accessor (Guarded), and a slot filled once (SetOnce).

#include <memory>
#include <mutex>
#include <utility>

namespace brantle::local {

// A value and its mutex. The value is reachable only while the lock is held:
//   auto g = state.sync_status.lock(); g->syncing = true;
//   state.downloads.with([&](auto& d) { d.erase(id); });
template <typename T>
class Guarded {
 public:
  // The value with the lock held until this accessor goes out of scope.
  template <typename V>
  class Locked {
   public:
    Locked(std::mutex& mu, V& value) : lock_(mu), value_(&value) {}
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    V* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<T> lock() { return Locked<T>(mu_, value_); }
  Locked<const T> lock() const { return Locked<const T>(mu_, value_); }
  // Calls f(value) under the lock and returns its result.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard hold(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard hold(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }
  // A copy taken under the lock.
  T snapshot() const {
    std::lock_guard hold(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A slot that is filled once and then only read.
template <typename T>
class SetOnce {
 public:
  // False when the slot was already filled; the first value stays.
  bool set(std::shared_ptr<T> value) {
    return slot_.with([&](std::shared_ptr<T>& slot) {
      if (slot) return false;
      slot = std::move(value);
      return true;
    });
  }
  std::shared_ptr<T> get() const { return slot_.snapshot(); }

 private:
  Guarded<std::shared_ptr<T>> slot_;
};

}  // namespace brantle::local
