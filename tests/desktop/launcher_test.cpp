// The brantle program without its shell library: launches that go on must
// find the library beside the real executable (and say so clearly when it
// is not there), while a second launch hands over without ever loading it.
// No display is needed: none of these launches gets as far as GTK.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/desktop/app/single_instance.h"
#include "desktop_gui/process.h"
#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The status of a program that could not be built, and of a worker that failed.
constexpr int kLoadFailed = 101;
constexpr int kWorkerFailed = 1;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(lone_dir());
    // The program alone, as if its library had not been installed.
    fs::copy_file(BRANTLE_PATH, lone());
    fs::create_directories(run_dir());
    ::chmod(run_dir().c_str(), 0700);
  }
  fs::path lone_dir() const { return dir_ / "bin"; }
  fs::path lone() const { return lone_dir() / "brantle"; }
  fs::path run_dir() const { return dir_ / "run"; }

  std::unique_ptr<testing::Child> start(const fs::path& program, const std::vector<std::string>& args,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.try_emplace("XDG_RUNTIME_DIR", run_dir().string());
    env.try_emplace("LD_LIBRARY_PATH", std::nullopt);
    const std::string n = std::to_string(++children_);
    return std::make_unique<testing::Child>(argv, env, dir_ / ("out-" + n), dir_ / ("err-" + n));
  }

  testing::TempDir dir_;
  int children_ = 0;
};

TEST_F(Launcher, ALaunchThatGoesOnWithoutTheLibraryFailsClearly) {
  const fs::path build_dir = fs::path(BRANTLE_PATH).parent_path();
  ASSERT_TRUE(fs::exists(build_dir / BRANTLE_APP_LIBRARY));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    bool from_build_dir;  // started in the folder that holds a library
    bool unguarded;
    int status = kLoadFailed;
  };
  const Case cases[] = {
      {"the primary", {}, {}, false, false},
      {"the primary with a link", {"brantle://new"}, {}, false, false},
      // The worker ends as one that failed, so its queue records a failure.
      {"the transcription worker", {"--transcribe-meeting"}, {}, false, false, kWorkerFailed},
      // A library elsewhere is never taken: not from the working folder,
      // not through the loader's search path.
      {"a library in the working folder", {}, {}, true, false},
      {"a library on the search path", {}, {{"LD_LIBRARY_PATH", build_dir.string()}}, false, false},
      {"an unguarded launch", {}, {}, false, true},
  };
  const fs::path guard = run_dir() / "io.harvo.desktop";
  fs::create_directories(guard);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard folder others could enter is refused: the launch goes on alone.
    ::chmod(guard.c_str(), c.unguarded ? 0755 : 0700);
    const fs::path here = fs::current_path();
    if (c.from_build_dir) fs::current_path(build_dir);
    auto launch = start(lone(), c.args, c.env);
    fs::current_path(here);
    auto status = launch->wait_exit(60s);
    ASSERT_TRUE(status) << "the launch still runs";
    EXPECT_EQ(*status, c.status);
    const std::string err = launch->err();
    EXPECT_NE(err.find("error while running the Brantle app: cannot load " + (lone_dir() / BRANTLE_APP_LIBRARY).string() +
                       ": "),
              std::string::npos)
        << err;
    // The worker's whole standard error is that one line.
    if (c.status == kWorkerFailed) EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("Running without the single-instance guard") != std::string::npos, c.unguarded) << err;
    EXPECT_EQ(launch->out(), "");
  }
  // A primary that failed to load gave its guard up with its end: the next
  // launch is the primary again.
  ::chmod(guard.c_str(), 0700);
  auto claimed = SingleInstance::claim(guard, {{"brantle"}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_NE(*claimed, nullptr);
}

TEST_F(Launcher, ASecondLaunchHandsOverBeforeTheLibraryIsNeeded) {
  auto primary = SingleInstance::claim(run_dir() / "io.harvo.desktop", {{"brantle"}, "/"});
  ASSERT_TRUE(primary.has_value()) << primary.error();
  ASSERT_NE(*primary, nullptr);
  std::vector<LaunchMessage> received;
  (*primary)->accept([&](const LaunchMessage& m) { received.push_back(m); });

  const fs::path here = fs::current_path();
  fs::current_path(dir_.path());
  auto second = start(lone(), {"brantle://page/x", "--hidden"});
  fs::current_path(here);
  // The primary answers from its main loop while the launch runs.
  std::optional<int> status;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while ((!status || received.empty()) && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    if (!status) status = second->wait_exit(0ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(status) << "the second launch still runs";
  EXPECT_EQ(*status, 0) << second->err();
  EXPECT_EQ(second->err(), "");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (LaunchMessage{{lone().string(), "brantle://page/x", "--hidden"}, dir_.path().string()}));
}

// The library is looked for beside the real file, so the program works
// through a link from anywhere (as on a search path), here as the worker.
TEST_F(Launcher, AProgramStartedThroughALinkFindsItsLibrary) {
  const fs::path link = dir_ / "link-to-brantle";
  fs::create_symlink(fs::canonical(BRANTLE_PATH), link);
  auto worker = start(link, {"--transcribe-meeting"});
  auto status = worker->wait_exit(60s);
  ASSERT_TRUE(status) << "the worker still runs";
  // The worker's own refusal of a wrong argument count, not a load failure.
  EXPECT_EQ(*status, 2) << worker->err();
  EXPECT_EQ(worker->err().find("cannot load"), std::string::npos) << worker->err();
}

}  // namespace
}  // namespace brantle::desktop
