#include "brantle-core/common/time_text.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace brantle {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division and the matching non-negative remainder.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A small cursor over the text; every reader advances only on success.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  // Exactly `n` digits.
  std::optional<unsigned> fixed(std::size_t n) {
    if (s.size() - i < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i + k] - '0');
    }
    i += n;
    return v;
  }
  // 1 to `max` digits, as strftime-style readers take a numeric field.
  std::optional<unsigned> up_to(std::size_t max) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < max && i + n < s.size() && is_digit(s[i + n])) {
      v = v * 10 + static_cast<unsigned>(s[i + n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    i += n;
    return v;
  }
};

bool date_exists(int y, unsigned m, unsigned d) {
  return date::year_month_day{date::year{y}, date::month{m}, date::day{d}}.ok();
}

std::int64_t days_from_civil(const LocalDate& d) {
  return date::sys_days{date::year{d.year} / date::month{d.month} / date::day{d.day}}.time_since_epoch().count();
}

std::int64_t local_seconds_of(const LocalDateTime& t) {
  return days_from_civil(t.date) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// Reads "%Y-%m-%d" (1-4, 1-2, 1-2 digits) from the cursor.
std::optional<LocalDate> read_pattern_date(Cursor& c) {
  auto y = c.up_to(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto m = c.up_to(2);
  if (!m || !c.take('-')) return std::nullopt;
  auto d = c.up_to(2);
  if (!d) return std::nullopt;
  LocalDate date{static_cast<int>(*y), *m, *d};
  if (!date_exists(date.year, date.month, date.day)) return std::nullopt;
  return date;
}

// The POSIX TZ rule that ends a zone file ("CET-1CEST,M3.5.0,M10.5.0/3"):
// a standard offset and, optionally, a summer offset between two yearly
// transitions of the "Mm.w.d/time" form, which is the only form the database
// writes. Offsets are seconds east of UTC.
struct PosixRule {
  struct Transition {
    unsigned month = 0, week = 0, weekday = 0;
    std::int64_t time = 7200;  // seconds after local midnight, may be negative or past 24h
  };
  std::int64_t std_east = 0;
  bool has_dst = false;
  std::int64_t dst_east = 0;
  Transition start, end;

  // The transition's instant in `year`, given the offset in force before it.
  static std::int64_t at(const Transition& t, int year, std::int64_t east_before) {
    date::year_month_day ymd = t.week == 5
        ? date::year_month_day{date::year{year} / date::month{t.month} / date::weekday{t.weekday}[date::last]}
        : date::year_month_day{date::year{year} / date::month{t.month} / date::weekday{t.weekday}[t.week]};
    return date::sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay + t.time - east_before;
  }
  bool summer_at(std::int64_t utc) const {
    int year = static_cast<int>(date::year_month_day{date::sys_days{date::days{
        static_cast<int>(floor_div(utc + std_east, kSecondsPerDay))}}}.year());
    std::int64_t s = at(start, year, std_east);
    std::int64_t e = at(end, year, dst_east);
    // Southern zones (and Dublin's winter "summer") run across the new year.
    return s < e ? (s <= utc && utc < e) : !(e <= utc && utc < s);
  }
};

// [+-]h[:mm[:ss]] in seconds.
std::optional<std::int64_t> read_posix_time(Cursor& c) {
  int sign = c.take('-') ? -1 : (c.take('+'), 1);
  auto h = c.up_to(3);
  if (!h) return std::nullopt;
  std::int64_t v = *h * 3600;
  if (c.take(':')) {
    auto m = c.fixed(2);
    if (!m) return std::nullopt;
    v += *m * 60;
    if (c.take(':')) {
      auto sec = c.fixed(2);
      if (!sec) return std::nullopt;
      v += *sec;
    }
  }
  return sign * v;
}

bool skip_posix_name(Cursor& c) {
  if (c.take('<')) {
    while (!c.done() && c.s[c.i] != '>') ++c.i;
    return c.take('>');
  }
  std::size_t n = 0;
  while (!c.done() && ((c.s[c.i] >= 'A' && c.s[c.i] <= 'Z') || (c.s[c.i] >= 'a' && c.s[c.i] <= 'z'))) ++c.i, ++n;
  return n >= 3;
}

std::optional<PosixRule::Transition> read_posix_transition(Cursor& c) {
  PosixRule::Transition t;
  if (!c.take('M')) return std::nullopt;
  auto m = c.up_to(2);
  if (!m || !c.take('.')) return std::nullopt;
  auto w = c.up_to(1);
  if (!w || !c.take('.')) return std::nullopt;
  auto d = c.up_to(1);
  if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
  t.month = *m, t.week = *w, t.weekday = *d;
  if (c.take('/')) {
    auto time = read_posix_time(c);
    if (!time) return std::nullopt;
    t.time = *time;
  }
  return t;
}

std::optional<PosixRule> parse_posix_rule(std::string_view text) {
  Cursor c{text};
  PosixRule r;
  if (!skip_posix_name(c)) return std::nullopt;
  auto off = read_posix_time(c);
  if (!off) return std::nullopt;
  r.std_east = -*off;  // POSIX counts west
  if (c.done()) return r;
  if (!skip_posix_name(c)) return std::nullopt;
  r.has_dst = true;
  r.dst_east = r.std_east + 3600;
  if (!c.done() && c.s[c.i] != ',') {
    auto dst = read_posix_time(c);
    if (!dst) return std::nullopt;
    r.dst_east = -*dst;
  }
  if (!c.take(',')) return std::nullopt;
  auto start = read_posix_transition(c);
  if (!start || !c.take(',')) return std::nullopt;
  auto end = read_posix_transition(c);
  if (!end || !c.done()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  return r;
}

// A zone of the database plus the rule that continues it. The zone files
// list transitions up to 2037 only and end with a POSIX TZ rule for the years
// after; date's reader of the system files ignores that rule, so without it
// summer time would stop in 2038.
struct ZoneRules {
  const date::time_zone* zone = nullptr;
  std::optional<PosixRule> tail;
  std::int64_t tail_from = 0;  // local seconds from which `tail` decides
};

std::optional<PosixRule> read_tail_rule(const std::string& name) {
  std::ifstream in("/usr/share/zoneinfo/" + name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // TZif version 2 or later ends with "\n<rule>\n".
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
  auto start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  // A rule form this reader does not know leaves the file's transitions alone.
  return parse_posix_rule(std::string_view(data).substr(start + 1, data.size() - start - 2));
}

// The instant of local seconds `local` under the tail rule: the candidates
// under each offset that really is in force at that instant.
date::local_info tail_info(const PosixRule& r, std::int64_t local) {
  date::local_info info{};
  auto candidate = [&](std::int64_t east) {
    date::sys_info s{};
    s.offset = std::chrono::seconds{east};
    return s;
  };
  if (!r.has_dst) {
    info.result = date::local_info::unique;
    info.first = candidate(r.std_east);
    return info;
  }
  bool std_ok = !r.summer_at(local - r.std_east);
  bool dst_ok = r.summer_at(local - r.dst_east);
  if (std_ok && dst_ok) {
    info.result = date::local_info::ambiguous;
    info.first = candidate(r.std_east);
    info.second = candidate(r.dst_east);
  } else if (std_ok || dst_ok) {
    info.result = date::local_info::unique;
    info.first = candidate(std_ok ? r.std_east : r.dst_east);
  } else {
    info.result = date::local_info::nonexistent;
  }
  return info;
}

// Zones by name, each read once per process. Only names the database lists
// enter, so the map stays small.
const ZoneRules* find_zone_rules(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ZoneRules>, std::less<>> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second.get();
  // locate_zone only knows names listed in the database, so a name can never
  // reach a file outside the zoneinfo folder.
  const date::time_zone* zone = date::locate_zone(name);
  auto rules = std::make_unique<ZoneRules>();
  rules->zone = zone;
  rules->tail = read_tail_rule(std::string(zone->name()));
  if (rules->tail) {
    auto last = zone->get_info(date::sys_days{date::year{2200} / 1 / 1});
    // A day of margin covers any offset between local and UTC time.
    rules->tail_from = last.begin.time_since_epoch().count() + kSecondsPerDay;
  }
  return cache.emplace(std::string(name), std::move(rules)).first->second.get();
}

}  // namespace

UtcTime UtcTime::from_ms(std::int64_t ms) {
  return {floor_div(ms, 1000), static_cast<std::int32_t>(floor_mod(ms, 1000) * 1'000'000)};
}

UtcTime UtcTime::from_ns(std::int64_t ns) {
  return {floor_div(ns, kNanosPerSecond), static_cast<std::int32_t>(floor_mod(ns, kNanosPerSecond))};
}

std::int64_t UtcTime::ms() const { return seconds * 1000 + nanos / 1'000'000; }

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto y = c.fixed(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto mo = c.fixed(2);
  if (!mo || !c.take('-')) return std::nullopt;
  auto d = c.fixed(2);
  if (!d || !c.take_either('T', 't')) return std::nullopt;
  auto h = c.fixed(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.fixed(2);
  if (!mi || !c.take(':')) return std::nullopt;
  auto s = c.fixed(2);
  if (!s) return std::nullopt;
  if (!date_exists(static_cast<int>(*y), *mo, *d) || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  std::int32_t nanos = 0;
  if (c.take('.')) {
    std::size_t digits = 0;
    while (!c.done() && is_digit(c.s[c.i])) {
      if (digits < 9) nanos = nanos * 10 + (c.s[c.i] - '0');
      ++digits;
      ++c.i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (!c.take_either('Z', 'z')) {
    int sign = 0;
    if (c.take('+')) {
      sign = 1;
    } else if (c.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    auto oh = c.fixed(2);
    if (!oh || !c.take(':')) return std::nullopt;
    auto om = c.fixed(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  }
  if (!c.done()) return std::nullopt;

  LocalDateTime local{{static_cast<int>(*y), *mo, *d}, *h, *mi, 0};
  // Adding the seconds afterwards turns a leap second into the next minute.
  return UtcTime{local_seconds_of(local) + *s - offset, nanos};
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->ms();
}

std::string format_rfc3339(UtcTime t, UtcMark mark) {
  // date's calendar covers the years -32767..32767; nothing real lies outside.
  constexpr std::int64_t kMinSeconds = -1'096'193'779'200;  // -32767-01-01T00:00:00Z
  constexpr std::int64_t kMaxSeconds = 971'890'963'199;     // 32767-12-31T23:59:59Z
  std::int64_t secs = std::clamp(t.seconds, kMinSeconds, kMaxSeconds);
  std::int32_t nanos = std::clamp<std::int32_t>(t.nanos, 0, kNanosPerSecond - 1);

  std::int64_t days = floor_div(secs, kSecondsPerDay);
  std::int64_t rem = floor_mod(secs, kSecondsPerDay);
  date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  int year = static_cast<int>(ymd.year());

  std::string out;
  if (year > 9999) {
    out = fmt::format("+{}", year);
  } else if (year < 0) {
    out = fmt::format("-{:04}", -year);
  } else {
    out = fmt::format("{:04}", year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), rem / 3600, rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += mark == UtcMark::Z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_ms(std::int64_t ms, UtcMark mark) { return format_rfc3339(UtcTime::from_ms(ms), mark); }

std::optional<LocalDate> parse_local_date(std::string_view text) {
  Cursor c{text};
  auto d = read_pattern_date(c);
  if (!d || !c.done()) return std::nullopt;
  return d;
}

std::optional<LocalDateTime> parse_local_date_time(std::string_view text) {
  Cursor c{text};
  auto d = read_pattern_date(c);
  if (!d || !c.take('T')) return std::nullopt;
  auto h = c.up_to(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto m = c.up_to(2);
  if (!m) return std::nullopt;
  unsigned s = 0;
  if (c.take(':')) {
    auto sec = c.up_to(2);
    if (!sec) return std::nullopt;
    s = *sec;
  }
  if (!c.done() || *h > 23 || *m > 59 || s > 59) return std::nullopt;
  return LocalDateTime{*d, *h, *m, s};
}

LocalDate next_day(LocalDate d) {
  date::year_month_day ymd{date::sys_days{date::year{d.year} / date::month{d.month} / date::day{d.day}} +
                           date::days{1}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  try {
    return TimeZone(find_zone_rules(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<UtcTime> TimeZone::to_utc(const LocalDateTime& local) const {
  if (!date_exists(local.date.year, local.date.month, local.date.day) || local.hour > 23 || local.minute > 59 ||
      local.second > 59) {
    return std::nullopt;
  }
  std::int64_t secs = local_seconds_of(local);
  if (zone_ == nullptr) return UtcTime{secs, 0};
  try {
    const auto* rules = static_cast<const ZoneRules*>(zone_);
    date::local_seconds local_time{std::chrono::seconds{secs}};
    auto info = rules->tail && secs >= rules->tail_from ? tail_info(*rules->tail, secs)
                                                        : rules->zone->get_info(local_time);
    switch (info.result) {
      case date::local_info::unique:
        return UtcTime{secs - info.first.offset.count(), 0};
      case date::local_info::ambiguous:
        // Both offsets are real; the later instant is the one with the smaller offset.
        return UtcTime{std::max(secs - info.first.offset.count(), secs - info.second.offset.count()), 0};
      case date::local_info::nonexistent:
        return std::nullopt;
    }
  } catch (const std::exception&) {
    // A zone file that cannot be read counts as no answer.
  }
  return std::nullopt;
}

}  // namespace brantle
