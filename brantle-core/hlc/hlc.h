#pragma once
// The hybrid logical clock: stamps that strictly increase on this device, stay
// close to the wall clock and order after every stamp seen from the server.

#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brantle-core/common/core_error.h"
#include "brantle-core/common/time_source.h"

namespace brantle {

namespace store {
class Connection;
}

using u128 = unsigned __int128;

struct Hlc {
  std::uint64_t ms = 0;
  std::uint32_t counter = 0;  // 0 to 99999
  u128 node = 0;

  // 13 digits "." 5 digits "." 32 lower-case hex digits; byte order of the
  // text equals the order of the values.
  std::string text() const;
  auto operator<=>(const Hlc&) const = default;
};

// The value of a 52-byte text, or none.
std::optional<Hlc> parse_hlc(std::string_view text);
// none stays none; otherwise parse_hlc.
std::optional<Hlc> parse_stored_hlc(const std::optional<std::string>& text);
// The greater of two optional values.
std::optional<Hlc> latest_hlc(const std::optional<Hlc>& a, const std::optional<Hlc>& b);

class Clock {
 public:
  static constexpr std::uint32_t kMaxCounter = 99999;
  using NowFn = TimeSource::NowFn;

  // A clock with a wall-clock source of its own.
  Clock(u128 node, std::optional<Hlc> start, NowFn now = now_ms);
  // A clock reading a shared source (the Store's, which also stamps rows).
  Clock(u128 node, std::optional<Hlc> start, std::shared_ptr<TimeSource> time);

  // Issues the next value and saves it under meta "hlc" on the caller's open
  // write transaction. The value is never issued again, even if the save fails.
  CoreResult<std::string> tick(store::Connection& conn);
  // Merges a value seen from the server; unparsable texts are ignored.
  void observe(std::string_view text);

  Hlc last() const;
  u128 node() const { return node_; }
  // For tests: replace the wall-clock source (shared: rows follow it too).
  void set_now(NowFn now) { time_->set(std::move(now)); }

 private:
  Hlc next(std::uint64_t wall);

  u128 node_;
  mutable std::mutex mu_;
  Hlc last_;
  std::shared_ptr<TimeSource> time_;
};

}  // namespace brantle
