// The atomic file writer: whole replacement, permissions, a failed write
// that leaves the old file whole, and the clean-up of a crashed write's
// temporaries.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "brantle-core/common/atomic_file.h"
#include "support/temp_dir.h"

namespace brantle {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AtomicFile, ReplacesTheFileWholeWithTheGivenPermissions) {
  testing::TempDir dir;
  const fs::path target = dir / "desktop.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string second(100'000, 'x');
  const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  ASSERT_TRUE(write_file_atomic(target, second, shared));
  EXPECT_EQ(read_all(target), second);
  EXPECT_EQ(fs::status(target).permissions(), shared);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"desktop.json"});  // no temporary left
}

TEST(AtomicFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir / "a.bin";
  const std::string old(500, 'o');
  ASSERT_TRUE(write_file_atomic(target, old));

  // Files may not grow past 1000 bytes now: the write of the new contents
  // fails part-way (EFBIG instead of the signal).
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, std::string(5000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::LocalStorage);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(read_all(target), old);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.bin"});
}

TEST(AtomicFile, AFailedRenameOrAMissingFolderIsAnErrorValue) {
  testing::TempDir dir;
  // A folder that is not empty where the file should go: the rename fails.
  fs::create_directories(dir / "taken" / "inside");
  auto r = write_file_atomic(dir / "taken", "text");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});

  auto missing = write_file_atomic(dir / "no-such-folder" / "f", "text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreErrorKind::LocalStorage);
}

TEST(AtomicFile, StaleTemporariesAreRemovedAndNothingElse) {
  testing::TempDir dir;
  const std::set<std::string> stale = {"desktop.json.tmp-a1B2c3", "0b7e4b8e2c1a4d5e9f00123456789abc.tmp-ZZZZZZ"};
  const std::set<std::string> kept = {"desktop.json", "workspace.db", "x.tmp-12345", "x.tmp-1234567", "x.tmp-abc!ef",
                                      ".tmp-abcdef", "x.tmp_abcdef"};
  for (const auto& n : stale) std::ofstream(dir / n) << "half";
  for (const auto& n : kept) std::ofstream(dir / n) << "keep";
  fs::create_directory(dir / "folder.tmp-abcdef");  // a folder is never a temporary of ours

  auto removed = remove_stale_temp_files(dir.path());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, stale.size());
  auto expected = kept;
  expected.insert("folder.tmp-abcdef");
  EXPECT_EQ(names_in(dir.path()), expected);

  auto none = remove_stale_temp_files(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace brantle
