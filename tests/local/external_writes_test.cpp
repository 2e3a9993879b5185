// The local API's answers that come from what the store keeps in memory
// follow a write made outside the program (the sqlite3 shell, a second
// process on the same data folder) without a restart.

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

#include "brantle-core/common/json.h"
#include "brantle-core/store/store_internal.h"
#include "support/outside_write.h"
#include "local/support.h"

namespace brantle::testing {
namespace {

// Each case writes one SQL statement through a separate connection. It then checks that the
// matching GET endpoint reflects the change on its next read.
TEST(ExternalWrites, CachedAnswersFollowAnotherConnection) {
  const std::string user = "0b0a6c1e-5d4f-4a4e-9f0e-2d6c1a0b9e11";
  struct Case {
    const char* name;
    std::string statement;
    std::string target;
    std::function<std::string(const Json&)> pick;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"user name", "INSERT OR REPLACE INTO meta(key,value) VALUES('user_name','Ann')", "/api/auth/me",
       [](const Json& j) { return j.value("name", ""); }, "Ann"},
      {"user id", "INSERT OR REPLACE INTO meta(key,value) VALUES('user_id','" + user + "')", "/api/auth/me",
       [](const Json& j) { return j.value("id", ""); }, user},
      {"page list", "UPDATE pages SET title='Renamed outside'", "/api/pages",
       [](const Json& j) { return j.is_array() && !j.empty() ? j[0].value("title", "") : std::string(); },
       "Renamed outside"},
      {"page list for navigation", "UPDATE pages SET title='Renamed outside'", "/api/pages?navigation=true",
       [](const Json& j) { return j.is_array() && !j.empty() ? j[0].value("title", "") : std::string(); },
       "Renamed outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server, so one case's outside write cannot leak into the next case's
    // baseline.
    TestServer app;
    // Creating a page titled Inside gives the page list cases a first element whose title differs
    // from the one the UPDATE sets.
    ASSERT_EQ(app.call("POST", "/api/pages", {{"Content-Type", "application/json"}}, R"({"title":"Inside"})").status,
              201);
    auto read = [&] {
      auto r = app.call("GET", c.target);
      EXPECT_EQ(r.status, 200) << r.body;
      auto j = parse_json(r.body);
      // A body that does not parse as JSON yields an empty string, which then fails the
      // comparisons below.
      return j ? c.pick(*j) : std::string();
    };
    const std::string before = read();
    // Reading twice before the outside write lets the second answer come from what the store holds
    // in memory, so the final read shows that value is not left stale.
    EXPECT_EQ(read(), before);
    // This guards against a case passing only because the expected value was already in place.
    EXPECT_NE(before, c.expected);
    // The statement goes to workspace.db in the server's data folder, the same file the server
    // reads.
    write_from_outside(app.state().data_dir / "workspace.db", c.statement);
    EXPECT_EQ(read(), c.expected);
  }
}

}  // namespace
}  // namespace brantle::testing
