// Launches of the brantle program in a real desktop session: links handed
// from a second launch to the first, the guard electing one primary, the
// scheme registered with the desktop, and the peers the primary refuses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop_gui/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brantle::testing {
namespace {

constexpr auto kStartLimit = 120s;  // WebKit's first start on a busy machine
constexpr const char* kId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kRouteTitle = "Brantle \u2013 /page/";

// The main window of `pid`: titled "Brantle", or "Brantle – <route>" once
// the interface moved (GTK's leader window is named "brantle").
std::string main_window(pid_t pid) {
  std::string ids = shell("xdotool search --all --pid " + std::to_string(pid) + " --name '^Brantle' 2>/dev/null");
  std::istringstream lines(ids);
  for (std::string id; std::getline(lines, id);) {
    std::string name = shell("xdotool getwindowname " + id + " 2>/dev/null");
    if (name == "Brantle" || name.starts_with("Brantle \u2013 ")) return id;
  }
  return "";
}

std::string title(const std::string& window) { return shell("xdotool getwindowname " + window + " 2>/dev/null"); }

std::string map_state(const std::string& window) {
  std::smatch m;
  std::string info = shell("xwininfo -id " + window);
  static const std::regex state("Map State: (\\w+)");
  return std::regex_search(info, m, state) ? m[1].str() : "";
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Every process below `pid` (WebKit's), deepest last.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream lines(shell("pgrep -P " + std::to_string(pid)));
  for (std::string line; std::getline(lines, line);) {
    pid_t child = std::stoi(line);
    out.push_back(child);
    for (pid_t below : descendants(child)) out.push_back(below);
  }
  return out;
}

bool gone(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Ends a launch and waits for its web processes too, so that nothing of it
// still writes into the session's folders when the next test (or the
// session's clean-up) starts.
void stop(Child& child) {
  const auto below = descendants(child.pid());
  child.terminate();
  wait_for(
      [&]() -> std::string {
        for (pid_t p : below) {
          if (!gone(p)) return "";
        }
        return "all";
      },
      10s);
  for (pid_t p : below) {
    if (!gone(p)) ::kill(p, SIGKILL);
  }
}

// Waits until the window shows its page (more than a blank surface): a
// link that comes while the start address is still being redirected would
// be moved away with it.
bool painted(const std::string& window, const fs::path& shot) {
  return !wait_for(
              [&]() -> std::string {
                shell("import -window " + window + " " + shot.string() + " 2>/dev/null");
                std::string n = shell("convert " + shot.string() + " -format %k info: 2>/dev/null");
                return !n.empty() && std::stoi(n) > 16 ? "painted" : "";
              },
              60s)
              .empty();
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir());
    ::chmod(run_dir().c_str(), 0700);
  }
  fs::path run_dir() const { return dir_ / "run"; }
  fs::path socket() const { return run_dir() / "io.harvo.desktop/socket"; }
  fs::path data(const std::string& home = "") const { return dir_ / home / "share/io.harvo.desktop"; }

  // Each test has its own runtime folder (so its own guard) and XDG folders.
  std::map<std::string, std::optional<std::string>> env(const std::string& home = "") const {
    return {
        {"XDG_RUNTIME_DIR", run_dir().string()},
        {"XDG_DATA_HOME", (dir_ / home / "share").string()},
        {"XDG_CONFIG_HOME", (dir_ / home / "config").string()},
        {"BRANTLE_DESKTOP_QUIET", "1"},
        {"MESA_SHADER_CACHE_DISABLE", "true"},
        {"BRANTLE_DESKTOP_DATA", std::nullopt},
        {"BRANTLE_DESKTOP_PORT", std::nullopt},
        {"BRANTLE_DESKTOP_REGISTER_LINKS", std::nullopt},
        {"APPIMAGE", std::nullopt},
    };
  }
  // The same variables as a prefix of a shell command.
  std::string env_prefix(const std::string& home = "") const {
    // env reads its options before the first assignment.
    std::string unset, set;
    for (const auto& [k, v] : env(home)) {
      if (v) set += " " + k + "=" + quoted(*v);
      else unset += " -u " + k;
    }
    return "env" + unset + set + " ";
  }
  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> extra = {},
                               const std::string& home = "", const char* program = BRANTLE_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto vars = env(home);
    for (auto& [k, v] : extra) vars[k] = v;
    const std::string n = std::to_string(++children_);
    return std::make_unique<Child>(argv, vars, dir_ / ("out-" + n), dir_ / ("err-" + n));
  }
  std::string window_of(Child& child) {
    return wait_for([&] { return main_window(child.pid()); }, kStartLimit);
  }
  // A second launch: it must end with 0, silently.
  void hand_over(const std::vector<std::string>& args) {
    auto second = start(args);
    auto status = second->wait_exit(60s);
    ASSERT_TRUE(status) << "the second launch still runs";
    EXPECT_EQ(*status, 0) << second->err();
    EXPECT_EQ(second->err(), "");
    EXPECT_EQ(second->out(), "");
  }
  std::string sql(const std::string& query, const std::string& home = "") const {
    return shell("sqlite3 " + quoted((data(home) / "workspace.db").string()) + " " + quoted(query) + " 2>&1");
  }
  std::string title_when(const std::string& window, const std::string& wanted) {
    return wait_for([&] { return title(window) == wanted ? wanted : ""; }, 60s);
  }

  TempDir dir_;
  int children_ = 0;
};

TEST_F(Launch, ALinkIsHandedToTheFirstInstance) {
  auto first = start({});
  std::string window = window_of(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  const fs::path prefs = data() / "desktop.json";
  ASSERT_FALSE(wait_for([&] { return fs::exists(prefs) ? "yes" : ""; }, 30s).empty());
  const std::string prefs_before = read_text(prefs);
  const auto prefs_time = fs::last_write_time(prefs);
  const std::string first_err = first->err();
  ASSERT_TRUE(painted(window, dir_ / "shot.png"));

  hand_over({"brantle://page/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"});
  EXPECT_EQ(title_when(window, kRouteTitle + kId), kRouteTitle + kId) << title(window);
  // The second launch wrote nothing: no migration line, the settings as
  // they were, and the first instance kept its window.
  EXPECT_EQ(read_text(prefs), prefs_before);
  EXPECT_EQ(fs::last_write_time(prefs), prefs_time);
  EXPECT_EQ(first->err(), first_err);
  EXPECT_FALSE(first->wait_exit(0ms));

  // A script-like link gives no action: the interface stays where it was.
  hand_over({"brantle://page/');document.title='x';//"});
  hand_over({"brantle://database/" + std::string(kId)});
  EXPECT_EQ(title_when(window, "Brantle \u2013 /database/" + std::string(kId)),
            "Brantle \u2013 /database/" + std::string(kId));
  stop(*first);
}

// The page's web process ends under the running window: the window loads
// the interface again, and a link that comes after still reaches its route.
TEST_F(Launch, ALinkAfterTheWebProcessEndedReachesItsRoute) {
  auto first = start({});
  std::string window = window_of(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  ASSERT_TRUE(painted(window, dir_ / "shot.png"));

  const auto web_processes = [&] {
    std::vector<pid_t> found;
    for (pid_t p : descendants(first->pid())) {
      if (read_text("/proc/" + std::to_string(p) + "/comm").starts_with("WebKitWebProces") && !gone(p)) {
        found.push_back(p);
      }
    }
    return found;
  };
  const auto before = web_processes();
  ASSERT_EQ(before.size(), 1u);
  ::kill(before[0], SIGKILL);
  // The window loads its page again, in a new web process.
  ASSERT_FALSE(wait_for(
                   [&]() -> std::string {
                     auto now = web_processes();
                     return now.size() == 1 && now[0] != before[0] ? "again" : "";
                   },
                   kStartLimit)
                   .empty());
  hand_over({"brantle://page/" + std::string(kId)});
  EXPECT_EQ(title_when(window, kRouteTitle + kId), kRouteTitle + kId) << title(window);
  EXPECT_FALSE(first->wait_exit(0ms));
  stop(*first);
}

// Without a link (and with more than one argument) a second launch only
// brings the hidden window forward.
TEST_F(Launch, ASecondLaunchWithoutOneLinkOnlyShowsTheWindow) {
  const std::vector<std::vector<std::string>> cases = {{}, {"brantle://new", "brantle://page/" + std::string(kId)}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    auto first = start({"--hidden"});
    std::string window = window_of(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    EXPECT_EQ(map_state(window), "IsUnMapped");
    ASSERT_FALSE(wait_for([&] { return fs::exists(data() / "workspace.db") ? "yes" : ""; }, 30s).empty());
    const std::string pages = sql("select count(*) from pages");

    hand_over(args);
    EXPECT_EQ(wait_for([&] { return map_state(window) == "IsViewable" ? "shown" : ""; }, 30s), "shown");
    EXPECT_EQ(title(window), "Brantle");
    EXPECT_EQ(sql("select count(*) from pages"), pages);
    stop(*first);
  }
}

TEST_F(Launch, TheRegisteredSchemeBringsDesktopLinksToTheFirstInstance) {
  auto first = start({}, {{"BRANTLE_DESKTOP_REGISTER_LINKS", "1"}});
  std::string window = window_of(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  const std::string entry = read_text(dir_ / "share/applications/io.harvo.desktop.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/brantle;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + fs::canonical(BRANTLE_PATH).string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(read_text(dir_ / "config/mimeapps.list").find("x-scheme-handler/brantle=io.harvo.desktop.desktop;"),
            std::string::npos);
  EXPECT_EQ(shell(env_prefix() + "xdg-mime query default x-scheme-handler/brantle"), "io.harvo.desktop.desktop");

  ASSERT_FALSE(wait_for([&] { return fs::exists(data() / "workspace.db") ? "yes" : ""; }, 30s).empty());
  const int pages = std::stoi(sql("select count(*) from pages"));
  const int recent = std::stoi(sql("select count(*) from recent"));
  ASSERT_TRUE(painted(window, dir_ / "shot.png"));
  shell(env_prefix() + "gio open brantle://new >/dev/null 2>&1");
  ASSERT_EQ(wait_for([&] { return sql("select count(*) from pages") == std::to_string(pages + 1) ? "one" : ""; },
                     60s),
            "one");
  EXPECT_EQ(sql("select count(*) from recent"), std::to_string(recent + 1));
  const std::string id = sql("select page_id from recent order by opened_at desc limit 1");
  EXPECT_EQ(title_when(window, kRouteTitle + id), kRouteTitle + id) << title(window);
  stop(*first);
}

TEST_F(Launch, OnlyAppImageOrExactlyOneAsksForTheRegistration) {
  struct Case {
    const char* variable;
    const char* value;
    bool registers;
  };
  const Case cases[] = {
      {"APPIMAGE", "", true},
      {"BRANTLE_DESKTOP_REGISTER_LINKS", "true", false},
      {"BRANTLE_DESKTOP_REGISTER_LINKS", "01", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const std::string home = "case-" + std::to_string(++n);
    auto first = start({"--hidden"}, {{c.variable, c.value}}, home);
    ASSERT_FALSE(window_of(*first).empty()) << first->err();
    EXPECT_EQ(fs::exists(dir_ / home / "share/applications/io.harvo.desktop.desktop"), c.registers);
    EXPECT_EQ(fs::exists(dir_ / home / "config/mimeapps.list"), c.registers);
    stop(*first);
  }
}

// A link the first launch carries: New makes its page before the window,
// whose start address then leads to it; it shows even under --hidden.
TEST_F(Launch, ALinkAtStartSetsTheStartRouteAndShowsTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
    bool new_page;
  };
  const Case cases[] = {
      {{"--hidden", "brantle://new"}, true, true},
      {{"--hidden"}, false, false},
      {{"--hidden", "brantle://nothing"}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::string home = "case-" + std::to_string(++n);
    // The headless tool runs desktop mode behind its own flag.
    std::vector<std::string> args{"--desktop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto first = start(args, {}, home, BRANTLE_HEADLESS_PATH);
    std::string window = window_of(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    std::string address = wait_for([&] { return first->out(); }, 30s);
    // The window can be listed a moment before it is mapped: a visible one
    // is waited for.
    if (c.visible) {
      wait_for([&] { return map_state(window) == "IsViewable" ? std::string("mapped") : std::string(); }, 10s);
    }
    EXPECT_EQ(map_state(window), c.visible ? "IsViewable" : "IsUnMapped");
    std::smatch m;
    static const std::regex with_route("key=[0-9a-f]{64}#/page/([0-9a-f-]{36})\n");
    if (c.new_page) {
      ASSERT_TRUE(std::regex_search(address, m, with_route)) << address;
      const std::string ids = sql("select id from pages", home);
      EXPECT_NE(ids.find(m[1].str()), std::string::npos) << ids;
      EXPECT_EQ(title_when(window, kRouteTitle + m[1].str()), kRouteTitle + m[1].str());
    } else {
      EXPECT_EQ(address.find('#'), std::string::npos) << address;
    }
    stop(*first);
  }
}

// Links that come while the window is still on the start address (its
// redirect, the first load) are kept and applied once the interface has
// loaded, the last one winning; nothing here waits for the first paint.
TEST_F(Launch, LinksBeforeTheFirstPaintAreKept) {
  const std::string page = "/page/" + std::string(kId);
  const std::string database = "/database/" + std::string(kId);
  struct Case {
    const char* name;
    std::vector<std::string> first;   // the first launch's own arguments
    std::vector<std::string> handed;  // second launches, one link each, at once
    std::string route;                // empty: the new page's
  };
  const Case cases[] = {
      {"a page link", {}, {"brantle://page/{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"}, page},
      {"a new page", {}, {"brantle://new"}, ""},
      {"the last of two", {}, {"brantle://page/" + std::string(kId), "brantle://database/" + std::string(kId)}, database},
      {"a cold start with a link", {"brantle://page/" + std::string(kId)}, {}, page},
      {"a cold start with a link, then another", {"brantle://page/" + std::string(kId)},
       {"brantle://database/" + std::string(kId)}, database},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = "case-" + std::to_string(++n);
    // The socket a stopped primary left would take the hand-over below.
    fs::remove(socket());
    auto first = start(c.first, {}, home);
    // Only the guard is waited for: the socket is bound before GTK starts.
    ASSERT_FALSE(wait_for([&] { return fs::exists(socket()) ? "yes" : ""; }, 30s).empty()) << first->err();
    for (const auto& link : c.handed) {
      auto second = start({link}, {}, home);
      auto status = second->wait_exit(60s);
      ASSERT_TRUE(status) << "the second launch still runs";
      EXPECT_EQ(*status, 0) << second->err();
    }
    std::string window = window_of(*first);
    ASSERT_FALSE(window.empty()) << first->err();
    std::string route = c.route;
    if (route.empty()) {
      ASSERT_FALSE(wait_for([&] { return sql("select count(*) from recent", home) == "1" ? "yes" : ""; }, 60s).empty());
      route = "/page/" + sql("select page_id from recent", home);
    }
    const std::string wanted = "Brantle \u2013 " + route;
    EXPECT_EQ(title_when(window, wanted), wanted) << title(window);
    std::this_thread::sleep_for(1s);  // and no earlier route comes late
    EXPECT_EQ(title(window), wanted);
    stop(*first);
  }
}

TEST_F(Launch, TenLaunchesAtOnceElectOnePrimary) {
  std::vector<std::unique_ptr<Child>> launches;
  for (int i = 0; i < 10; ++i) launches.push_back(start({}));
  std::vector<Child*> running;
  wait_for(
      [&]() -> std::string {
        running.clear();
        for (auto& l : launches) {
          if (!l->wait_exit(0ms)) running.push_back(l.get());
        }
        return running.size() <= 1 ? "settled" : "";
      },
      kStartLimit);
  ASSERT_EQ(running.size(), 1u);
  for (auto& l : launches) {
    if (l.get() == running[0]) continue;
    EXPECT_EQ(l->wait_exit(0ms), 0) << l->err();
  }
  ASSERT_FALSE(window_of(*running[0]).empty()) << running[0]->err();
  // One local server: the one primary's; the nine never got that far.
  EXPECT_EQ(shell("xdotool search --all --name '^Brantle$' | while read w; do "
                  "[ \"$(xdotool getwindowname $w)\" = Brantle ] && echo $w; done | wc -l"),
            "1");
  stop(*running[0]);
}

TEST_F(Launch, AfterTheKillOfThePrimaryTheNextLaunchIsPrimary) {
  auto first = start({});
  ASSERT_FALSE(window_of(*first).empty()) << first->err();
  // Only the primary dies; its web processes may linger a moment and must
  // not hold the guard (its descriptors are close-on-exec).
  const auto orphans = descendants(first->pid());
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(10s));
  ASSERT_TRUE(fs::exists(socket()));  // left behind

  auto next = start({"brantle://page/" + std::string(kId)});
  std::string window = window_of(*next);
  ASSERT_FALSE(window.empty()) << next->err();
  EXPECT_EQ(title_when(window, kRouteTitle + kId), kRouteTitle + kId);
  hand_over({"brantle://database/" + std::string(kId)});
  EXPECT_EQ(title_when(window, "Brantle \u2013 /database/" + std::string(kId)),
            "Brantle \u2013 /database/" + std::string(kId));
  stop(*next);
  for (pid_t p : orphans) {
    if (!gone(p)) ::kill(p, SIGKILL);
  }
}

// Bad peers: another user's connection (let in by loosened permissions, to
// show the check of the peer's user on its own), 10 MB of garbage and a
// silent peer. Each is closed, nothing happens, and a good launch right
// after still works.
TEST_F(Launch, RefusedPeersChangeNothing) {
  auto first = start({});
  std::string window = window_of(*first);
  ASSERT_FALSE(window.empty()) << first->err();
  ASSERT_FALSE(wait_for([&] { return fs::exists(data() / "workspace.db") ? "yes" : ""; }, 30s).empty());
  const std::string pages = sql("select count(*) from pages");
  const std::string client = std::string(BRANTLE_LAUNCH_CLIENT) + " " + quoted(socket().string());
  ASSERT_TRUE(painted(window, dir_ / "shot.png"));

  if (::geteuid() == 0) {
    for (const fs::path& p : {dir_.path(), run_dir(), run_dir() / "io.harvo.desktop"}) ::chmod(p.c_str(), 0711);
    ::chmod(socket().c_str(), 0777);
    EXPECT_EQ(shell("cd / && setpriv --reuid=nobody --regid=nogroup --clear-groups " + client +
                    " frame brantle brantle://new"),
              "closed");
  }
  EXPECT_EQ(shell(client + " garbage 10000000"), "closed");
  EXPECT_EQ(shell(client + " silent"), "closed");
  EXPECT_EQ(shell(client + " frame brantle brantle://page/" + kId), "closed");
  EXPECT_EQ(title_when(window, kRouteTitle + kId), kRouteTitle + kId);
  EXPECT_EQ(sql("select count(*) from pages"), pages);
  stop(*first);
}

TEST_F(Launch, NewWhileTheLocalServerFailedCreatesNothing) {
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto first = start({}, {{"BRANTLE_DESKTOP_DATA", blocker.string()}});
  ASSERT_FALSE(wait_for([&] { return brantle_window(first->pid()); }, kStartLimit).empty()) << first->err();
  hand_over({"brantle://new"});
  // The launch after it is handled after it: once its window state shows,
  // the first one's had its turn.
  hand_over({});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_text(getenv("BRANTLE_NOTIFY_LOG")).find("Unable to create a page"), std::string::npos);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(first->wait_exit(0ms));
  stop(*first);
}

}  // namespace
}  // namespace brantle::testing
