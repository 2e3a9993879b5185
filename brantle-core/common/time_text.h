#pragma once
// Dates and times as text: the RFC 3339 reader and writer, the fixed
// date patterns, and local time in a named IANA zone (the system's zoneinfo).
//
// Instants are `UtcTime`: whole seconds since the Unix epoch plus the
// nanoseconds of that second, so nine fraction digits survive a round trip
// and the years 0000 to 9999 (and a little past them through an offset) fit.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brantle {

// An instant: `seconds` since 1970-01-01T00:00:00Z and `nanos` (0 to
// 999999999) after it. Ordered as instants.
struct UtcTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

  // Milliseconds or nanoseconds since the epoch (floor for negatives).
  static UtcTime from_ms(std::int64_t ms);
  static UtcTime from_ns(std::int64_t ns);
  // Milliseconds since the epoch, rounded down (sub-millisecond digits dropped).
  std::int64_t ms() const;
};

// A calendar date and a wall-clock time without a zone.
struct LocalDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};
struct LocalDateTime {
  LocalDate date;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// RFC 3339 date-time with offset: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// of any length (digits past the ninth are dropped), then "Z" or +HH:MM /
// -HH:MM. "T" and "Z" may be lower case. A leap second (:60) counts as the
// first instant of the next minute. Nothing else in the text; none on any fault.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// The same, as milliseconds since the epoch (rounded down).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// How the writer marks UTC: "Z", or the offset "+00:00".
enum class UtcMark { Z, Offset };
// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", then a fraction only when it is not
// zero, with 3, 6 or 9 digits (the fewest that show it exactly), then the mark.
// E.g. 2024-05-02T00:00:00Z, 2024-05-01T10:00:00.500Z. Years past 9999 are
// written with a "+" and all their digits (seconds are clamped to the years
// -32767..32767).
std::string format_rfc3339(UtcTime t, UtcMark mark = UtcMark::Z);
std::string format_rfc3339_ms(std::int64_t ms, UtcMark mark = UtcMark::Z);

// The pattern "%Y-%m-%d": year of 1 to 4 digits, month and day of 1 or 2, as
// strftime-style readers take them; the date must exist. Whole text only.
std::optional<LocalDate> parse_local_date(std::string_view text);
// "%Y-%m-%dT%H:%M:%S", else "%Y-%m-%dT%H:%M" (seconds 0). Hours 0-23,
// minutes and seconds 0-59, fields of 1 or 2 digits. Whole text only.
std::optional<LocalDateTime> parse_local_date_time(std::string_view text);
// The day after `d` (valid for any date `parse_local_date` gives).
LocalDate next_day(LocalDate d);

// A time zone of the system's database, looked up once and reused; cheap to
// copy. Thread-safe.
class TimeZone {
 public:
  // UTC without a lookup.
  static TimeZone utc() { return TimeZone(nullptr); }
  // The zone of exactly this IANA name ("Europe/Warsaw", "UTC"), or none
  // when the database has no such zone (or cannot be read).
  static std::optional<TimeZone> find(std::string_view name);

  // The instant of a local time in this zone: a time that occurs once gives
  // that instant, one that occurs twice (clock set back) the later one, one
  // that never occurs (clock set forward) or an invalid date gives none.
  std::optional<UtcTime> to_utc(const LocalDateTime& local) const;

 private:
  explicit TimeZone(const void* zone) : zone_(zone) {}
  const void* zone_;  // the zone's rules, kept for the process; null for UTC
};

}  // namespace brantle
