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
#include "local/support.h"

extern char** environ;

namespace brantle::local {
namespace {

using testing::Reply;
using testing::TempDir;

// A running brantle-headless on `data`, stopped with SIGTERM at the end.
class Headless {
 public:
  explicit Headless(const std::filesystem::path& data) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = BRANTLE_HEADLESS_PATH, dir = data.string();
    char* argv[] = {exe.data(), dir.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "http://127.0.0.1:{port}/__brantle/start?key={token}\n"
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    auto colon = line.find(':', 7), slash = line.find('/', colon);
    auto key = line.find("key=");
    EXPECT_TRUE(colon != std::string::npos && slash != std::string::npos && key != std::string::npos) << line;
    if (colon == std::string::npos || slash == std::string::npos || key == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, slash - colon - 1)));
    cookie_ = "brantle_desktop=" + line.substr(key + 4);
  }
  ~Headless() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::request(port_, method, target, {{"Cookie", cookie_}, {"Content-Type", "application/json"}}, body);
  }
  Json json(const std::string& method, const std::string& target, int status, const std::string& body = "") {
    Reply r = call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return parse_json(r.body).value_or(Json());
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST(DatabasesHeadless, DatabaseRecordsAndChangesOverLoopback) {
  TempDir tmp;
  testing::EnvGuard env;
  env.set("BRANTLE_DESKTOP_PORT", "0");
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
    EXPECT_EQ(database.at("views")[1].at("id"), Uuid::new_v5(id, "default-view").to_string());
    EXPECT_EQ(database.at("views")[2].at("group_by"), "s");

    Json rec = app.json("POST", "/api/databases/" + db_id + "/records", 201,
                        R"({"title":"A","properties":{"x":1}})");
    record_id = rec.at("id").get<std::string>();
    app.json("POST", "/api/databases/" + db_id + "/records", 201, R"({"title":"b"})");
    Json list = app.json("GET", "/api/databases/" + db_id + "/records?q=%20A%20", 200);
    EXPECT_EQ(list.at("total"), 1);
    EXPECT_EQ(list.at("records")[0], rec);
    auto since = std::to_string(list.at("revision").get<std::int64_t>());
    EXPECT_EQ(app.json("GET", "/api/databases/" + db_id + "/changes?since=" + since, 200).at("changed"), false);
    EXPECT_EQ(app.call("GET", "/api/databases/" + db_id + "/changes?since=%2B").status, 400);
    Json ctx = app.json("GET", "/api/pages/" + rec.at("page_id").get<std::string>() + "/record-context", 200);
    EXPECT_EQ(ctx.at("record"), rec);
    EXPECT_EQ(app.call("DELETE", "/api/records/" + record_id).status, 204);
  }
  // Everything is in workspace.db: a new process answers the same.
  env.unset("BRANTLE_DESKTOP_RUNTIME");
  Headless again(tmp / "data");
  Json shown = again.json("GET", "/api/databases/" + db_id, 200);
  EXPECT_EQ(shown.at("views"), database.at("views"));  // stored at creation
  EXPECT_EQ(again.json("GET", "/api/databases", 200).size(), 1u);
  EXPECT_EQ(again.json("GET", "/api/databases/" + db_id + "/records", 200).at("total"), 1);
  EXPECT_EQ(again.call("GET", "/api/records/" + record_id).status, 404);
}

}  // namespace
}  // namespace brantle::local
