// Updating a copy installed with `cmake --install`: the program and its
// library beside it are replaced together from the archive package, and an
// install that stops between any two of its steps (a failure, or the
// process killed there) leaves a program that starts: the old one or the
// new one, each with its own library. The next build version of the same
// tree is in update-next/ of the build folder.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "apps/desktop/platform/updater.h"
#include "desktop_gui/process.h"
#include "support/temp_dir.h"

namespace brantle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::shell;

const fs::path kBuild = BRANTLE_BINARY_DIR;
const fs::path kNext = BRANTLE_NEXT_DIR;
const std::string kOldLibrary = "brantle-app-" BRANTLE_VERSION_TEXT ".so";
const std::string kNewLibrary = "brantle-app-" BRANTLE_NEXT_VERSION_TEXT ".so";

std::string single_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A ustar archive of `files` (name in the archive, file), made by tar.
void make_archive(const fs::path& archive, const std::vector<std::pair<std::string, fs::path>>& files,
                  const std::string& tar_options = "--format=ustar") {
  const fs::path staging = archive.parent_path() / "staging";
  fs::remove_all(staging);
  fs::create_directories(staging);
  std::string names;
  for (const auto& [name, file] : files) {
    fs::create_directories((staging / name).parent_path());
    fs::copy_file(file, staging / name);
    names += " " + single_quoted(name);
  }
  ASSERT_EQ(shell("tar " + tar_options + " -C " + single_quoted(staging) + " -cf " + single_quoted(archive) + names +
                  " >/dev/null 2>&1; echo $?"),
            "0");
}

class InstalledUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installed_ = new testing::TempDir;
    const std::string out = shell(BRANTLE_CMAKE_COMMAND " --install " + single_quoted(kBuild) + " --prefix " +
                                  single_quoted(installed_->path()) + " >/dev/null 2>&1; echo $?");
    ASSERT_EQ(out, "0");
    package_ = new testing::TempDir;
    make_archive(*package_ / "brantle.tar", {{"brantle", kNext / "brantle"}, {kNewLibrary, kNext / kNewLibrary}});
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete package_;
  }

  // A copy of the installed bin/ folder for one case.
  fs::path fresh_bin() {
    const fs::path bin = dir_ / "bin";
    fs::copy(installed_->path() / "bin", bin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return bin;
  }
  static fs::path archive() { return *package_ / "brantle.tar"; }

  // The program in `bin` starts: it loads its library and reaches worker
  // mode, which answers an empty command line with its usage and status 2.
  ::testing::AssertionResult starts(const fs::path& bin) {
    testing::Child child({(bin / "brantle").string(), "--transcribe-meeting"}, {}, dir_ / "out", dir_ / "err");
    auto status = child.wait_exit(120s);
    if (!status) return ::testing::AssertionFailure() << "still running";
    if (*status != 2 || !child.err().starts_with("Usage: --transcribe-meeting")) {
      return ::testing::AssertionFailure() << "status " << *status << ": " << child.err();
    }
    return ::testing::AssertionSuccess();
  }

  testing::TempDir dir_;
  static testing::TempDir* installed_;
  static testing::TempDir* package_;
};
testing::TempDir* InstalledUpdate::installed_ = nullptr;
testing::TempDir* InstalledUpdate::package_ = nullptr;

TEST_F(InstalledUpdate, TheInstallLayoutIsTheProgramBesideItsVersionedLibrary) {
  const fs::path bin = installed_->path() / "bin";
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kOldLibrary}));
  EXPECT_TRUE(fs::exists(installed_->path() / "share/applications/io.harvo.desktop.desktop"));
  EXPECT_TRUE(starts(bin));
}

TEST_F(InstalledUpdate, TheArchiveReplacesProgramAndLibrary) {
  const fs::path bin = fresh_bin();
  // Leftovers of an earlier install that was cut short go too.
  testing::shell("touch " + single_quoted(bin / ".brantle-update-library-abc123") + " " + single_quoted(bin / "brantle-app-0.1.9.so"));
  auto ok = place_archive(archive(), bin / "brantle");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kNewLibrary}));
  EXPECT_EQ(read_text(bin / "brantle"), read_text(kNext / "brantle"));
  EXPECT_EQ(read_text(bin / kNewLibrary), read_text(kNext / kNewLibrary));
  EXPECT_EQ(fs::status(bin / "brantle").permissions(), fs::status(installed_->path() / "bin/brantle").permissions());
  EXPECT_TRUE(starts(bin));
}

// Stopped after each step, by a failure or by the end of the process: the
// program starts, it is the new one exactly when the switch was made, and
// a later install completes.
TEST_F(InstalledUpdate, AnInstallStoppedBetweenAnyTwoStepsLeavesAProgramThatStarts) {
  const InstallStep steps[] = {InstallStep::library_written, InstallStep::library_placed,
                               InstallStep::program_written, InstallStep::program_placed, InstallStep::cleaned};
  for (bool killed : {false, true}) {
    for (InstallStep stop : steps) {
      SCOPED_TRACE(std::string(killed ? "killed" : "failed") + " after step " + std::to_string(static_cast<int>(stop)));
      fs::remove_all(dir_ / "bin");
      const fs::path bin = fresh_bin();
      const std::string old_program = read_text(bin / "brantle");
      if (killed) {
        // The child ends on the spot: no destructor, no clean-up.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          (void)place_archive(archive(), bin / "brantle", [stop](InstallStep done) -> std::expected<void, std::string> {
            if (done == stop) ::_exit(0);
            return {};
          });
          ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        auto failed = place_archive(archive(), bin / "brantle", [stop](InstallStep done) -> std::expected<void, std::string> {
          if (done == stop) return std::unexpected(std::string("disk full"));
          return {};
        });
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "disk full");
      }
      const bool switched = stop >= InstallStep::program_placed;
      EXPECT_EQ(read_text(bin / "brantle"), switched ? read_text(kNext / "brantle") : old_program);
      EXPECT_TRUE(fs::exists(bin / (switched ? kNewLibrary : kOldLibrary)));
      if (!killed && !switched) EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kOldLibrary}));
      EXPECT_TRUE(starts(bin));

      auto again = place_archive(archive(), bin / "brantle");
      ASSERT_TRUE(again.has_value()) << again.error();
      EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kNewLibrary}));
      EXPECT_TRUE(starts(bin));
    }
  }
}

TEST_F(InstalledUpdate, AnArchiveOfAnotherShapeIsRefusedAndChangesNothing) {
  const fs::path program = kNext / "brantle";
  const fs::path library = kNext / kNewLibrary;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, fs::path>> files;
    std::string tar_options = "--format=ustar";
    const char* reason;
  };
  const Case cases[] = {
      {"no library", {{"brantle", program}}, "--format=ustar", "it holds no library"},
      {"no program", {{kNewLibrary, library}}, "--format=ustar", "it holds no program"},
      {"a third file", {{"brantle", program}, {kNewLibrary, library}, {"notes.txt", program}}, "--format=ustar",
       "unexpected entry notes.txt"},
      {"two libraries", {{"brantle", program}, {kNewLibrary, library}, {"brantle-app-9.9.9.so", library}},
       "--format=ustar", "unexpected entry brantle-app-9.9.9.so"},
      {"a file in a folder", {{"bin/brantle", program}, {kNewLibrary, library}}, "--format=ustar", "bin/"},
      {"an extended header", {{"brantle", program}, {kNewLibrary, library}}, "--format=pax", "is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin");
    const fs::path bin = fresh_bin();
    const fs::path bad = dir_ / "bad.tar";
    make_archive(bad, c.files, c.tar_options);
    auto refused = place_archive(bad, bin / "brantle");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("the update package is not an installable archive: ")) << refused.error();
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
    EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kOldLibrary}));
  }
  // Cut short, and no archive at all.
  fs::remove_all(dir_ / "bin");
  const fs::path bin = fresh_bin();
  const std::string whole = read_text(archive());
  for (const auto& bytes : {whole.substr(0, whole.size() / 2), std::string("#!/bin/sh\necho not an archive\n")}) {
    testing::TempDir cut;
    {
      std::ofstream out(cut / "cut.tar", std::ios::binary);
      out << bytes;
    }
    auto refused = place_archive(cut / "cut.tar", bin / "brantle");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("the update package is not an installable archive: ")) << refused.error();
    EXPECT_EQ(names_in(bin), (std::set<std::string>{"brantle", kOldLibrary}));
  }
  EXPECT_TRUE(starts(bin));
}

}  // namespace
}  // namespace brantle::platform
