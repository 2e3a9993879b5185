/*
 * Checks how the desktop app picks its data folder and copies data left under the former
 * identifier's folders into the current ones. The Migration fixture points HOME and the XDG
 * variables into a temporary directory and clears both data-folder overrides, so
 * identifier_folders resolves inside that directory. Tests fill the former folders, run
 * migrate_data_folder through migrate, and compare whole trees before and after. Besides the
 * files, only the reported lines are checked, and a run with nothing to do must report nothing.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <map>

#include "apps/desktop/app/data_folder.h"
#include "local/support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace brantle::desktop {
namespace {

// Creates any missing parent folders first, so a deep path is written in one call.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root` (links as links, not followed) with its kind and
// content: equal trees give equal maps.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code form gives an empty map for a missing root instead of throwing. The iterator
  // does not descend into linked folders.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // symlink_status looks at the link itself, so a dangling link is still recorded with its
    // target.
    auto type = it->symlink_status().type();
    if (type == fs::file_type::symlink) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (type == fs::file_type::directory) out[rel] = "dir";
    else out[rel] = "file:" + read(it->path());
  }
  return out;
}

// A home with XDG folders and the former identifier's data beside the new
// folders, as an older installation leaves them.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", data_home().string());
    env_.set("XDG_CONFIG_HOME", config_home().string());
    // Both overrides are cleared, so the default folder, and with it the migration, applies unless
    // a test sets one.
    env_.unset("BRANTLE_DESKTOP_DATA");
    env_.unset("MOSSA_DESKTOP_DATA");
    fs::create_directories(data_home());
    fs::create_directories(config_home());
  }
  fs::path data_home() const { return dir_ / "home/.local/share"; }
  fs::path config_home() const { return dir_ / "home/.config"; }
  // The empty folder checks that folders holding no files are copied too.
  void fill_former(const fs::path& home) {
    write(home / "app.mossa.desktop/workspace.db", "db-bytes");
    write(home / "app.mossa.desktop/desktop.json", "{}");
    write(home / "app.mossa.desktop/meetings/m1/meeting.json", "{\"title\":\"x\"}");
    fs::create_directories(home / "app.mossa.desktop/empty");
  }
  std::vector<std::string> migrate() {
    std::vector<std::string> lines;
    migrate_data_folder(identifier_folders(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
};

TEST_F(Migration, FoldersFollowXdg) {
  auto folders = identifier_folders();
  // The app-data and local-app-data folders resolve to the same path here, both under
  // XDG_DATA_HOME.
  EXPECT_EQ(folders.app_data, data_home() / "io.harvo.desktop");
  EXPECT_EQ(folders.local_app_data, data_home() / "io.harvo.desktop");
  EXPECT_EQ(folders.config, config_home() / "io.harvo.desktop");
  // A relative XDG value is ignored for the home's default.
  env_.set("XDG_DATA_HOME", "relative/share");
  env_.unset("XDG_CONFIG_HOME");
  // With XDG_DATA_HOME relative and XDG_CONFIG_HOME unset, both fall back to .local/share and
  // .config under HOME.
  folders = identifier_folders();
  EXPECT_EQ(folders.app_data, dir_ / "home/.local/share/io.harvo.desktop");
  EXPECT_EQ(folders.config, dir_ / "home/.config/io.harvo.desktop");
}

TEST_F(Migration, CopiesEachMissingCandidateOnce) {
  fill_former(data_home());
  fill_former(config_home());
  write(config_home() / "app.mossa.desktop/only-config", "c");
  // Snapshots are taken before migrating, so both the copies and the untouched sources can be
  // compared with them.
  const auto former_data = tree(data_home() / "app.mossa.desktop");
  const auto former_config = tree(config_home() / "app.mossa.desktop");

  auto lines = migrate();
  ASSERT_EQ(lines.size(), 2u);  // the local data folder is the data folder here
  EXPECT_EQ(lines[0], "Copied the data of the app before the rename from " +
                          (data_home() / "app.mossa.desktop").string() + " to " +
                          (data_home() / "io.harvo.desktop").string());
  EXPECT_EQ(lines[1], "Copied the data of the app before the rename from " +
                          (config_home() / "app.mossa.desktop").string() + " to " +
                          (config_home() / "io.harvo.desktop").string());
  EXPECT_EQ(tree(data_home() / "io.harvo.desktop"), former_data);
  EXPECT_EQ(tree(config_home() / "io.harvo.desktop"), former_config);
  // No folder with the .copying suffix may remain after a successful copy.
  EXPECT_FALSE(fs::exists(data_home() / "io.harvo.desktop.copying"));
  // The former folders are only read.
  EXPECT_EQ(tree(data_home() / "app.mossa.desktop"), former_data);
  EXPECT_EQ(tree(config_home() / "app.mossa.desktop"), former_config);

  // A second start finds the folders in use and says nothing.
  EXPECT_TRUE(migrate().empty());
}

// A new folder that exists but is empty counts as missing and is filled. One holding a single
// empty file counts as in use, so the former config folder's x is not copied.
TEST_F(Migration, EmptyNewFolderIsFilledAndOneFileKeepsItAlone) {
  fill_former(data_home());
  fs::create_directories(data_home() / "io.harvo.desktop");
  write(config_home() / "app.mossa.desktop/x", "x");
  write(config_home() / "io.harvo.desktop/empty-file", "");

  auto lines = migrate();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Copied the data of the app before the rename from "));
  EXPECT_EQ(read(data_home() / "io.harvo.desktop/workspace.db"), "db-bytes");
  EXPECT_EQ(tree(config_home() / "io.harvo.desktop"), (std::map<std::string, std::string>{{"empty-file", "file:"}}));
}

// A leftover .copying folder is deleted before copying, so its half-copied file never reaches the
// target.
TEST_F(Migration, StaleCopyIsRemovedFirst) {
  fill_former(data_home());
  write(data_home() / "io.harvo.desktop.copying/half-copied", "old");
  auto lines = migrate();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(fs::exists(data_home() / "io.harvo.desktop/half-copied"));
  EXPECT_FALSE(fs::exists(data_home() / "io.harvo.desktop.copying"));
  EXPECT_EQ(tree(data_home() / "io.harvo.desktop"), tree(data_home() / "app.mossa.desktop"));
}

// Links to a file, to a folder and to nothing are all left out while regular files still arrive.
// Checking symlink_status keeps a copied dangling link from passing as absent.
TEST_F(Migration, SymbolicLinksAreNotCopied) {
  fill_former(data_home());
  write(dir_ / "outside/secret.txt", "outside");
  fs::create_symlink(dir_ / "outside/secret.txt", data_home() / "app.mossa.desktop/link-to-file");
  fs::create_directory_symlink(dir_ / "outside", data_home() / "app.mossa.desktop/link-to-folder");
  fs::create_symlink(dir_ / "nowhere", data_home() / "app.mossa.desktop/dangling");
  const auto former = tree(data_home() / "app.mossa.desktop");

  ASSERT_EQ(migrate().size(), 1u);
  const fs::path copied = data_home() / "io.harvo.desktop";
  for (const char* name : {"link-to-file", "link-to-folder", "dangling"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(copied / name))) << name;
  }
  EXPECT_EQ(read(copied / "workspace.db"), "db-bytes");
  EXPECT_EQ(tree(data_home() / "app.mossa.desktop"), former);
}

// A regular file where the data target goes makes that candidate fail, with a line naming both
// folders and the error text. The file is left as it was, and the config candidate after it is
// still copied.
TEST_F(Migration, FailingCandidateIsReportedAndTheNextStillHandled) {
  fill_former(data_home());
  write(data_home() / "io.harvo.desktop", "a regular file where the folder goes");
  fill_former(config_home());

  auto lines = migrate();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Could not copy the data of the app before the rename from " +
                          (data_home() / "app.mossa.desktop").string() + " to " +
                          (data_home() / "io.harvo.desktop").string() + ": Not a directory");
  EXPECT_TRUE(lines[1].starts_with("Copied the data of the app before the rename from "));
  EXPECT_EQ(read(data_home() / "io.harvo.desktop"), "a regular file where the folder goes");
  EXPECT_EQ(read(config_home() / "io.harvo.desktop/workspace.db"), "db-bytes");
}

// Without a former folder, or when the former path is a file, nothing is reported and no new
// folder appears.
TEST_F(Migration, NothingWithoutAFormerFolder) {
  EXPECT_TRUE(migrate().empty());
  EXPECT_FALSE(fs::exists(data_home() / "io.harvo.desktop"));
  // A former "folder" that is a file is no folder either.
  write(data_home() / "app.mossa.desktop", "file");
  EXPECT_TRUE(migrate().empty());
  EXPECT_FALSE(fs::exists(data_home() / "io.harvo.desktop"));
}

// The new override wins over the former one. An empty value still counts as set and gives an empty
// path. The former variable is used only when the new one is unset, and non-text bytes pass
// through unchanged. Migration is chosen only when no override applies.
TEST_F(Migration, ForcedDataFolderSkipsTheMigration) {
  struct Case {
    const char* name;
    std::optional<std::string> brantle;
    std::optional<std::string> mossa;
    std::optional<fs::path> folder;  // none: the default, with migration
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt},
      {"set", "/srv/data", std::nullopt, fs::path("/srv/data")},
      {"empty", "", "/ignored", fs::path("")},
      {"former name", std::nullopt, "/old/data", fs::path("/old/data")},
      {"raw bytes", "/srv/d\xe9", std::nullopt, fs::path("/srv/d\xe9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.brantle) env_.set("BRANTLE_DESKTOP_DATA", *c.brantle);
    else env_.unset("BRANTLE_DESKTOP_DATA");
    if (c.mossa) env_.set("MOSSA_DESKTOP_DATA", *c.mossa);
    else env_.unset("MOSSA_DESKTOP_DATA");
    auto choice = choose_data_folder(identifier_folders());
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->folder, c.folder.value_or(data_home() / "io.harvo.desktop"));
    EXPECT_EQ(choice->migrate, !c.folder.has_value());
  }
}

// A missing source fails with no_such_file_or_directory, and a file in place of the destination
// fails too.
TEST_F(Migration, CopyFolderReportsTheFirstError) {
  auto missing = copy_folder(dir_ / "no-such-folder", dir_ / "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  write(dir_ / "src/a", "1");
  write(dir_ / "dst", "a file, not a folder");
  auto blocked = copy_folder(dir_ / "src", dir_ / "dst");
  EXPECT_FALSE(blocked);

  // An existing destination is fine; files of the same name are replaced.
  write(dir_ / "dst2/a", "old");
  write(dir_ / "dst2/keep", "k");
  ASSERT_TRUE(copy_folder(dir_ / "src", dir_ / "dst2"));
  EXPECT_EQ(read(dir_ / "dst2/a"), "1");
  EXPECT_EQ(read(dir_ / "dst2/keep"), "k");
}

}  // namespace
}  // namespace brantle::desktop
