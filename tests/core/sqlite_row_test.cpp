/*
 * Checks Statement::row, which reads a whole result row into a typed tuple, using literal SELECTs
 * run through a real store. Columns map to tuple types by position, NULL is accepted only where
 * the target is std::optional, and a storage-class mismatch fails as LocalStorage naming the first
 * bad column.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brantle-core/store/store_internal.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

using store::Connection;
using store::Statement;
using testing::TempDir;

// Runs `f` on the one row of `select`.
template <typename F>
void on_row(Store& s, const std::string& select, F&& f) {
  // The lambda returns a placeholder int because read needs a CoreResult; failures from prepare or
  // step are passed out so the outer ASSERT reports them.
  auto r = store::read(s, [&](Connection& c) -> CoreResult<int> {
    auto st = c.prepare(select);
    if (!st) return fail(st.error());
    auto more = st->step();
    if (!more) return fail(more.error());
    // step gives true when a row is ready; every query here is expected to give one.
    EXPECT_TRUE(*more);
    f(*st);
    return 0;
  });
  ASSERT_TRUE(r) << r.error().text();
}

TEST(StatementRow, ReadsEachTypeInColumnOrder) {
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  // Integer 0 reads as false and a non-zero integer such as 7 as true; an optional target takes
  // both NULL and text.
  on_row(*s, "SELECT 'a', NULL, 'b', 0, 7, -3", [](const Statement& st) {
    auto r = st.row<std::string, std::optional<std::string>, std::optional<std::string>, bool, bool, std::int64_t>();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::make_tuple(std::string("a"), std::optional<std::string>{}, std::optional<std::string>{"b"},
                                  false, true, std::int64_t{-3}));
  });
}

TEST(StatementRow, StrictNullAndStorageClassRules) {
  struct Case {
    const char* select;
    const char* error;  // of row<std::string, std::int64_t>
  } cases[] = {
      {"SELECT NULL, 1", "column 0 is NULL"},
      {"SELECT 5, 1", "column 0 is not text"},
      {"SELECT x'00', 1", "column 0 is not text"},
      {"SELECT 'a', NULL", "column 1 is NULL"},
      {"SELECT 'a', '1'", "column 1 is not an integer"},
      {"SELECT 'a', 1.0", "column 1 is not an integer"},
      // The first failing column wins.
      {"SELECT NULL, NULL", "column 0 is NULL"},
  };
  TempDir dir;
  auto s = *open_store(dir / "workspace.db");
  for (const auto& c : cases) {
    on_row(*s, c.select, [&](const Statement& st) {
      auto r = st.row<std::string, std::int64_t>();
      ASSERT_FALSE(r) << c.select;
      EXPECT_EQ(r.error().kind, CoreErrorKind::LocalStorage) << c.select;
      EXPECT_EQ(r.error().text(), std::string("local storage: ") + c.error) << c.select;
    });
  }
  // Text is not read as a bool even when it looks like one, because bool accepts only integer
  // columns.
  on_row(*s, "SELECT 'yes'", [](const Statement& st) {
    auto r = st.row<bool>();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "local storage: column 0 is not an integer");
  });
}

}  // namespace
}  // namespace brantle
