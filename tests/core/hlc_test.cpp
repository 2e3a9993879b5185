/*
 * Tests stamps made of a millisecond time, a five-digit counter and a 128-bit node, together with
 * their fixed-width text form. Clock::tick issues stamps that strictly increase even when the wall
 * clock stands still or runs back, and saves the last stamp to meta key "hlc" inside the caller's
 * write transaction. Clock::observe folds in stamps seen from other devices. Stores live in
 * temporary directories so that the restart test can reopen the same database and check where the
 * clock resumes.
 */
#include <gtest/gtest.h>

#include "brantle-core/hlc/hlc.h"
#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using testing::TempDir;

// Runs the tick inside a write transaction so its meta save commits together with it.
CoreResult<std::string> tick(Store& s) {
  return store::write(s, [&](Connection& c) { return s.clock().tick(c); });
}

TEST(Hlc, TextFormAndParse) {
  // The node is built from a high and a low 64-bit half; its text is 13 digits of ms, a dot, 5
  // digits of counter, a dot and 32 lowercase hex digits: 13 + 1 + 5 + 1 + 32 = 52 characters.
  Hlc h{1700000000123ULL, 3, (static_cast<u128>(0xABCDULL) << 64) | 0x1ULL};
  std::string t = h.text();
  EXPECT_EQ(t, "1700000000123.00003.000000000000abcd0000000000000001");
  EXPECT_EQ(t.size(), 52u);
  EXPECT_EQ(parse_hlc(t), h);

  // Each bad variant breaks exactly one rule: length, lowercase hex, digits in the ms part, the
  // separators at positions 13 and 19, or being empty.
  const std::string good = t;
  std::string upper = good;
  upper[51] = 'A';
  upper[50] = 'B';
  std::string nondigit = good;
  nondigit[3] = 'x';
  std::string nodot = good;
  nodot[13] = '-';
  std::string nodot2 = good;
  nodot2[19] = ':';
  for (const std::string& bad : {good.substr(0, 51), good + "0", upper, nondigit, nodot, nodot2, std::string()}) {
    EXPECT_FALSE(parse_hlc(bad)) << bad;
  }
}

TEST(Hlc, TextOrderEqualsValueOrder) {
  // The pairs {2,0,1} before {10,99999,0} and that before {11,0,0} sort the same as text only if
  // every part keeps its fixed, zero-padded width.
  std::vector<Hlc> vals = {{1, 0, 5}, {1, 1, 0}, {2, 0, 0}, {2, 0, 1}, {10, 99999, 0}, {11, 0, 0}};
  for (std::size_t i = 0; i + 1 < vals.size(); ++i) {
    EXPECT_LT(vals[i], vals[i + 1]);
    EXPECT_LT(vals[i].text(), vals[i + 1].text());
  }
}

TEST(Clock, FirstTickOnFreshDatabase) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  std::uint64_t wall = 1'700'000'000'000ULL;
  s->clock().set_now([&] { return wall; });
  auto t1 = tick(*s);
  ASSERT_TRUE(t1);
  // On a fresh database the first stamp uses the wall time and counter 0, and its node is the
  // store's device id.
  EXPECT_EQ(*t1, "1700000000000.00000." + s->device_id().to_hex());
  auto t2 = tick(*s);
  EXPECT_EQ(*t2, "1700000000000.00001." + s->device_id().to_hex());
  auto saved = store::read(*s, [](Connection& c) { return store::get_meta(c, "hlc"); });
  EXPECT_EQ(**saved, *t2);
}

TEST(Clock, StandingOrBackwardWallClockStillIncreases) {
  // The clock starts with node 7, last stamp {5000, 99998}, and a wall clock stuck at 4000, behind
  // that stamp.
  Clock clock(7, Hlc{5000, 99998, 7}, [] { return std::uint64_t{4000}; });
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  // Drive a bare clock through the store's connection for the meta write.
  std::vector<std::string> out;
  store::write(*s, [&](Connection& c) -> CoreResult<int> {
    for (int i = 0; i < 3; ++i) out.push_back(*clock.tick(c));
    return 0;
  });
  ASSERT_EQ(out.size(), 3u);
  // With the wall clock behind, ms stays at 5000 and the counter rises to its limit of 99999; the
  // next tick carries over into ms 5001 with counter 0.
  EXPECT_EQ(parse_hlc(out[0])->ms, 5000u);
  EXPECT_EQ(parse_hlc(out[0])->counter, 99999u);
  EXPECT_EQ(parse_hlc(out[1])->ms, 5001u);  // ahead of the wall clock
  EXPECT_EQ(parse_hlc(out[1])->counter, 0u);
  EXPECT_EQ(parse_hlc(out[2])->counter, 1u);
  EXPECT_LT(out[0], out[1]);
  EXPECT_LT(out[1], out[2]);
}

TEST(Clock, ObserveCases) {
  struct Case {
    Hlc remote;
    std::uint64_t wall;
    std::uint64_t want_ms;
    std::uint32_t want_counter;
  } cases[] = {
      {{9000, 5, 99}, 8000, 9000, 6},        // remote ahead, wall behind: counter + 1
      {{9000, 99999, 99}, 9000, 9001, 0},    // counter at its limit
      {{9000, 5, 99}, 9500, 9500, 0},        // wall ahead of remote
      {{1000, 0, 99}, 1000, 2000, 4},        // smaller remote changes nothing
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = *open_store(dir / "workspace.db");
    Clock clock(42, Hlc{2000, 3, 42}, [&] { return c.wall; });
    clock.observe(c.remote.text());
    auto t = store::write(*s, [&](Connection& conn) { return clock.tick(conn); });
    auto h = parse_hlc(*t);
    EXPECT_EQ(h->ms, c.want_ms);
    EXPECT_EQ(h->counter, c.want_counter);
    EXPECT_EQ(h->node, static_cast<u128>(42));
  }
}

TEST(Clock, ObserveEqualWithOtherNodeOrGarbageChangesNothing) {
  // A remote stamp equal in ms and counter but from another node is not larger, so last() stays
  // the same; unparsable text is ignored.
  Clock clock(42, Hlc{2000, 3, 42}, [] { return std::uint64_t{0}; });
  clock.observe(Hlc{2000, 3, 99}.text());
  EXPECT_EQ(clock.last(), (Hlc{2000, 3, 42}));
  clock.observe("garbage");
  clock.observe(Hlc{2000, 3, 99}.text() + "0");
  EXPECT_EQ(clock.last(), (Hlc{2000, 3, 42}));
}

TEST(Clock, RestartContinuesAfterSavedAndFieldStamps) {
  TempDir dir;
  std::string last;
  {
    auto s = *open_store(dir / "workspace.db");
    s->clock().set_now([] { return std::uint64_t{1'000'000}; });
    for (int i = 0; i < 3; ++i) last = *tick(*s);
  }
  {
    auto s = *open_store(dir / "workspace.db");
    // After reopening, the clock resumes from the saved meta stamp, so even a wall time of 5 gives
    // a greater stamp.
    s->clock().set_now([] { return std::uint64_t{5}; });  // wall clock far behind
    auto next = *tick(*s);
    EXPECT_GT(next, last);
  }
  // A pulled stamp in fields from another device, greater than meta hlc.
  std::string remote = Hlc{9'000'000, 17, 1}.text();
  {
    auto s = *open_store(dir / "workspace.db");
    ASSERT_TRUE(store::write(*s, [&](Connection& c) {
      // A stamp from another device stored in a field's hlc column; on the next open the clock
      // continues after it (9,000,000 with counter 17 becomes counter 18), even though meta holds
      // a smaller stamp.
      return c.execute("INSERT INTO fields(entity_id, field, value, hlc) VALUES('e', 'title', '\"x\"', ?1)", {remote});
    }));
  }
  auto s = *open_store(dir / "workspace.db");
  s->clock().set_now([] { return std::uint64_t{5}; });
  auto next = parse_hlc(*tick(*s));
  EXPECT_EQ(next->ms, 9'000'000u);
  EXPECT_EQ(next->counter, 18u);
  EXPECT_EQ(next->node, s->clock().node());
}

TEST(Clock, FailedSaveIsNeverReissued) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  s->clock().set_now([] { return std::uint64_t{777}; });
  ASSERT_TRUE(store::write(*s, [](Connection& c) {
    // The trigger makes the meta write abort, so the tick's save fails.
    return c.exec_batch("CREATE TRIGGER no_hlc BEFORE INSERT ON meta WHEN NEW.key='hlc' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  }));
  auto failed = store::write(*s, [&](Connection& c) { return s->clock().tick(c); });
  ASSERT_FALSE(failed);
  // last() already holds the stamp whose save failed; the next successful tick must be greater, so
  // that stamp is never issued again.
  Hlc failed_value = s->clock().last();
  ASSERT_TRUE(store::write(*s, [](Connection& c) { return c.exec_batch("DROP TRIGGER no_hlc"); }));
  auto ok = tick(*s);
  ASSERT_TRUE(ok);
  EXPECT_GT(*parse_hlc(*ok), failed_value);
}

TEST(Clock, RowTimestampsAndClockShareTheStoresTimeSource) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  s->time().set([] { return std::uint64_t{1'700'000'000'123}; });
  auto id = s->create_page(std::nullopt, "Plans");
  ASSERT_TRUE(id);
  auto page = s->get_page(*id);
  EXPECT_EQ((*page)->created_at, 1'700'000'000'123);
  EXPECT_EQ(parse_hlc(*tick(*s))->ms, 1'700'000'000'123u);
  // Setting the clock's source also moves the page timestamps and now_ms, because both read the
  // store's one time source.
  s->clock().set_now([] { return std::uint64_t{1'800'000'000'000}; });  // the same source
  ASSERT_TRUE(s->set_page_title(*id, "Later"));
  EXPECT_EQ((*s->get_page(*id))->updated_at, 1'800'000'000'000);
  EXPECT_EQ(s->now_ms(), 1'800'000'000'000);
}

TEST(NowMs, IsPlausible) {
  // Checks only that the real clock reports milliseconds within broad bounds.
  std::uint64_t t = now_ms();
  EXPECT_GT(t, 1'600'000'000'000ULL);
  EXPECT_LT(t, 10'000'000'000'000ULL);
}

}  // namespace
}  // namespace brantle
