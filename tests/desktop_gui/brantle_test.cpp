// The brantle program in a real (virtual) desktop session: its window, the
// start-failure page, quiet mode, --hidden and the failures of a start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "desktop_gui/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace brantle::testing {
namespace {

constexpr auto kStartLimit = 120s;  // WebKit's first start on a busy machine

fs::path screenshot_dir() {
  fs::path dir = fs::path(BRANTLE_BINARY_DIR) / "desktop-screenshots";
  fs::create_directories(dir);
  return dir;
}

// ImageMagick's import of one window; the path written.
fs::path screenshot(const std::string& window, const std::string& name) {
  fs::path file = screenshot_dir() / (name + ".png");
  shell("import -window " + window + " " + file.string() + " 2>/dev/null");
  return file;
}

int unique_colours(const fs::path& png) {
  std::string n = shell("convert " + png.string() + " -format %k info: 2>/dev/null");
  return n.empty() ? 0 : std::stoi(n);
}

std::string geometry(const std::string& window) { return shell("xdotool getwindowgeometry " + window); }

std::string map_state(const std::string& window) {
  std::smatch m;
  std::string info = shell("xwininfo -id " + window);
  static const std::regex state("Map State: (\\w+)");
  return std::regex_search(info, m, state) ? m[1].str() : "";
}

// A window can be listed a moment before it is mapped: waits (at most 10 s)
// until it shows, then gives its state.
std::string map_state_once_shown(const std::string& window) {
  wait_for([&] { return map_state(window) == "IsViewable" ? std::string("mapped") : std::string(); }, 10s);
  return map_state(window);
}

// Waits until the page has had time to paint: the window shows more than
// a blank surface, or the limit passes.
fs::path screenshot_when_painted(const std::string& window, const std::string& name) {
  fs::path shot;
  wait_for(
      [&]() -> std::string {
        shot = screenshot(window, name);
        return unique_colours(shot) > 16 ? "painted" : "";
      },
      30s);
  return shot;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Desktop : public ::testing::Test {
 protected:
  // Each start gets its own XDG folders inside the suite's session.
  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::map<std::string, std::optional<std::string>> vars = {
        {"XDG_DATA_HOME", (dir_ / "share").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"BRANTLE_DESKTOP_DATA", std::nullopt},
        {"BRANTLE_DESKTOP_QUIET", std::nullopt},
        {"BRANTLE_DESKTOP_POSITION", std::nullopt},
        {"BRANTLE_DESKTOP_PORT", std::nullopt},
    };
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
  }
  std::unique_ptr<Child> start(const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> extra = {},
                               const char* program = BRANTLE_PATH) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env(std::move(extra)), dir_ / "out.txt", dir_ / "err.txt");
  }
  std::string window_of(Child& child) {
    return wait_for([&] { return brantle_window(child.pid()); }, kStartLimit);
  }
  // Closing the main window hides it to the tray by default: tests that end
  // the program by its close turn that off first.
  void close_really_closes() {
    const fs::path data = dir_ / "share/io.harvo.desktop";
    fs::create_directories(data);
    std::ofstream(data / "desktop.json", std::ios::trunc) << R"({"close_to_tray": false})";
  }

  TempDir dir_;
};

TEST_F(Desktop, MainWindowOnTheLocalServer) {
  auto app = start({});
  std::string window = window_of(*app);
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_NE(geometry(window).find("Geometry: 1280x820"), std::string::npos) << geometry(window);
  EXPECT_EQ(map_state_once_shown(window), "IsViewable");

  const fs::path data = dir_ / "share/io.harvo.desktop";
  EXPECT_FALSE(wait_for([&] { return fs::exists(data / "desktop.json") ? "yes" : ""; }, 10s).empty());
  EXPECT_TRUE(fs::exists(data / "workspace.db"));
  EXPECT_FALSE(fs::exists(dir_ / "config/io.harvo.desktop"));

  fs::path shot = screenshot_when_painted(window, "main-window");
  EXPECT_GT(unique_colours(shot), 16) << shot;
  // The address carries the session key: the program never prints it.
  EXPECT_EQ(app->out(), "");
  // One window per start (GTK's hidden leader window aside).
  EXPECT_EQ(shell("xdotool search --onlyvisible --pid " + std::to_string(app->pid()) + " --name '^Brantle$' | wc -l"),
            "1");
  app->terminate();
}

TEST_F(Desktop, HeadlessDesktopPrintsOneStartAddress) {
  auto app = start({"--desktop"}, {}, BRANTLE_HEADLESS_PATH);
  std::string window = window_of(*app);
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_NE(geometry(window).find("Geometry: 1280x820"), std::string::npos);
  std::string out = wait_for([&] { return app->out(); }, 10s);
  static const std::regex address("http://127\\.0\\.0\\.1:(\\d+)/__brantle/start\\?key=[0-9a-f]{64}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, address)) << out;
  EXPECT_FALSE(can_bind(static_cast<std::uint16_t>(std::stoi(m[1].str()))));  // the server listens there
  EXPECT_TRUE(fs::exists(dir_ / "share/io.harvo.desktop/workspace.db"));
  app->terminate();
}

TEST_F(Desktop, StartFailurePageAndItsCloseEndsTheProcess) {
  const fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto app = start({"--hidden"}, {{"BRANTLE_DESKTOP_DATA", blocker.string()}});
  std::string window = window_of(*app);
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_EQ(map_state_once_shown(window), "IsViewable");  // visible whatever the command line says
  EXPECT_NE(geometry(window).find("Geometry: 1280x820"), std::string::npos);
  fs::path shot = screenshot_when_painted(window, "start-failure-page");
  EXPECT_GT(unique_colours(shot), 16) << shot;
  EXPECT_FALSE(fs::exists(dir_ / "share/io.harvo.desktop"));

  ASSERT_TRUE(send_close(window));
  auto status = app->wait_exit(20s);
  ASSERT_TRUE(status) << "still running after its only window was closed";
  EXPECT_EQ(*status, 0) << app->err();
  EXPECT_EQ(app->err().find("error while running"), std::string::npos) << app->err();
}

TEST_F(Desktop, HiddenStartsUnmappedAndLaterFlagsStayDesktopMode) {
  auto app = start({"--hidden", "--transcribe-meeting"});
  std::string window = window_of(*app);
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_EQ(map_state(window), "IsUnMapped");
  EXPECT_FALSE(app->wait_exit(1s));
  app->terminate();
}

TEST_F(Desktop, QuietModePlacesTheWindowWithoutFocus) {
  struct Case {
    std::optional<std::string> position;
    const char* expected;
  };
  // The default position of unreadable values is checked without a display
  // (QuietWindowPosition); one start shows the value reaches the window.
  const Case cases[] = {{" 100 , 200", "Position: 100,200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position.value_or("(unset)"));
    auto app = start({}, {{"BRANTLE_DESKTOP_QUIET", "1"}, {"BRANTLE_DESKTOP_POSITION", c.position}});
    std::string window = window_of(*app);
    ASSERT_FALSE(window.empty()) << app->err();
    // The position lands once the window is mapped.
    std::string where = wait_for(
        [&] {
          std::string g = geometry(window);
          return g.find(c.expected) != std::string::npos ? g : "";
        },
        10s);
    EXPECT_NE(where, "") << geometry(window);
    EXPECT_NE(shell("xdotool getwindowfocus 2>/dev/null"), window);
    app->terminate();
  }
}

// Remembered places: resized and moved, closed, started again.
std::string geometry_when(const std::string& window, const std::string& want) {
  return wait_for(
      [&] {
        std::string g = geometry(window);
        return g.find(want) != std::string::npos ? g : "";
      },
      20s);
}

// The file's times, taken without reading it.
struct FileStamp {
  timespec modified{};
  timespec accessed{};
};
FileStamp stamp(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return {st.st_mtim, st.st_atim};
}
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST_F(Desktop, WindowStateSurvivesARestart) {
  const fs::path file = dir_ / "config/io.harvo.desktop/.window-state.json";
  close_really_closes();
  {
    auto app = start({});
    std::string window = window_of(*app);
    ASSERT_FALSE(window.empty()) << app->err();
    ASSERT_NE(geometry_when(window, "Geometry: 1280x820"), "");
    // A change made before the window is mapped is the state it opened
    // with, which is not saved: move it only once it shows.
    ASSERT_EQ(map_state_once_shown(window), "IsViewable");
    shell("xdotool windowsize " + window + " 1000 700");
    shell("xdotool windowmove " + window + " 150 90");
    ASSERT_NE(geometry_when(window, "Position: 150,90"), "") << geometry(window);
    ASSERT_NE(geometry_when(window, "Geometry: 1000x700"), "") << geometry(window);
    // Saved once the change settles, before any close.
    ASSERT_FALSE(wait_for([&] { return read_text(file).find("1000") != std::string::npos ? "saved" : ""; }, 20s)
                     .empty());
    ASSERT_TRUE(send_close(window));
    auto status = app->wait_exit(20s);
    ASSERT_TRUE(status) << "still running after its only window was closed";
    EXPECT_EQ(*status, 0) << app->err();
  }
  auto saved = nlohmann::json::parse(read_text(file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_text(file);
  const nlohmann::json expected = {{"width", 1000},      {"height", 700},   {"x", 150},
                                   {"y", 90},            {"maximized", false}, {"visible", true},
                                   {"decorated", true},  {"fullscreen", false}};
  EXPECT_EQ(saved["main"], expected) << saved.dump();
  // Written under a temporary name and renamed: nothing else in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  auto again = start({});
  std::string window = window_of(*again);
  ASSERT_FALSE(window.empty()) << again->err();
  EXPECT_NE(geometry_when(window, "Position: 150,90"), "") << geometry(window);
  EXPECT_NE(geometry_when(window, "Geometry: 1000x700"), "") << geometry(window);
  again->terminate();
}

TEST_F(Desktop, DamagedWindowStateGivesTheDefaultsAndIsReplaced) {
  const fs::path file = dir_ / "config/io.harvo.desktop/.window-state.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"main": {"width": 1000, "height": "700")";
  auto app = start({});
  std::string window = window_of(*app);
  ASSERT_FALSE(window.empty()) << app->err();
  EXPECT_NE(geometry_when(window, "Geometry: 1280x820"), "") << geometry(window);
  ASSERT_EQ(map_state_once_shown(window), "IsViewable");  // a change before the map is no change
  shell("xdotool windowsize " + window + " 900 600");
  ASSERT_FALSE(wait_for([&] { return read_text(file).find("900") != std::string::npos ? "saved" : ""; }, 20s).empty());
  auto saved = nlohmann::json::parse(read_text(file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << read_text(file);
  EXPECT_EQ(saved["main"]["width"], 900);
  EXPECT_EQ(saved["main"]["height"], 600);
  app->terminate();
}

TEST_F(Desktop, QuietModeNeitherReadsNorWritesTheWindowState) {
  const fs::path config = dir_ / "config/io.harvo.desktop";
  const fs::path file = config / ".window-state.json";
  fs::create_directories(config);
  // The read-time check means something only where reads move it
  // (relatime does, for a file read before its last change).
  const timespec old_read[2] = {{1000000000, 0}, {UTIME_OMIT, 0}};
  const fs::path probe = dir_ / "probe.txt";
  std::ofstream(probe) << "x";
  ::utimensat(AT_FDCWD, probe.c_str(), old_read, 0);
  const FileStamp unread = stamp(probe);
  (void)read_text(probe);
  const bool reads_leave_a_trace = !same_time(stamp(probe).accessed, unread.accessed);
  close_really_closes();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"valid", R"({"main": {"width": 1000, "height": 700, "x": 150, "y": 90, "maximized": false, )"
                R"("visible": true, "decorated": true, "fullscreen": false}})"},
      {"damaged", "{\"main\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.bytes;
    ::utimensat(AT_FDCWD, file.c_str(), old_read, 0);
    const FileStamp before = stamp(file);

    auto app = start({}, {{"BRANTLE_DESKTOP_QUIET", "1"}});
    std::string window = window_of(*app);
    ASSERT_FALSE(window.empty()) << app->err();
    // The quiet place, not the remembered one.
    EXPECT_NE(geometry_when(window, "Position: 2720,120"), "") << geometry(window);
    EXPECT_NE(geometry_when(window, "Geometry: 1280x820"), "") << geometry(window);
    shell("xdotool windowsize " + window + " 900 600");
    ASSERT_NE(geometry_when(window, "Geometry: 900x600"), "");
    ASSERT_TRUE(send_close(window));
    auto status = app->wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << app->err();

    const FileStamp after = stamp(file);
    EXPECT_EQ(read_text(file), c.bytes);
    EXPECT_TRUE(same_time(after.modified, before.modified));
    if (reads_leave_a_trace) {
      EXPECT_TRUE(same_time(after.accessed, before.accessed)) << "the file was read";
    }
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(config)) ++entries;
    EXPECT_EQ(entries, 1);
  }
}

TEST_F(Desktop, WithoutADisplayTheBuildFails) {
  const std::uint16_t port = free_port();
  auto app = start({}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                        {"BRANTLE_DESKTOP_PORT", std::to_string(port)}});
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  const std::string err = app->err();
  EXPECT_TRUE(err.starts_with("error while running the Brantle app: ")) << err;
  EXPECT_GT(err.size(), std::string("error while running the Brantle app: \n").size()) << err;
  EXPECT_EQ(app->out(), "");
  EXPECT_TRUE(can_bind(port));
  EXPECT_FALSE(fs::exists(dir_ / "share/io.harvo.desktop"));
}

// The same executable is the transcription worker when the flag comes first.
TEST_F(Desktop, TranscribeMeetingAloneIsWorkerMode) {
  auto app = start({"--transcribe-meeting"});
  auto status = app->wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_NE(app->err().find("Usage: --transcribe-meeting"), std::string::npos) << app->err();
  EXPECT_TRUE(brantle_window(app->pid()).empty());
  EXPECT_FALSE(fs::exists(dir_ / "share/io.harvo.desktop"));
}

}  // namespace
}  // namespace brantle::testing
