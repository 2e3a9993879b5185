#pragma once
// Where desktop mode keeps its data, and the one-time copy of the data of
// the former identifier's folders into the new ones.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace brantle::desktop {

// The per-user folders of the identifier. On Linux the application data and
// the local application data are the same XDG data folder; the
// configuration folder is the XDG configuration folder.
struct IdentifierFolders {
  std::optional<std::filesystem::path> app_data;        // $XDG_DATA_HOME/io.harvo.desktop
  std::optional<std::filesystem::path> local_app_data;  // the same on Linux
  std::optional<std::filesystem::path> config;          // $XDG_CONFIG_HOME/io.harvo.desktop
};

// From XDG_DATA_HOME / XDG_CONFIG_HOME when they hold absolute paths, else
// from the home folder; a folder without a home is none.
IdentifierFolders identifier_folders();

// Copies the tree at `from` into `to` (made with its parents when missing).
// Symbolic links are skipped, never followed; files replace files of the
// same name. The first error ends the copy.
std::expected<void, std::error_code> copy_folder(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// Each line of the migration's report, without the line end.
using Report = std::function<void(const std::string&)>;

// For every distinct candidate folder that is missing or empty while its
// sibling "app.mossa.desktop" exists: copy the former folder into
// "<name>.copying" beside it and rename that to the new folder. The former
// folder is only read. Reports one line per copied or failed candidate.
void migrate_data_folder(const IdentifierFolders& folders, const Report& report);

// The data folder and whether the migration runs first:
// BRANTLE_DESKTOP_DATA (raw, also empty) without migration, else the
// application-data folder with it; none when neither can be found.
struct DataFolderChoice {
  std::filesystem::path folder;
  bool migrate = false;
};
std::optional<DataFolderChoice> choose_data_folder(const IdentifierFolders& folders);

}  // namespace brantle::desktop
