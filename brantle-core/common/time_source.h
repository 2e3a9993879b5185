#pragma once
// The wall clock a Store reads: its hybrid logical clock and every row
// timestamp (updated_at, history, issues, outbox, offline, attachments) take
// "now" from one TimeSource, so a test that replaces it controls them all.

#include <cstdint>
#include <functional>
#include <mutex>

namespace brantle {

// Wall clock in milliseconds since the Unix epoch; 0 for times before 1970.
std::uint64_t now_ms();

class TimeSource {
 public:
  using NowFn = std::function<std::uint64_t()>;

  explicit TimeSource(NowFn now = brantle::now_ms) : now_(std::move(now)) {}

  // Milliseconds since the Unix epoch from the current source.
  std::uint64_t now_ms() const {
    std::lock_guard lock(mu_);
    return now_();
  }
  // The same as a stored column value.
  std::int64_t row_ms() const { return static_cast<std::int64_t>(now_ms()); }
  // For tests: replace the source.
  void set(NowFn now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }

 private:
  mutable std::mutex mu_;
  NowFn now_;
};

}  // namespace brantle
