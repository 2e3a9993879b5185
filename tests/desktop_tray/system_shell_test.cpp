// The shell bridge in this process, inside the suite's desktop session
// (Xvfb, a private session bus, the notification log): the recording
// indicator from another thread, reveal through a file manager on the bus or
// the opener, notifications as the bus sees them, the quick-note keys'
// conversions, and the quick note's page.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/app/deep_link_actions.h"
#include "apps/desktop/app/main_loop.h"
#include "apps/desktop/app/quick_note_keys.h"
#include "apps/desktop/app/shell.h"
#include "apps/desktop/app/system_shell.h"
#include "apps/desktop/app/tray.h"
#include "apps/desktop/app/window.h"
#include "apps/desktop/local/helpers.h"
#include "desktop_gui/process.h"
#include "desktop_gui/web_view.h"
#include "local/support.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::spin_until;

// Stands in for the system opener and records each URL it is given, so a test can tell when reveal
// fell back to the opener and when the file manager handled it instead.
class RecordingOpener : public platform::SystemOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// Resolves a helper script under the source tree; for example, "grab-keys" becomes
// BRANTLE_SOURCE_DIR + "/tests/support/grab-keys".
std::string support(const char* name) { return std::string(BRANTLE_SOURCE_DIR) + "/tests/support/" + name; }

// Asks the bus daemon's NameHasOwner through dbus-send with stderr dropped, so a failed call
// prints nothing with "boolean true" in it and the name counts as absent.
bool bus_has(const std::string& name) {
  return shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

// The notification log of the suite's session (dbus-monitor's text).
std::string notify_log() { return read_text(std::getenv("BRANTLE_NOTIFY_LOG")); }
// The search resumes one character past each hit, so overlapping hits count: "aaa" holds "aa"
// twice.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ShellInProcess : public ::testing::Test {
 protected:
  // GTK is set up once for the whole suite, and the suite stops here if there is no display (the
  // session's Xvfb); adopt_main_thread runs after it and before any test.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    desktop::adopt_main_thread();
  }
  // A shell whose AppState slot holds `server`, with the bridge in AppState.
  std::unique_ptr<desktop::Shell> shell_of(TestServer& server) {
    // The Shell lives on the heap so its address, which SystemShell is given, stays the same when
    // the pointer is returned.
    auto handle = std::make_unique<desktop::Shell>();
    // The shell's state slot is filled first, then the bridge is stored in the server's AppState,
    // so server routes such as meeting reveal reach this bridge.
    handle->state.set(server.shared());
    server.state().shell.set(std::make_shared<desktop::SystemShell>(*handle));
    return handle;
  }
};

// Kept first: the tray is built once per process.
TEST_F(ShellInProcess, RecordingIndicatorBeforeTheTrayAndFromAWorkerThread) {
  desktop::Shell handle;
  desktop::SystemShell bridge(handle);
  // No tray exists yet, so the label still reads empty afterwards.
  bridge.set_recording(true);  // no tray yet: nothing to change, nothing fails
  EXPECT_EQ(desktop::tray_record_label(), "");

  desktop::AppContext context{};
  // Building the tray sets the idle texts: "Record meeting" and the bare title.
  ASSERT_TRUE(desktop::build_tray(handle, context).has_value());
  EXPECT_EQ(desktop::tray_record_label(), "Record meeting");
  EXPECT_EQ(desktop::tray_title(), "Brantle");

  struct Step {
    bool recording;
    const char* label;
    const char* title;
  };
  // Turns recording on and then off, each time from a worker thread, and checks the menu label and
  // tray title after each step.
  for (const Step& step : {Step{true, "Stop recording", "Brantle: recording a meeting"},
                           Step{false, "Record meeting", "Brantle"}}) {
    bool done = false;
    std::thread worker([&] {
      bridge.set_recording(step.recording);  // waits for the main loop
      done = true;
    });
    // The main thread spins the loop here instead of joining at once: the worker's call only
    // returns once the main loop has run it, so a plain join would block forever.
    ASSERT_TRUE(spin_until([&] { return done; }, 20s));
    worker.join();
    EXPECT_EQ(desktop::tray_record_label(), step.label);
    EXPECT_EQ(desktop::tray_title(), step.title);
  }
}

// Each case feeds the conversion's output into the accelerator step. Tracing "Win+Alt+N": the
// exact part "Win" becomes "Super", giving "Super+Alt+N", and then "<Super><Alt>N". Key names such
// as Space come out lower-case, and an empty, unknown or trailing-empty key gives no accelerator.
TEST_F(ShellInProcess, ShortcutTextsBecomeAccelerators) {
  struct Case {
    const char* keys;
    const char* converted;
    std::optional<std::string> accelerator;
  };
  const Case cases[] = {
      {"Win+Alt+N", "Super+Alt+N", "<Super><Alt>N"},
      {"Ctrl+Shift+Alt+Space", "Ctrl+Shift+Alt+Space", "<Control><Shift><Alt>space"},
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space", "<Control><Alt>space"},
      {"win+Alt+N", "win+Alt+N", std::nullopt},   // only "Win" itself is converted
      {"Win +Alt+N", "Win +Alt+N", std::nullopt},  // parts are not trimmed
      {"Super+Alt+", "Super+Alt+", std::nullopt},
      {"Super+Alt+NoSuchKey", "Super+Alt+NoSuchKey", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(desktop::shortcut_with_super(c.keys), c.converted);
    EXPECT_EQ(desktop::shortcut_accelerator(c.converted), c.accelerator);
  }
}

// Each text that cannot be grabbed, whether malformed or unknown, gets the same "is used by
// another app" message with the raw text in it, and shortcut() keeps reporting that message.
TEST_F(ShellInProcess, ShortcutThatCannotBeRegisteredKeepsItsMessageUntilASuccess) {
  desktop::Shell handle;
  desktop::SystemShell bridge(handle);
  for (const char* keys : {"win+Alt+N", "Ctrl+Nothing+N", "not a shortcut"}) {
    SCOPED_TRACE(keys);
    auto set = bridge.set_shortcut(std::string(keys));
    const std::string message = std::string(keys) + " is used by another app. Choose other keys.";
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), message);
    EXPECT_EQ(bridge.shortcut(), message);
  }
  // From another thread the grab is made on the main loop.
  std::optional<std::expected<void, std::string>> set;
  // The worker writes the optional while the main thread polls it and spins the loop, which the
  // grab from another thread needs.
  std::thread worker([&] { set = bridge.set_shortcut(std::string("Ctrl+Alt+Space")); });
  ASSERT_TRUE(spin_until([&] { return set.has_value(); }, 20s));
  worker.join();
  EXPECT_TRUE(set->has_value()) << set->error();
  // A successful grab clears the kept message back to nullopt, and passing nullopt afterwards also
  // succeeds with no message.
  EXPECT_EQ(bridge.shortcut(), std::nullopt);
  EXPECT_TRUE(bridge.set_shortcut(std::nullopt).has_value());
  EXPECT_EQ(bridge.shortcut(), std::nullopt);
}

TEST_F(ShellInProcess, ShortcutHeldByAnotherClientFails) {
  TempDir dir;
  // The helper holds Win+Alt+N on the X display and prints "grabbed" once it does; the bridge only
  // tries after that line.
  Child grabber({"/usr/bin/python3", support("grab-keys")}, {}, dir.path() / "grab.out", dir.path() / "grab.err");
  ASSERT_EQ(wait_for([&] { return grabber.out(); }, 20s), "grabbed\n") << grabber.err();
  desktop::Shell handle;
  desktop::SystemShell bridge(handle);
  auto set = bridge.set_shortcut(std::string("Win+Alt+N"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "Win+Alt+N is used by another app. Choose other keys.");
  EXPECT_EQ(bridge.shortcut(), set.error());
  // Other keys succeed and clear the message, and the final nullopt lets the grab go again.
  EXPECT_TRUE(bridge.set_shortcut(std::string("Ctrl+Shift+Alt+Space")).has_value());
  EXPECT_EQ(bridge.shortcut(), std::nullopt);
  EXPECT_TRUE(bridge.set_shortcut(std::nullopt).has_value());
}

TEST_F(ShellInProcess, RevealGoesToTheFileManagerElseTheFolderToTheOpener) {
  TempDir dir;
  const fs::path log = dir.path() / "shown.txt";
  RecordingOpener opener;
  // The opener is installed process-wide and reset to nullptr at the end of the test.
  desktop::set_window_opener(&opener);
  desktop::Shell handle;
  desktop::SystemShell bridge(handle);
  {
    Child manager({"/usr/bin/python3", support("file-manager-stand-in"), log.string()}, {}, dir.path() / "fm.out",
                  dir.path() / "fm.err");
    ASSERT_FALSE(wait_for([] { return bus_has("org.freedesktop.FileManager1") ? "up" : ""; }, 20s).empty());

    // A relative path is taken from the current folder.
    const fs::path here = fs::current_path();
    // The folder is switched so that the relative path resolves under `dir`. It is restored before
    // any assertion, because a failing ASSERT returns early and would otherwise leave the process
    // in the temporary folder.
    fs::current_path(dir.path());
    auto shown = bridge.reveal_in_folder("meetings/a b/me.wav");
    fs::current_path(here);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // The space in "a b" arrives percent-encoded as %20 in the file URI.
    EXPECT_EQ(read_text(log), "file://" + dir.path().string() + "/meetings/a%20b/me.wav\n");

    // Through the meeting library's route.
    TestServer server;
    auto app = shell_of(server);
    const fs::path meeting = server.dir() / "meetings" / "m1";
    fs::create_directories(meeting);
    // meeting.json makes m1 a meeting the route knows. The revealed file is me.wav inside the
    // meeting folder even though it was never created; the log is searched rather than compared
    // because it already holds the earlier line.
    write_file(meeting / "meeting.json", "{}");
    Reply r = server.call("POST", "/api/desktop/meetings/m1/reveal");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_NE(read_text(log).find("file://" + (meeting / "me.wav").string() + "\n"), std::string::npos)
        << read_text(log);
    // While the file manager owns its name, the opener is never used.
    EXPECT_TRUE(opener.opened.empty());
    manager.terminate();
  }
  ASSERT_FALSE(wait_for([] { return bus_has("org.freedesktop.FileManager1") ? "" : "gone"; }, 20s).empty());
  auto shown = bridge.reveal_in_folder((dir.path() / "x" / "me.wav").string());
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // With no file manager, the opener gets the file's folder, not the file itself.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"file://" + (dir.path() / "x").string()}));
  desktop::set_window_opener(nullptr);
}

TEST_F(ShellInProcess, NotificationBodiesArriveAsPlainTextAndFollowTheSetting) {
  TestServer server;
  auto app = shell_of(server);
  const std::string before = notify_log();
  // The body holds markup characters and a control byte. The log must show them escaped as
  // entities (&lt;b&gt;&amp;) with the byte as &#x1;, so the body reaches the server as plain
  // text.
  local::notify(server.state(), "Escaped body", "<b>&\x01 tail");
  std::string log = wait_for(
      [&] {
        std::string now = notify_log();
        return now.find("tail") != std::string::npos ? now : "";
      },
      20s);
  ASSERT_NE(log.find("string \"Escaped body\""), std::string::npos) << log;
  EXPECT_NE(log.find("string \"&lt;b&gt;&amp;&#x1; tail\""), std::string::npos) << log;

  // While notifications are off, notify sends nothing. Waiting for the later "Sent after" gives
  // the dropped one time to appear before the counts are checked.
  ASSERT_TRUE(server.state().prefs.update([](local::Prefs& p) { p.notifications = false; }).has_value());
  local::notify(server.state(), "Not sent", "body");
  ASSERT_TRUE(server.state().prefs.update([](local::Prefs& p) { p.notifications = true; }).has_value());
  local::notify(server.state(), "Sent after", "body");
  log = wait_for(
      [&] {
        std::string now = notify_log();
        return now.find("Sent after") != std::string::npos ? now : "";
      },
      20s);
  EXPECT_EQ(count_of(log, "Not sent"), 0u) << log;
  EXPECT_EQ(count_of(log, "Sent after"), 1u) << log;
}

// Whether a change was announced since the last look; the sync loop stays
// the signal's real waiter.
bool take_changed(local::AppState& state) { return state.changed.take_signalled(); }

std::string sql(const fs::path& db, const std::string& query) {
  // The path goes inside single quotes and the query inside double quotes, so queries here use
  // only single quotes.
  return shell("sqlite3 '" + db.string() + "' \"" + query + "\"");
}

TEST_F(ShellInProcess, NewMakesAnUntitledPageHeadingTheRecentList) {
  TestServer server;
  auto app = shell_of(server);
  const fs::path db = server.dir() / "workspace.db";
  (void)take_changed(server.state());

  auto route = desktop::deep_link_route(*app, desktop::DeepLinkAction::make_new());
  ASSERT_TRUE(route.has_value());
  ASSERT_TRUE(route->starts_with("/page/")) << *route;
  // The id is what follows "/page/", which is six characters.
  const std::string id = route->substr(6);
  EXPECT_EQ(sql(db, "SELECT count(*) FROM pages"), "1");
  // quote() renders an empty string as '', so an untitled page stores the empty string, not NULL,
  // with the 📄 icon.
  EXPECT_EQ(sql(db, "SELECT quote(title) || ' ' || icon FROM pages WHERE id = '" + id + "'"), "'' 📄");
  EXPECT_EQ(sql(db, "SELECT page_id FROM recent ORDER BY opened_at DESC LIMIT 1"), id);
  EXPECT_TRUE(take_changed(server.state()));

  // Without a local server nothing is made and nothing is said.
  desktop::Shell bare;
  const std::string log_before = notify_log();
  EXPECT_EQ(desktop::deep_link_route(bare, desktop::DeepLinkAction::make_new()), std::nullopt);
  EXPECT_EQ(sql(db, "SELECT count(*) FROM pages"), "1");

  // The store refuses: the mapped message is notified, there is no route and
  // no wake-up.
  ASSERT_EQ(sql(db, "CREATE TRIGGER refuse_pages BEFORE INSERT ON pages "
                    "BEGIN SELECT RAISE(ABORT, 'pages refused by trigger'); END; SELECT 'ok';"),
            "ok");
  EXPECT_EQ(desktop::deep_link_route(*app, desktop::DeepLinkAction::make_new()), std::nullopt);
  EXPECT_EQ(sql(db, "SELECT count(*) FROM pages"), "1");
  EXPECT_FALSE(take_changed(server.state()));
  std::string log = wait_for(
      [&] {
        std::string now = notify_log();
        return now.find("Unable to create a page") != std::string::npos ? now : "";
      },
      20s);
  // The refusal is notified exactly once, with the store's own text inside it.
  EXPECT_EQ(count_of(log, "Unable to create a page"), 1u) << log;
  EXPECT_NE(log.find("pages refused by trigger"), std::string::npos) << log;
}

}  // namespace
}  // namespace brantle::testing
