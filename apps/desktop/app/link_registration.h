#pragma once
// Registers the link scheme with the desktop at run time (for copies that no
// package installed, such as an AppImage): a user .desktop entry that opens
// the links with this executable, and that entry as the scheme's default
// handler in the user's mimeapps.list.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brantle::desktop {

// The user's entry, inside $XDG_DATA_HOME/applications.
inline constexpr std::string_view kDesktopEntryName = "io.harvo.desktop.desktop";

// The executable that links should start: a non-empty APPIMAGE (the image
// itself, not its temporary mount), else this process's own file.
std::optional<std::filesystem::path> link_executable();

// `path` as one Exec argument: double-quoted with ", `, $ and \ escaped,
// "%" doubled, then escaped once more as a desktop-entry string value.
// None when it holds a character an entry cannot carry (a control).
std::optional<std::string> desktop_exec_argument(const std::string& path);

// The desktop entry of `executable` for the URL scheme `scheme`.
std::optional<std::string> desktop_entry_text(std::string_view scheme, const std::filesystem::path& executable);

// `mimeapps` with "x-scheme-handler/<scheme>=<entry>;" as the default
// handler in [Default Applications]; every other line kept as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry);

// Writes the entry and the default, then refreshes the desktop database when
// update-desktop-database is installed. The first failure ends it.
std::expected<void, std::string> register_link_scheme(std::string_view scheme, const std::filesystem::path& executable);

}  // namespace brantle::desktop
