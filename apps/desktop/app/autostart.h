#pragma once
// Start at login: an XDG autostart entry that runs this program with
// "--hidden" when the user's session starts.

#include <expected>
#include <filesystem>
#include <string>

namespace brantle::desktop {

inline constexpr const char* kAutostartEntryName = "io.harvo.desktop.desktop";

// $XDG_CONFIG_HOME/autostart/io.harvo.desktop.desktop ($HOME/.config when
// XDG_CONFIG_HOME is unset or not absolute).
std::filesystem::path autostart_entry_path();

// The program the entry starts: $APPIMAGE when set (the running file is a
// mount that goes away), else the resolved /proc/self/exe.
std::string autostart_program();

// The entry's text for `program`, the path quoted as an Exec argument.
std::string autostart_entry(const std::string& program);

// Present and not "Hidden=true": true; absent: false; unreadable: the
// system's text.
std::expected<bool, std::string> autostart_entry_enabled(const std::filesystem::path& entry);

// Writes the entry whole (temporary name, renamed) or removes it.
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& entry, bool enabled);

}  // namespace brantle::desktop
