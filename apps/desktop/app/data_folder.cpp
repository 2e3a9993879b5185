#include "apps/desktop/app/data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "apps/desktop/app/config.h"
#include "apps/desktop/local/env.h"
#include "brantle-core/common/json.h"

namespace fs = std::filesystem;

namespace brantle::desktop {
namespace {

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// The XDG base-directory rule: a relative value is ignored.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return fs::path(value);
  if (auto home = home_folder()) return *home / fallback;
  return std::nullopt;
}

// Path comparison component by component, as the candidates need it.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// True when the data was copied, false when the new folder is in use.
std::expected<bool, std::error_code> migrate_one(const fs::path& former, const fs::path& target) {
  std::error_code ec;
  // A missing folder is what the copy is for; an empty one is as good.
  fs::directory_iterator listing(target, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    ec.clear();
  } else if (listing != fs::directory_iterator()) {
    return false;  // in use: left alone
  }
  // Unreachable for candidates that passed the parent check, kept for the
  // rule's sake: a copy folder needs a parent and a name.
  if (!target.has_parent_path() || !target.has_filename())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string name = valid_utf8(target.filename().string());
  fs::path copying = target.parent_path() / (name + ".copying");

  if (fs::symlink_status(copying, ec).type() != fs::file_type::not_found) {
    fs::remove_all(copying, ec);
    if (ec) return std::unexpected(ec);
  }
  ec.clear();
  if (auto copied = copy_folder(former, copying); !copied) return std::unexpected(copied.error());
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove(target, ec);  // empty, or the listing above would have stopped
    if (ec) return std::unexpected(ec);
  }
  ec.clear();
  fs::rename(copying, target, ec);
  if (ec) return std::unexpected(ec);
  return true;
}

}  // namespace

IdentifierFolders identifier_folders() {
  IdentifierFolders folders;
  if (auto data = xdg_folder("XDG_DATA_HOME", ".local/share")) {
    folders.app_data = *data / kIdentifier;
    folders.local_app_data = folders.app_data;
  }
  if (auto config = xdg_folder("XDG_CONFIG_HOME", ".config")) folders.config = *config / kIdentifier;
  return folders;
}

std::expected<void, std::error_code> copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path target = to / it->path().filename();
    // lstat: a link to a file or a folder is skipped, never followed.
    auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec);
    if (type == fs::file_type::symlink) continue;
    if (type == fs::file_type::directory) {
      if (auto copied = copy_folder(it->path(), target); !copied) return copied;
      continue;
    }
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

void migrate_data_folder(const IdentifierFolders& folders, const Report& report) {
  std::vector<fs::path> candidates;
  for (const auto& folder : {folders.app_data, folders.local_app_data, folders.config}) {
    if (!folder) continue;
    bool seen = false;
    for (const auto& earlier : candidates) seen = seen || same_path(earlier, *folder);
    if (!seen) candidates.push_back(*folder);
  }
  for (const auto& target : candidates) {
    if (!target.has_parent_path() || target.parent_path() == target) continue;
    const fs::path former = target.parent_path() / kFormerIdentifier;
    std::error_code ec;
    if (!fs::is_directory(former, ec)) continue;  // links followed here
    auto copied = migrate_one(former, target);
    if (!copied) {
      report(fmt::format("Could not copy the data of the app before the rename from {} to {}: {}", former.string(),
                         target.string(), copied.error().message()));
      continue;
    }
    if (!*copied) continue;
    report(fmt::format("Copied the data of the app before the rename from {} to {}", former.string(),
                       target.string()));
  }
}

std::optional<DataFolderChoice> choose_data_folder(const IdentifierFolders& folders) {
  if (auto forced = local::env_var_os("BRANTLE_DESKTOP_DATA")) return DataFolderChoice{fs::path(*forced), false};
  if (!folders.app_data) return std::nullopt;
  return DataFolderChoice{*folders.app_data, true};
}

}  // namespace brantle::desktop
