// The databases API end to end: brantle-headless as a child process on a
// temporary data folder, requests over loopback with its session cookie.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "brantle-core/common/json.h"
#include "brantle-core/common/uuid.h"
#include "local/headless.h"
#include "local/support.h"


namespace brantle::local {
namespace {

using testing::Headless;
using testing::Reply;
using testing::TempDir;

// Two headless processes run one after the other on the same data folder, so this checks that
// database state outlives the process.
TEST(DatabasesHeadless, DatabaseRecordsAndChangesOverLoopback) {
  TempDir tmp;
  testing::EnvGuard env;
  env.set("BRANTLE_DESKTOP_PORT", "0");
  // The mobile runtime makes the creation store three views, which the second process must return
  // unchanged.
  env.set("BRANTLE_DESKTOP_RUNTIME", "mobile");
  std::string db_id, record_id;
  Json database;
  {
    Headless app(tmp / "data");
    database = app.json("POST", "/api/databases", 200,
                        R"({"title":"  Tasks ","schema":[{"id":"n","name":"N","type":"text"},)"
                        R"({"id":"s","name":"S","type":"status"}]})");
    db_id = database.at("id").get<std::string>();
    EXPECT_EQ(database.at("title"), "Tasks");
    Uuid id = *Uuid::parse(db_id);
    ASSERT_EQ(database.at("views").size(), 3u);
    // The table view's id is a version-5 UUID built from the database id and a fixed name, so the
    // test can compute it again.
    EXPECT_EQ(database.at("views")[1].at("id"), Uuid::new_v5(id, "default-view").to_string());
    EXPECT_EQ(database.at("views")[2].at("group_by"), "s");

    Json rec = app.json("POST", "/api/databases/" + db_id + "/records", 201,
                        R"({"title":"A","properties":{"x":1}})");
    record_id = rec.at("id").get<std::string>();
    app.json("POST", "/api/databases/" + db_id + "/records", 201, R"({"title":"b"})");
    // The search text decodes to " A " and matches only the first record.
    Json list = app.json("GET", "/api/databases/" + db_id + "/records?q=%20A%20", 200);
    EXPECT_EQ(list.at("total"), 1);
    EXPECT_EQ(list.at("records")[0], rec);
    auto since = std::to_string(list.at("revision").get<std::int64_t>());
    EXPECT_EQ(app.json("GET", "/api/databases/" + db_id + "/changes?since=" + since, 200).at("changed"), false);
    // %2B alone decodes to "+", which is no number, so it is refused.
    EXPECT_EQ(app.call("GET", "/api/databases/" + db_id + "/changes?since=%2B").status, 400);
    Json ctx = app.json("GET", "/api/pages/" + rec.at("page_id").get<std::string>() + "/record-context", 200);
    EXPECT_EQ(ctx.at("record"), rec);
    EXPECT_EQ(app.call("DELETE", "/api/records/" + record_id).status, 204);
  }
  // Everything is in workspace.db: a new process answers the same.
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  // With the runtime variable unset, the views still come back as they were stored at creation.
  Headless again(tmp / "data");
  Json shown = again.json("GET", "/api/databases/" + db_id, 200);
  EXPECT_EQ(shown.at("views"), database.at("views"));  // stored at creation
  EXPECT_EQ(again.json("GET", "/api/databases", 200).size(), 1u);
  EXPECT_EQ(again.json("GET", "/api/databases/" + db_id + "/records", 200).at("total"), 1);
  // The deleted record stays gone, while the total of one above counts the surviving second
  // record.
  EXPECT_EQ(again.call("GET", "/api/records/" + record_id).status, 404);
}

}  // namespace
}  // namespace brantle::local
