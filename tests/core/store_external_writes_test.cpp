// What the store keeps in memory (the workspace identity, the user, the data
// version that the page list's cache is keyed by) follows commits of other
// connections to the same file: the sqlite3 shell, a second process.

#include <gtest/gtest.h>

#include <functional>
#include <sqlite3.h>

#include "brantle-core/store/store_internal.h"
#include "support/outside_write.h"
#include "support/temp_dir.h"

namespace brantle::testing {
namespace {

// Every case has the same shape. It opens a fresh store and reads the answer twice, so the answer
// is held. It then commits one statement through a separate connection and expects the new answer,
// which must also stay the same on the following read.
TEST(StoreExternalWrites, EveryCachedAnswerSeesAnotherConnectionsCommit) {
  const std::string user = "0b0a6c1e-5d4f-4a4e-9f0e-2d6c1a0b9e11";
  struct Case {
    const char* name;
    std::string statement;
    std::function<std::string(Store&)> read;
    std::string expected;  // empty: only that the answer changed
  };
  auto info = [](Store& s) {
    auto i = s.workspace_info();
    EXPECT_TRUE(i) << i.error().text();
    return i ? *i : WorkspaceInfo{};
  };
  const std::vector<Case> cases{
      {"user name", "INSERT OR REPLACE INTO meta(key,value) VALUES('user_name','Ann')",
       [&](Store& s) { return info(s).user_name.value_or("(none)"); }, "Ann"},
      {"workspace name", "UPDATE meta SET value='Team' WHERE key='name'", [&](Store& s) { return info(s).name; },
       "Team"},
      {"mode", "UPDATE meta SET value='server' WHERE key='mode'",
       [&](Store& s) { return std::string(info(s).server_mode ? "server" : "standalone"); }, "server"},
      {"server address", "INSERT OR REPLACE INTO meta(key,value) VALUES('server_url','https://team.example')",
       [&](Store& s) { return info(s).server_url.value_or("(none)"); }, "https://team.example"},
      {"user id", "INSERT OR REPLACE INTO meta(key,value) VALUES('user_id','" + user + "')",
       [](Store& s) {
         auto id = s.user_id();
         EXPECT_TRUE(id);
         // user_id yields a result that holds an optional, so both layers must be present before
         // the ID is printed; otherwise the text (none) is returned.
         return id && *id ? (*id)->to_string() : std::string("(none)");
       },
       user},
      {"data version", "UPDATE pages SET title='Renamed outside'",
       [](Store& s) { return std::to_string(s.data_version()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's outside commit out of the next case's database.
    TempDir dir;
    const auto path = dir / "workspace.db";
    auto opened = open_store(path);
    ASSERT_TRUE(opened) << opened.error().text();
    Store& s = **opened;
    // Gives the pages table a row, so the data version case's UPDATE really changes something.
    ASSERT_TRUE(s.create_page(std::nullopt, "P"));
    const std::string before = c.read(s);
    EXPECT_EQ(c.read(s), before) << "nothing changed: the kept answer stands";
    write_from_outside(path, c.statement);
    const std::string after = c.read(s);
    if (c.expected.empty()) {
      EXPECT_NE(after, before);
    } else {
      // Stops a case from passing with no change at all: the answer before the commit must differ
      // from the expected one.
      EXPECT_NE(before, c.expected);
      EXPECT_EQ(after, c.expected);
    }
    EXPECT_EQ(c.read(s), after) << "kept again until the next commit";
  }
}

}  // namespace
}  // namespace brantle::testing
