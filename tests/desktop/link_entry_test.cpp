// The .desktop entry that an install puts in place: it is valid, and once a
// user's desktop database is refreshed it is what the desktop names as the
// handler of brantle: links (and of the former mossa: links). And the run
// time registration never leaves the setup step waiting for the database
// tool without limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <filesystem>
#include <string>

#include "apps/desktop/app/link_registration.h"
#include "desktop_gui/process.h"
#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

namespace fs = std::filesystem;

// A command line that runs with only the temporary XDG folders of `home`
// visible, so neither this machine's entries nor its desktop answer.
std::string in_home(const fs::path& home, const std::string& command) {
  return "env -i PATH=/usr/bin:/bin HOME=" + home.string() + " XDG_DATA_HOME=" + (home / "data").string() +
         " XDG_CONFIG_HOME=" + (home / "config").string() + " XDG_DATA_DIRS=" + (home / "none").string() + " " +
         command;
}

TEST(InstalledEntry, PassesTheDesktopEntryCheck) {
  const std::string out = testing::shell("desktop-file-validate " BRANTLE_DESKTOP_ENTRY " 2>&1; echo status=$?");
  EXPECT_EQ(out, "status=0");
}

TEST(InstalledEntry, IsTheDefaultHandlerOfBothSchemesOnceTheDatabaseIsRefreshed) {
  testing::TempDir home;
  const fs::path applications = home / "data/applications";
  fs::create_directories(applications);
  fs::create_directories(home / "config");
  fs::copy_file(BRANTLE_DESKTOP_ENTRY, applications / std::string(kDesktopEntryName));
  ASSERT_EQ(testing::shell(in_home(home.path(), "update-desktop-database " + applications.string() +
                                                    " >/dev/null 2>&1; echo $?")),
            "0");
  for (const char* scheme : {"brantle", "mossa"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(testing::shell(in_home(home.path(), std::string("xdg-mime query default x-scheme-handler/") + scheme)),
              kDesktopEntryName);
  }
  EXPECT_EQ(testing::shell(in_home(home.path(), "xdg-mime query default x-scheme-handler/https")), "");
}

// The database tool stands in here as a script that never ends by itself.
TEST(LinkRegistration, AToolThatHangsDoesNotHoldTheSetupStep) {
  testing::TempDir dir;
  const fs::path tools = dir / "tools";
  fs::create_directories(tools);
  const fs::path pid_file = dir / "tool.pid";
  {
    std::ofstream script(tools / "update-desktop-database");
    script << "#!/bin/sh\necho $$ > " << pid_file.string() << ".tmp\nmv " << pid_file.string() << ".tmp "
           << pid_file.string() << "\nexec sleep 600\n";
  }
  ::chmod((tools / "update-desktop-database").c_str(), 0755);

  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto path = saved("PATH"), data = saved("XDG_DATA_HOME"), config = saved("XDG_CONFIG_HOME");
  ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto registered = register_link_scheme("brantle", "/opt/brantle/bin/brantle");
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  };
  restore("PATH", path);
  restore("XDG_DATA_HOME", data);
  restore("XDG_CONFIG_HOME", config);

  // It came back with the entry and the default written, the tool still running.
  EXPECT_TRUE(registered.has_value()) << registered.error();
  EXPECT_TRUE(fs::exists(dir / "data/applications" / std::string(kDesktopEntryName)));
  EXPECT_NE(testing::read_text(dir / "config/mimeapps.list").find("x-scheme-handler/brantle=io.harvo.desktop.desktop;"),
            std::string::npos);
  for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string pid = testing::read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the tool was not left to finish";
  ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace brantle::desktop
