// The brantle program with its tray: the menu as a tray host sees it on the
// session bus (tests/support/tray-client), the windows it opens (their
// titles show the web interface's route), close-to-tray, start at login and
// the quick-note keys pressed on the X display.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brantle-core/common/json.h"
#include "desktop_gui/process.h"
#include "local/support.h"
#include "support/temp_dir.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The common limit for waiting on the tray host, windows and the database.
constexpr auto kLimit = 60s;

std::string support(const char* name) { return std::string(BRANTLE_SOURCE_DIR) + "/tests/support/" + name; }

// Wraps the text in single quotes for the shell, without escaping any quotes inside it.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string notify_log() { return read_text(std::getenv("BRANTLE_NOTIFY_LOG")); }
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The titles of the process's windows (mapped only, or all), GTK's hidden
// leader window left out.
std::multiset<std::string> titles(pid_t pid, bool visible_only = true) {
  // xdotool lists matching window ids, one per line. Each window's name is then read again and
  // kept only if it starts with "Brantle", which leaves out GTK's hidden leader window. A multiset
  // keeps two windows with the same title, such as two "Brantle" root windows.
  std::multiset<std::string> out;
  std::string ids = shell("xdotool search " + std::string(visible_only ? "--onlyvisible " : "--all ") + "--pid " +
                          std::to_string(pid) + " --name '^Brantle' 2>/dev/null");
  std::size_t at = 0;
  while (at < ids.size()) {
    auto nl = ids.find('\n', at);
    std::string id = ids.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!id.empty()) {
      std::string name = shell("xdotool getwindowname " + id + " 2>/dev/null");
      if (name.starts_with("Brantle")) out.insert(name);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// Returns the xwininfo value after "Map State: ", a prefix of 11 characters, such as "IsViewable"
// or "IsUnMapped". It returns "" when the window is gone.
std::string map_state(const std::string& window) {
  std::string info = shell("xwininfo -id " + window + " 2>/dev/null");
  auto at = info.find("Map State: ");
  if (at == std::string::npos) return "";
  auto end = info.find('\n', at);
  return info.substr(at + 11, end - at - 11);
}

class TrayApp : public ::testing::Test {
 protected:
  // The program's data folder under the test's own XDG_DATA_HOME.
  fs::path data() const { return dir_ / "share/io.harvo.desktop"; }
  fs::path db() const { return data() / "workspace.db"; }

  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> extra = {},
                               const char* program = BRANTLE_PATH) {
    // Each start gets private XDG folders, and the listed BRANTLE_* variables and APPIMAGE are
    // given no value. `extra` overrides per key, as the failed-start test does with
    // BRANTLE_DESKTOP_DATA.
    std::map<std::string, std::optional<std::string>> vars = {
        {"XDG_DATA_HOME", (dir_ / "share").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"BRANTLE_DESKTOP_DATA", std::nullopt},
        {"BRANTLE_DESKTOP_QUIET", std::nullopt},
        {"BRANTLE_DESKTOP_POSITION", std::nullopt},
        {"BRANTLE_DESKTOP_PORT", std::nullopt},
        {"APPIMAGE", std::nullopt},
    };
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(argv, vars, dir_ / "out.txt", dir_ / "err.txt");
    // Now and then the indicator library gets no session-bus connection
    // (GLib reports an invalid connection for its watcher proxy) and the
    // icon never exports itself; that start is retried once, loudly.
    if (!wait_for([&] { return tray(*child, "layout").ends_with("rc=0") ? "yes" : ""; }, 30s).empty()) return child;
    std::cerr << "the tray icon of a start never appeared; starting again. Its error output:\n" << child->err();
    child->terminate();
    // The second start is returned without checking its tray; callers find out through layout().
    return std::make_unique<Child>(argv, vars, dir_ / "out.txt", dir_ / "err.txt");
  }
  // The program's tray menu as the host reads it; empty until it is there.
  std::string layout(Child& app) {
    std::string got;
    wait_for(
        [&] {
          got = tray(app, "layout");
          return got.ends_with("rc=0") ? got : "";
        },
        kLimit);
    return got;
  }
  // Runs the tray client on the process's pid with stderr dropped, and appends the exit code.
  // Every answer therefore ends in "rc=N"; for example, the title command prints "Brantle\nrc=0".
  std::string tray(Child& app, const std::string& command) {
    return shell("/usr/bin/python3 " + support("tray-client") + " " + std::to_string(app.pid()) + " " + command +
                 " 2>/dev/null; echo \"rc=$?\"");
  }
  // A click counts only when the client prints nothing and exits 0; it is retried until kLimit
  // runs out.
  bool click(Child& app, const std::string& label) {
    return wait_for([&] { return tray(app, "click " + quoted(label)) == "rc=0" ? "clicked" : ""; }, kLimit) ==
           "clicked";
  }
  std::string pages() { return shell("sqlite3 " + quoted(db().string()) + " 'SELECT count(*) FROM pages'"); }
  std::string newest_page() {
    return shell("sqlite3 " + quoted(db().string()) + " 'SELECT page_id FROM recent ORDER BY opened_at DESC LIMIT 1'");
  }
  // Waits until a visible window of `app` is titled `title`.
  bool shows(Child& app, const std::string& title) {
    // `titles` sees mapped windows only, so a hidden window with that title does not count.
    return !wait_for([&] { return titles(app.pid()).count(title) ? "yes" : ""; }, kLimit).empty();
  }
  // Until its page has loaded the main window may lose a route set in it
  // (the start address redirects): the sync item of a standalone workspace
  // moves it to "/desktop-sync" once it runs scripts.
  bool interface_ready(Child& app) {
    // At most 12 rounds of a click and a 5 s wait, about a minute in all. The click is repeated
    // because an early one can be lost while the page loads.
    for (int i = 0; i < 12; ++i) {
      if (!click(app, "Sync now")) return false;
      if (!wait_for([&] { return titles(app.pid()).count("Brantle – /desktop-sync") ? "yes" : ""; }, 5s).empty()) {
        return true;
      }
    }
    return false;
  }
  void write_prefs(const nlohmann::json& prefs) {
    fs::create_directories(data());
    // The prefs file is replaced whole before a start, and its folder is created first, since the
    // program has not run yet.
    std::ofstream(data() / "desktop.json", std::ios::trunc) << prefs.dump();
  }
  // Parsing without exceptions: a missing or broken file gives a discarded value instead of
  // throwing.
  nlohmann::json read_prefs() { return nlohmann::json::parse(read_text(data() / "desktop.json"), nullptr, false); }

  TempDir dir_;
};

// The expected menu as the tray client prints it: one label per line, "-" for separators, and
// tray()'s exit-code line at the end.
const char* const kMenu =
    "Show Brantle\nNew page\nNew window\n-\nRecord meeting\n-\nSync now\nReload\n-\nQuit Brantle\nrc=0";

// The icon must reach the tray host on every start, also when the machine
// is busy (the library's bus connection then comes late).
TEST_F(TrayApp, TheIconIsThereOnThirtyStartsUnderLoad) {
  std::vector<std::unique_ptr<Child>> load;
  for (int i = 0; i < 3; ++i) {
    // Three shell busy loops keep the CPUs loaded for all 30 starts; they are ended when `load`
    // goes out of scope.
    load.push_back(std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "while :; do :; done"},
                                           std::map<std::string, std::optional<std::string>>{},
                                           dir_ / ("load-out-" + std::to_string(i)),
                                           dir_ / ("load-err-" + std::to_string(i))));
  }
  // BRANTLE_DESKTOP_QUIET is set to "1" here, unlike in start().
  const std::map<std::string, std::optional<std::string>> vars = {
      {"XDG_DATA_HOME", (dir_ / "share").string()}, {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"BRANTLE_DESKTOP_DATA", std::nullopt},       {"BRANTLE_DESKTOP_QUIET", "1"},
      {"BRANTLE_DESKTOP_PORT", std::nullopt},       {"APPIMAGE", std::nullopt},
  };
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("start " + std::to_string(i + 1));
    Child app({BRANTLE_PATH, "--hidden"}, vars, dir_ / "out.txt", dir_ / "err.txt");
    EXPECT_TRUE(layout(app).ends_with("rc=0")) << app.err();
    // Waiting for the exit before the next start keeps two processes from overlapping.
    app.terminate();
    // The next start must be a primary again, not a second launch.
    ASSERT_TRUE(app.wait_exit(60s));
  }
}

TEST_F(TrayApp, MenuEntriesAndWhatTheyDo) {
  auto app = start({});
  ASSERT_EQ(layout(*app), kMenu) << app->err();
  EXPECT_EQ(tray(*app, "title"), "Brantle\nrc=0");
  // Routes are only clicked once the page is known to keep them.
  ASSERT_TRUE(interface_ready(*app));
  const std::string pages_before = pages();

  ASSERT_TRUE(click(*app, "New page"));
  // The expected count is the count before the click plus one.
  const std::string added = std::to_string(std::stoi(pages_before) + 1);
  ASSERT_FALSE(wait_for([&] { return pages() == added ? "yes" : ""; }, kLimit).empty()) << pages();
  EXPECT_TRUE(shows(*app, "Brantle – /page/" + newest_page())) << ::testing::PrintToString(titles(app->pid()));

  // Two more windows, both on the interface's root (whose title is the bare name).
  ASSERT_TRUE(click(*app, "New window"));
  ASSERT_TRUE(click(*app, "New window"));
  // Both new windows sit on the root and are titled "Brantle"; with the page window that makes
  // three visible windows.
  EXPECT_FALSE(wait_for([&] { return titles(app->pid()).count("Brantle") == 2 ? "yes" : ""; }, kLimit).empty())
      << ::testing::PrintToString(titles(app->pid()));
  EXPECT_EQ(titles(app->pid()).size(), 3u);

  // A standalone workspace: the sync screen of the main window (the page's
  // route was /page/… until now).
  ASSERT_TRUE(click(*app, "Sync now"));
  EXPECT_TRUE(shows(*app, "Brantle – /desktop-sync")) << ::testing::PrintToString(titles(app->pid()));
  EXPECT_EQ(pages(), added);

  ASSERT_TRUE(click(*app, "Quit Brantle"));
  auto status = app->wait_exit(20s);
  ASSERT_TRUE(status) << "still running after Quit";
  // Quit from the menu ends the process with status 0.
  EXPECT_EQ(*status, 0) << app->err();
}

TEST_F(TrayApp, MiddleClickShowsTheHiddenMainWindowAndReloadAfterARealCloseDoesNothing) {
  // close_to_tray off, so closing the main window destroys it instead of hiding it.
  write_prefs({{"close_to_tray", false}});
  auto app = start({"--hidden"});
  ASSERT_EQ(layout(*app), kMenu) << app->err();
  std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(map_state(main), "IsUnMapped");
  // The tray client's "secondary" command, the middle click, maps the hidden main window.
  ASSERT_EQ(tray(*app, "secondary"), "rc=0");
  EXPECT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());

  // Another window keeps the process; the main one really closes.
  ASSERT_TRUE(click(*app, "New window"));
  ASSERT_FALSE(wait_for([&] { return titles(app->pid()).size() == 2 ? "yes" : ""; }, kLimit).empty());
  // The main window closes for real, while the other window keeps the process alive.
  ASSERT_TRUE(send_close(main));
  ASSERT_FALSE(wait_for([&] { return titles(app->pid()).size() == 1 ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(click(*app, "Reload"));
  std::this_thread::sleep_for(1s);  // nothing may come of it
  // Reload with no main window makes no window: even counting unmapped windows there is only one,
  // and the process still runs.
  EXPECT_EQ(titles(app->pid(), false).size(), 1u) << ::testing::PrintToString(titles(app->pid(), false));
  EXPECT_FALSE(app->wait_exit(0ms));
  // Show Brantle makes the main window again.
  ASSERT_TRUE(click(*app, "Show Brantle"));
  EXPECT_FALSE(wait_for([&] { return titles(app->pid()).size() == 2 ? "yes" : ""; }, kLimit).empty());
  app->terminate();
}

// A main window still loading keeps what the menu asked of it: right after
// start, and when a menu item makes it again after a real close.
TEST_F(TrayApp, MenuRoutesWaitForAWindowStillLoading) {
  write_prefs({{"close_to_tray", false}});
  auto app = start({});
  ASSERT_EQ(layout(*app), kMenu) << app->err();
  // The window exists before the tray does; its page need not have loaded.
  std::string main = brantle_window(app->pid());
  ASSERT_FALSE(main.empty());
  // A single click with no interface_ready first: the window must keep the route even though its
  // page may still be loading.
  ASSERT_TRUE(click(*app, "Sync now"));  // once: no retry until the page is up
  EXPECT_TRUE(shows(*app, "Brantle – /desktop-sync")) << ::testing::PrintToString(titles(app->pid()));

  ASSERT_TRUE(click(*app, "New window"));
  ASSERT_FALSE(wait_for([&] { return titles(app->pid()).size() == 2 ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(send_close(main));
  ASSERT_FALSE(wait_for([&] { return titles(app->pid()).size() == 1 ? "yes" : ""; }, kLimit).empty());
  // The expected count is taken before the click, since the click itself makes the page.
  const std::string added = std::to_string(std::stoi(pages()) + 1);
  // The main window is made again and must end on the new page; exactly two visible windows show
  // that no extra window was made.
  ASSERT_TRUE(click(*app, "New page"));  // the main window is made again, on "/"
  ASSERT_FALSE(wait_for([&] { return pages() == added ? "yes" : ""; }, kLimit).empty()) << pages();
  EXPECT_TRUE(shows(*app, "Brantle – /page/" + newest_page())) << ::testing::PrintToString(titles(app->pid()));
  EXPECT_EQ(titles(app->pid()).size(), 2u) << ::testing::PrintToString(titles(app->pid()));
  app->terminate();
}

// Two starts share the same data folder. The hint comes only on the first close of the first
// start, and tray_hint_shown in the prefs keeps it from coming on any later close or start.
TEST_F(TrayApp, CloseGoesToTheTrayAndTheHintComesOnce) {
  const std::size_t hints_before = count_of(notify_log(), "Brantle is still running");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto app = start({});
    ASSERT_EQ(layout(*app), kMenu) << app->err();
    std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
    ASSERT_FALSE(main.empty());
    ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
    // Each close only unmaps the window and the process keeps running; Show Brantle maps it again.
    for (int close = 0; close < 2; ++close) {
      ASSERT_TRUE(send_close(main));
      ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsUnMapped" ? "yes" : ""; }, kLimit).empty());
      EXPECT_FALSE(app->wait_exit(0ms)) << "the process ended";
      if (run == 0 && close == 0) {
        ASSERT_FALSE(wait_for(
                         [&] {
                           return count_of(notify_log(), "Brantle is still running") > hints_before ? "yes" : "";
                         },
                         kLimit)
                         .empty());
        EXPECT_NE(notify_log().find("It keeps syncing in the background. Open it or quit from the tray icon."),
                  std::string::npos);
        EXPECT_EQ(read_prefs()["tray_hint_shown"], true) << read_prefs().dump();
      }
      ASSERT_TRUE(click(*app, "Show Brantle"));
      ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
    }
    app->terminate();
  }
  // Over both starts and four closes, exactly one hint was added to the log.
  EXPECT_EQ(count_of(notify_log(), "Brantle is still running"), hints_before + 1);
}

TEST_F(TrayApp, WithNotificationsOffTheHintIsNeverShown) {
  const std::size_t hints_before = count_of(notify_log(), "Brantle is still running");
  // With notifications off, the hint is still marked as shown after the first close, so turning
  // notifications back on later never brings it.
  write_prefs({{"notifications", false}});
  {
    auto app = start({});
    ASSERT_EQ(layout(*app), kMenu) << app->err();
    std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
    ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
    ASSERT_TRUE(send_close(main));
    ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsUnMapped" ? "yes" : ""; }, kLimit).empty());
    ASSERT_FALSE(wait_for([&] { return read_prefs()["tray_hint_shown"] == true ? "yes" : ""; }, kLimit).empty());
    app->terminate();
  }
  // Read, change and write back, so tray_hint_shown stays true while notifications are turned on.
  auto prefs = read_prefs();
  prefs["notifications"] = true;
  write_prefs(prefs);
  auto app = start({});
  std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
  ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(send_close(main));
  ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsUnMapped" ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(click(*app, "Quit Brantle")) << app->err();
  ASSERT_TRUE(app->wait_exit(20s));
  // The close with notifications on added no hint.
  EXPECT_EQ(count_of(notify_log(), "Brantle is still running"), hints_before);
}

TEST_F(TrayApp, WithCloseToTrayOffOrForOtherWindowsTheCloseCloses) {
  // A "window-" window closes whatever the setting says.
  {
    auto app = start({});
    ASSERT_EQ(layout(*app), kMenu) << app->err();
    std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
    ASSERT_TRUE(click(*app, "New window"));
    ASSERT_FALSE(wait_for([&] { return titles(app->pid()).size() == 2 ? "yes" : ""; }, kLimit).empty());
    // The exact title "Brantle" matches only root-route windows; the loop picks the matching id
    // that is not the main window.
    std::string ids = shell("xdotool search --onlyvisible --pid " + std::to_string(app->pid()) + " --name '^Brantle$'");
    std::string other;
    for (std::size_t at = 0; at < ids.size();) {
      auto nl = ids.find('\n', at);
      std::string id = ids.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!id.empty() && id != main) other = id;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    ASSERT_FALSE(other.empty()) << ids;
    ASSERT_TRUE(send_close(other));
    // Counting unmapped windows too, only one is left, so the other window was destroyed rather
    // than hidden, even with close_to_tray on.
    ASSERT_FALSE(wait_for([&] { return titles(app->pid(), false).size() == 1 ? "yes" : ""; }, kLimit).empty());
    app->terminate();
  }
  // close_to_tray off and only one window: closing it ends the process with status 0.
  write_prefs({{"close_to_tray", false}});
  auto app = start({});
  std::string main = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
  ASSERT_FALSE(wait_for([&] { return map_state(main) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(send_close(main));
  auto status = app->wait_exit(20s);
  ASSERT_TRUE(status) << "still running after its only window was closed";
  EXPECT_EQ(*status, 0) << app->err();
}

TEST_F(TrayApp, AfterAFailedStartOnlyShowReloadAndQuitAct) {
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  // BRANTLE_DESKTOP_DATA points at a regular file, so the data folder cannot be made, yet the tray
  // still shows the full menu.
  auto app = start({}, {{"BRANTLE_DESKTOP_DATA", blocker.string()}});
  ASSERT_EQ(layout(*app), kMenu) << app->err();
  std::string page = wait_for([&] { return brantle_window(app->pid()); }, kLimit);
  ASSERT_FALSE(page.empty());
  for (const char* label : {"New window", "Sync now", "Record meeting", "New page", "Reload"}) {
    ASSERT_TRUE(click(*app, label)) << label;
  }
  std::this_thread::sleep_for(1s);  // nothing may come of them
  // None of those items made a window, and no default data folder appeared either.
  EXPECT_EQ(titles(app->pid(), false).size(), 1u) << ::testing::PrintToString(titles(app->pid(), false));
  EXPECT_FALSE(fs::exists(dir_ / "share/io.harvo.desktop"));

  // Unmapped only once shown: a map still on its way would undo the unmap.
  ASSERT_FALSE(wait_for([&] { return map_state(page) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
  shell("xdotool windowunmap --sync " + page);
  // windowunmap --sync returns only after the unmap, so the state can be read at once.
  ASSERT_EQ(map_state(page), "IsUnMapped");
  // Show Brantle still works after the failed start and maps the page window again.
  ASSERT_TRUE(click(*app, "Show Brantle"));
  EXPECT_FALSE(wait_for([&] { return map_state(page) == "IsViewable" ? "yes" : ""; }, kLimit).empty());
  ASSERT_TRUE(click(*app, "Quit Brantle"));
  auto status = app->wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << app->err();
}

// brantle-headless --desktop: the desktop program that prints its start
// address, so the test can use the settings API.
class TrayWithApi : public TrayApp {
 protected:
  void launch(std::map<std::string, std::optional<std::string>> extra = {}) {
    // The headless binary with --desktop is expected to print exactly one line: the start address.
    app_ = start({"--desktop"}, std::move(extra), BRANTLE_HEADLESS_PATH);
    std::string out = wait_for([&] { return app_->out(); }, kLimit);
    static const std::regex address("http://127\\.0\\.0\\.1:(\\d+)/__brantle/start\\?key=([0-9a-f]{64})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, address)) << out << app_->err();
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    cookie_ = "brantle_desktop=" + m[2].str();
  }
  Reply call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie_}};
    // Content-Type is sent only with a body, so GET calls carry just the cookie.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return request(port_, method, target, headers, body);
  }
  nlohmann::json system() {
    Reply r = call("GET", "/api/desktop/system");
    // The status is checked without stopping the test; a bad body parses to a discarded value.
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::unique_ptr<Child> app_;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

TEST_F(TrayWithApi, StartAtLoginWritesAndRemovesTheEntry) {
  launch();
  // The autostart entry lives under the test's XDG_CONFIG_HOME.
  const fs::path entry = dir_ / "config/autostart/io.harvo.desktop.desktop";
  EXPECT_EQ(system()["start_at_login"], false);
  Reply r = call("PATCH", "/api/desktop/system", R"({"start_at_login":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = read_text(entry);
  // The Exec line holds the headless binary's canonical path in double quotes, followed by
  // --hidden.
  EXPECT_NE(text.find("Exec=\"" + fs::canonical(BRANTLE_HEADLESS_PATH).string() + "\" --hidden\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_EQ(system()["start_at_login"], true);
  // Written under another name and renamed: nothing else in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  r = call("PATCH", "/api/desktop/system", R"({"start_at_login":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(system()["start_at_login"], false);

  // The autostart folder is replaced by a file, so the write fails with a 500 whose message ends
  // in the system error. start_at_login then reads null instead of true or false.
  fs::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "not a folder";
  r = call("PATCH", "/api/desktop/system", R"({"start_at_login":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false)["error"],
            "Internal error: Unable to change start at login: Not a directory")
      << r.body;
  EXPECT_TRUE(system()["start_at_login"].is_null());
}

TEST_F(TrayWithApi, QuickNoteKeysMakeOnePagePerPress) {
  launch();
  std::string main = wait_for([&] { return brantle_window(app_->pid()); }, kLimit);
  ASSERT_FALSE(main.empty()) << app_->err();
  // The default keys were grabbed at start, so there is no message.
  ASSERT_TRUE(system()["shortcut_error"].is_null()) << system().dump();
  ASSERT_TRUE(interface_ready(*app_));
  int expected = std::stoi(pages());
  struct Press {
    const char* name;
    const char* keys;  // xdotool commands
  };
  // A single press, a long hold and a second press without a release must each make exactly one
  // page.
  const Press presses[] = {
      {"a press", "key super+alt+n"},
      {"held for 2 s", "keydown super+alt+n sleep 2 keyup super+alt+n"},
      {"pressed again without a release", "keydown super+alt+n keydown super+alt+n keyup super+alt+n"},
  };
  for (const auto& press : presses) {
    SCOPED_TRACE(press.name);
    shell(std::string("xdotool ") + press.keys);
    ++expected;
    ASSERT_FALSE(wait_for([&] { return pages() == std::to_string(expected) ? "yes" : ""; }, kLimit).empty())
        << pages() << app_->err();
    EXPECT_TRUE(shows(*app_, "Brantle – /page/" + newest_page())) << ::testing::PrintToString(titles(app_->pid()));
    // A second page arriving late from the same press would show up within this second.
    std::this_thread::sleep_for(1s);  // no second page comes late
    EXPECT_EQ(pages(), std::to_string(expected));
  }

  // Turned off: the keys make nothing.
  ASSERT_EQ(call("PATCH", "/api/desktop/system", R"({"quick_note_shortcut":false})").status, 200);
  shell("xdotool key super+alt+n");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pages(), std::to_string(expected));

  // Other keys register as written.
  ASSERT_EQ(call("PATCH", "/api/desktop/system", R"({"quick_note_shortcut":true,"shortcut":"Ctrl+Alt+Space"})").status,
            200);
  EXPECT_TRUE(system()["shortcut_error"].is_null());
  shell("xdotool key ctrl+alt+space");
  ++expected;
  EXPECT_FALSE(wait_for([&] { return pages() == std::to_string(expected) ? "yes" : ""; }, kLimit).empty()) << pages();
  app_->terminate();
}

// The keys pressed as soon as the start address is out, long before the
// window has painted: the new page is where the window ends.
TEST_F(TrayWithApi, QuickNoteRightAfterStartEndsOnItsPage) {
  launch();
  const std::string added = std::to_string(std::stoi(pages()) + 1);
  // Pressed as soon as the start address is printed, before any window has been waited for.
  shell("xdotool key super+alt+n");
  ASSERT_FALSE(wait_for([&] { return pages() == added ? "yes" : ""; }, kLimit).empty()) << pages() << app_->err();
  const std::string wanted = "Brantle – /page/" + newest_page();
  EXPECT_TRUE(shows(*app_, wanted)) << ::testing::PrintToString(titles(app_->pid()));
  // After a second the window still shows the new page exactly once.
  std::this_thread::sleep_for(1s);  // nothing moves it away again
  EXPECT_EQ(titles(app_->pid()).count(wanted), 1u) << ::testing::PrintToString(titles(app_->pid()));
  app_->terminate();
}

TEST_F(TrayWithApi, KeysAnotherClientHoldsGiveTheMessage) {
  // The helper holds Win+Alt+N before the program starts, so the program's own grab of the default
  // keys fails at start.
  Child grabber({"/usr/bin/python3", support("grab-keys")}, {}, dir_ / "grab.out", dir_ / "grab.err");
  ASSERT_EQ(wait_for([&] { return grabber.out(); }, 20s), "grabbed\n") << grabber.err();
  launch();
  std::string main = wait_for([&] { return brantle_window(app_->pid()); }, kLimit);
  ASSERT_FALSE(main.empty()) << app_->err();
  EXPECT_EQ(system()["shortcut_error"], "Win+Alt+N is used by another app. Choose other keys.");
  const std::string before = pages();
  shell("xdotool key super+alt+n");
  std::this_thread::sleep_for(1s);
  // The held keys reach the helper, not the program, so no page is made.
  EXPECT_EQ(pages(), before);

  // Choosing other keys clears the message.
  ASSERT_EQ(call("PATCH", "/api/desktop/system", R"({"shortcut":"Ctrl+Shift+Alt+Space"})").status, 200);
  EXPECT_TRUE(system()["shortcut_error"].is_null());
  app_->terminate();
}

TEST_F(TrayWithApi, RecordFromTheTrayAndQuitDuringARecording) {
  launch();
  ASSERT_EQ(layout(*app_), kMenu) << app_->err();
  ASSERT_TRUE(click(*app_, "Record meeting"));
  ASSERT_FALSE(wait_for(
                   [&] {
                     std::error_code ec;
                     // The error_code overloads keep a meetings folder that does not exist yet
                     // from throwing while the loop polls.
                     return fs::exists(data() / "meetings", ec) && !fs::is_empty(data() / "meetings", ec) ? "yes" : "";
                   },
                   kLimit)
                   .empty())
      << app_->err();
  // While recording, the menu item reads "Stop recording" and the title changes.
  EXPECT_FALSE(wait_for([&] { return tray(*app_, "layout").find("Stop recording") != std::string::npos ? "y" : ""; },
                        kLimit)
                   .empty());
  EXPECT_EQ(tray(*app_, "title"), "Brantle: recording a meeting\nrc=0");
  ASSERT_EQ(call("GET", "/api/desktop/meeting").status, 200);

  ASSERT_TRUE(click(*app_, "Stop recording"));
  // After stopping, the menu is back to kMenu exactly.
  EXPECT_FALSE(wait_for([&] { return tray(*app_, "layout") == kMenu ? "y" : ""; }, kLimit).empty());
  EXPECT_EQ(tray(*app_, "title"), "Brantle\nrc=0");

  ASSERT_TRUE(click(*app_, "Record meeting"));
  ASSERT_FALSE(wait_for([&] { return tray(*app_, "title") == "Brantle: recording a meeting\nrc=0" ? "y" : ""; },
                        kLimit)
                   .empty());
  // Quit while a second recording runs must still end the process with status 0.
  ASSERT_TRUE(click(*app_, "Quit Brantle"));
  auto status = app_->wait_exit(20s);
  ASSERT_TRUE(status) << "still running after Quit";
  EXPECT_EQ(*status, 0) << app_->err();
}

}  // namespace
}  // namespace brantle::testing
