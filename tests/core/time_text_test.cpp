/*
 * Checks the text forms of time: RFC 3339 instants read with any offset and written back in UTC,
 * the millisecond shortcuts, plain local dates and date-times, and the conversion of a wall-clock
 * time in a named zone to an instant. Most tests run a table through one parse or convert call.
 * They then either expect refusal or format the result with format_rfc3339 and compare the text,
 * so the readers and the writer are checked together. The tests share no state.
 */
#include <gtest/gtest.h>

#include "brantle-core/common/time_text.h"

namespace brantle {
namespace {

TEST(TimeText, ReadsRfc3339WithAnyOffsetAndFraction) {
  // The refused forms include a missing seconds field or zone, a space for T, an offset without a
  // colon or minutes, fields out of range, 29 February in a non-leap year, one-digit months, a
  // leading sign, surrounding spaces and the empty string.
  struct Case {
    const char* in;
    const char* out;  // written back in UTC; nullptr: refused
  } cases[] = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.12Z", "2024-05-01T10:00:00.120Z"},
      {"2024-05-01T10:00:00.1234Z", "2024-05-01T10:00:00.123400Z"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T10:00:00.1234567899999Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T00:30:00+05:45", "2024-04-30T18:45:00Z"},
      {"2024-12-31T23:00:00-23:59", "2025-01-01T22:59:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
      {"2024-05-01T10:00", nullptr},
      {"2024-05-01", nullptr},
      {"2024-05-01T10:00:00", nullptr},
      {"2024-05-01 10:00:00Z", nullptr},
      {"2024-05-01T10:00:00.Z", nullptr},
      {"2024-05-01T10:00:00+0200", nullptr},
      {"2024-05-01T10:00:00+02", nullptr},
      {"2024-05-01T10:00:00+24:00", nullptr},
      {"2024-05-01T10:00:00+02:60", nullptr},
      {"2023-02-29T10:00:00Z", nullptr},
      {"2024-13-01T10:00:00Z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:60:00Z", nullptr},
      {"2024-05-01T10:00:61Z", nullptr},
      {"2024-5-01T10:00:00Z", nullptr},
      {"+2024-05-01T10:00:00Z", nullptr},
      {"2024-05-01T10:00:00Z ", nullptr},
      {" 2024-05-01T10:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.in;
    } else {
      // ASSERT ends the test here, so *t is never read from an empty result.
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(format_rfc3339(*t), c.out) << c.in;
    }
  }
}

// Equal instants written with different offsets compare equal, and one nanosecond later compares
// greater, so ordering follows the UTC instant and not the text.
TEST(TimeText, ComparesInstantsAcrossOffsets) {
  auto z = parse_rfc3339("2026-01-01T10:00:00Z");
  auto plus2 = parse_rfc3339("2026-01-01T12:00:00+02:00");
  auto later = parse_rfc3339("2026-01-01T12:00:00.000000001+02:00");
  ASSERT_TRUE(z && plus2 && later);
  EXPECT_EQ(*z, *plus2);
  EXPECT_LT(*plus2, *later);
  // The millisecond reader floors: 1.0019 s gives 1001, and 0.0001 s before the epoch gives -1
  // rather than 0. Text that does not parse gives nullopt.
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:01.0019Z"), 1001);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.9999Z"), -1);
  EXPECT_EQ(parse_rfc3339_ms("nope"), std::nullopt);
}

// The writer picks the fewest of 3, 6 or 9 fraction digits that hold the value exactly. 1 ms gives
// .001, 1000 ns gives .000001, and 100000001 ns needs all nine. UtcMark::Offset writes +00:00
// where Z would stand.
TEST(TimeText, WritesTheFewestFractionDigitsAndEitherUtcMark) {
  struct Case {
    UtcTime t;
    UtcMark mark;
    const char* out;
  } cases[] = {
      {UtcTime::from_ms(0), UtcMark::Z, "1970-01-01T00:00:00Z"},
      {UtcTime::from_ms(1714557600000), UtcMark::Z, "2024-05-01T10:00:00Z"},
      {UtcTime::from_ms(1714557600001), UtcMark::Z, "2024-05-01T10:00:00.001Z"},
      {UtcTime::from_ns(1714557600'000001000), UtcMark::Z, "2024-05-01T10:00:00.000001Z"},
      {UtcTime::from_ns(1714557600'100000001), UtcMark::Z, "2024-05-01T10:00:00.100000001Z"},
      {UtcTime::from_ms(-1), UtcMark::Z, "1969-12-31T23:59:59.999Z"},
      {UtcTime::from_ms(1714557600500), UtcMark::Offset, "2024-05-01T10:00:00.500+00:00"},
      {UtcTime::from_ms(1714557600000), UtcMark::Offset, "2024-05-01T10:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t, c.mark), c.out);
  EXPECT_EQ(format_rfc3339_ms(1714557600500), "2024-05-01T10:00:00.500Z");
  // Out-of-range input is clamped, never undefined.
  EXPECT_EQ(format_rfc3339_ms(INT64_MAX).substr(0, 6), "+32767");
  EXPECT_EQ(format_rfc3339_ms(INT64_MIN).substr(0, 6), "-32767");
}

// The date reader takes one- or two-digit months and days but exactly four year digits, with no
// sign and nothing after the day. The date-time reader needs hours and minutes, takes optional
// whole seconds up to 59, and refuses fractions, zones and a space for T.
TEST(TimeText, ReadsTheDatePatterns) {
  EXPECT_EQ(parse_local_date("2024-05-01"), (LocalDate{2024, 5, 1}));
  EXPECT_EQ(parse_local_date("2024-5-1"), (LocalDate{2024, 5, 1}));
  EXPECT_EQ(parse_local_date_time("2024-05-01T10:00"), (LocalDateTime{{2024, 5, 1}, 10, 0, 0}));
  EXPECT_EQ(parse_local_date_time("2024-05-01T10:00:07"), (LocalDateTime{{2024, 5, 1}, 10, 0, 7}));
  for (const char* bad : {"2024-05-01T10:00", "2024-02-30", "2024-05-01Z", "20240-05-01", "2024-05-001", "",
                          "2024-05-01 ", "-2024-05-01"}) {
    EXPECT_FALSE(parse_local_date(bad)) << bad;
  }
  for (const char* bad : {"2024-05-01", "2024-05-01T10", "2024-05-01T24:00", "2024-05-01T10:00:60",
                          "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5", "2024-05-01 10:00"}) {
    EXPECT_FALSE(parse_local_date_time(bad)) << bad;
  }
  // next_day carries into a leap day, into a new year, and past year 9999 with no four-digit
  // limit.
  EXPECT_EQ(next_day({2024, 2, 28}), (LocalDate{2024, 2, 29}));
  EXPECT_EQ(next_day({2024, 12, 31}), (LocalDate{2025, 1, 1}));
  EXPECT_EQ(next_day({9999, 12, 31}), (LocalDate{10000, 1, 1}));
}

// A local time the clock skipped, or a date that does not exist, yields no instant. Offsets that
// are not whole hours, such as Kathmandu's, are applied exactly.
TEST(TimeText, LocalTimeInANamedZone) {
  struct Case {
    const char* zone;
    LocalDateTime local;
    const char* out;  // nullptr: no instant
  } cases[] = {
      // The end of 2024-05-01 in Warsaw (summer time, +02:00).
      {"Europe/Warsaw", {{2024, 5, 2}, 0, 0, 0}, "2024-05-01T22:00:00Z"},
      {"Europe/Warsaw", {{2024, 1, 15}, 10, 0, 0}, "2024-01-15T09:00:00Z"},
      // Skipped hour: the clock jumped from 02:00 to 03:00.
      {"Europe/Warsaw", {{2024, 3, 31}, 2, 30, 0}, nullptr},
      {"Europe/Warsaw", {{2024, 3, 31}, 3, 0, 0}, "2024-03-31T01:00:00Z"},
      // Repeated hour: 02:30 happens at 00:30Z and again at 01:30Z; the later wins.
      {"Europe/Warsaw", {{2024, 10, 27}, 2, 30, 0}, "2024-10-27T01:30:00Z"},
      {"America/New_York", {{2024, 11, 3}, 1, 30, 0}, "2024-11-03T06:30:00Z"},
      {"America/New_York", {{2024, 3, 10}, 2, 30, 0}, nullptr},
      {"Asia/Kathmandu", {{2024, 5, 1}, 0, 30, 0}, "2024-04-30T18:45:00Z"},
      {"UTC", {{2024, 5, 1}, 10, 0, 0}, "2024-05-01T10:00:00Z"},
      // Past 2037 the zone file's closing rule decides (reference: Python's zoneinfo).
      {"Europe/Warsaw", {{2090, 3, 26}, 2, 30, 0}, nullptr},
      {"Europe/Warsaw", {{2090, 10, 29}, 2, 30, 0}, "2090-10-29T01:30:00Z"},
      {"Europe/Warsaw", {{2090, 7, 1}, 12, 0, 0}, "2090-07-01T10:00:00Z"},
      {"Europe/Warsaw", {{2038, 7, 1}, 12, 0, 0}, "2038-07-01T10:00:00Z"},
      {"Australia/Sydney", {{2090, 10, 1}, 2, 30, 0}, nullptr},
      {"Australia/Sydney", {{2090, 4, 2}, 2, 30, 0}, "2090-04-01T16:30:00Z"},
      {"Australia/Sydney", {{2090, 1, 15}, 12, 0, 0}, "2090-01-15T01:00:00Z"},
      {"Europe/Dublin", {{2090, 7, 1}, 12, 0, 0}, "2090-07-01T11:00:00Z"},
      {"Europe/Dublin", {{2090, 1, 15}, 12, 0, 0}, "2090-01-15T12:00:00Z"},
      {"Europe/Dublin", {{2090, 10, 29}, 1, 30, 0}, "2090-10-29T01:30:00Z"},
      {"Europe/Dublin", {{2090, 3, 26}, 1, 30, 0}, nullptr},
      {"America/Santiago", {{2090, 4, 1}, 23, 30, 0}, "2090-04-02T03:30:00Z"},
      {"America/Nuuk", {{2090, 10, 28}, 23, 30, 0}, "2090-10-29T01:30:00Z"},
      {"Pacific/Chatham", {{2090, 9, 24}, 3, 0, 0}, nullptr},
      {"America/New_York", {{2090, 11, 5}, 1, 30, 0}, "2090-11-05T06:30:00Z"},
      {"Europe/Warsaw", {{9999, 12, 31}, 23, 0, 0}, "9999-12-31T22:00:00Z"},
      {"Europe/Warsaw", {{2023, 2, 29}, 10, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    auto zone = TimeZone::find(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    auto t = zone->to_utc(c.local);
    if (c.out == nullptr) {
      EXPECT_FALSE(t) << c.zone;
    } else {
      ASSERT_TRUE(t) << c.zone << " " << c.out;
      EXPECT_EQ(format_rfc3339(*t), c.out);
    }
  }
  // TimeZone::utc() needs no lookup and maps a local time to the same clock time.
  EXPECT_EQ(format_rfc3339(*TimeZone::utc().to_utc({{2024, 5, 2}, 0, 0, 0})), "2024-05-02T00:00:00Z");
  // find takes only exact zone names. Wrong case, a trailing space, an empty name, a climbing
  // relative path and an absolute file path are all refused.
  for (const char* bad : {"Mars/Olympus", "", "europe/warsaw", "../../../etc/passwd", "/usr/share/zoneinfo/UTC",
                          "Europe/Warsaw "}) {
    EXPECT_FALSE(TimeZone::find(bad)) << bad;
  }
}

}  // namespace
}  // namespace brantle
