/*
 * Gives hybrid logical clock values a fixed-width text whose byte order matches their value order,
 * reads that text back, and issues new values. Clock keeps its last value under a mutex. tick
 * reads the shared time source, next picks a value strictly above last_, and the text is saved as
 * meta "hlc". observe raises last_ to a server value's milliseconds and counter but keeps this
 * device's node, so the next tick sorts after that value.
 */
#include "brantle-core/hlc/hlc.h"

#include <fmt/format.h>

#include "brantle-core/store/store_internal.h"

namespace brantle {

std::string Hlc::text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string node_hex(32, '0');
  u128 n = node;
  // The 32 hex digits are filled from the right, four bits at a time, so the node keeps its
  // leading zeros.
  for (int i = 31; i >= 0; --i) {
    node_hex[static_cast<std::size_t>(i)] = digits[static_cast<unsigned>(n & 15)];
    n >>= 4;
  }
  return fmt::format("{:013}.{:05}.{}", ms, counter, node_hex);
}

std::optional<Hlc> parse_hlc(std::string_view t) {
  // 52 = 13 digits + "." + 5 digits + "." + 32 hex digits. Only lower-case hex is accepted, which
  // is the form that text writes.
  if (t.size() != 52 || t[13] != '.' || t[19] != '.') return std::nullopt;
  Hlc h;
  for (std::size_t i = 0; i < 13; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    h.ms = h.ms * 10 + static_cast<std::uint64_t>(t[i] - '0');
  }
  for (std::size_t i = 14; i < 19; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    h.counter = h.counter * 10 + static_cast<std::uint32_t>(t[i] - '0');
  }
  for (std::size_t i = 20; i < 52; ++i) {
    char c = t[i];
    unsigned v;
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else return std::nullopt;
    h.node = (h.node << 4) | v;
  }
  return h;
}

std::optional<Hlc> parse_stored_hlc(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_hlc(*text);
}

std::optional<Hlc> latest_hlc(const std::optional<Hlc>& a, const std::optional<Hlc>& b) {
  if (!a) return b;
  if (!b) return a;
  return *a < *b ? b : a;
}

CoreResult<std::optional<std::string>> max_field_hlc(store::Connection& conn) {
  // max over text gives the latest value because the text sorts like the values. A NULL result (no
  // rows) or a non-text result gives none.
  auto v = conn.query_value("SELECT max(hlc) FROM fields");
  if (!v) return fail(v.error());
  if (!v->has_value()) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(&**v)) return std::optional<std::string>{*s};
  return std::optional<std::string>{};
}

Clock::Clock(u128 node, std::optional<Hlc> start, NowFn now)
    : Clock(node, start, std::make_shared<TimeSource>(std::move(now))) {}

Clock::Clock(u128 node, std::optional<Hlc> start, std::shared_ptr<TimeSource> time)
    : node_(node), last_(start.value_or(Hlc{0, 0, node})), time_(std::move(time)) {}

Hlc Clock::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

Hlc Clock::next(std::uint64_t wall) {
  std::lock_guard lock(mu_);
  Hlc n;
  // Worked example with last {1000, 5}: wall 1001 gives {1001, 0}, and wall 999 gives {1000, 6}.
  // If the counter is at 99999, the value moves to {1001, 0}, ahead of the wall clock.
  if (wall > last_.ms) {
    n = {wall, 0, node_};
  } else if (last_.counter < kMaxCounter) {
    n = {last_.ms, last_.counter + 1, node_};
  } else {
    n = {last_.ms + 1, 0, node_};
  }
  last_ = n;
  return n;
}

CoreResult<std::string> Clock::tick(store::Connection& conn) {
  std::uint64_t wall = time_->now_ms();  // read before the lock
  std::string text = next(wall).text();
  if (auto r = store::set_meta(conn, "hlc", text); !r) return fail(r.error());
  return text;
}

void Clock::observe(std::string_view text) {
  auto remote = parse_hlc(text);
  if (!remote) return;
  std::lock_guard lock(mu_);
  // Only ms and counter are compared and copied. Keeping this device's node means the next issued
  // value, one counter higher or later, sorts after the server's value.
  if (remote->ms > last_.ms || (remote->ms == last_.ms && remote->counter > last_.counter)) {
    last_ = {remote->ms, remote->counter, node_};
  }
}

}  // namespace brantle
