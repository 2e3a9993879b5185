/*
 * Finds, renders, reads and writes the per-user XDG autostart entry. autostart_entry_path picks
 * the folder from the environment, autostart_program picks the executable, and autostart_entry
 * turns that executable into the entry's text. write_autostart_entry joins these three to write
 * the entry, or deletes it when disabling. autostart_entry_enabled reads an existing entry back
 * and looks for a "Hidden=true" line.
 */
#include "apps/desktop/app/autostart.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "apps/desktop/local/env.h"
#include "brantle-core/common/atomic_file.h"

namespace brantle::desktop {
namespace fs = std::filesystem;

fs::path autostart_entry_path() {
  fs::path base;
  // Only an absolute XDG_CONFIG_HOME is used; an unset or relative one falls back to
  // $HOME/.config.
  if (auto config = local::env_var("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    base = *config;
  } else {
    base = fs::path(local::env_var("HOME").value_or("")) / ".config";
  }
  return base / "autostart" / kAutostartEntryName;
}

std::string autostart_program() {
  // An empty APPIMAGE counts as unset.
  if (auto image = local::env_var("APPIMAGE"); image && !image->empty()) return *image;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be resolved, the bare name "brantle" is written instead of a path.
  return ec ? std::string("brantle") : exe.string();
}

std::string autostart_entry(const std::string& program) {
  // An Exec argument in double quotes escapes " ` $ \ with a backslash; the
  // value as a whole then doubles every backslash, and % is the field-code
  // sign.
  std::string quoted = "\"";
  // First pass, worked: /opt/a$b becomes "/opt/a\$b" with its quotes.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    // Second pass over the quoted text: "/opt/a\$b" becomes "/opt/a\\$b". A newline becomes the
    // two characters \n, so the path cannot add lines to the entry.
    if (c == '\\') exec += "\\\\";
    else if (c == '%') exec += "%%";
    else if (c == '\n') exec += "\\n";
    else exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Brantle\n"
         "Comment=Start Brantle at login\n"
         "Exec=" + exec + " --hidden\n"
         "Icon=io.harvo.desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> autostart_entry_enabled(const fs::path& entry) {
  std::error_code ec;
  auto status = fs::status(entry, ec);
  // A missing file is not an error: status then reports not-found, and the entry counts as
  // disabled.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (!fs::exists(status)) return false;
  std::ifstream in(entry, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the entry cannot be read"));
  std::size_t at = 0;
  // The <= bound and the npos branch make sure a last line without a newline is still checked.
  // Only an exact "Hidden=true" matches; a trailing \r or spaces around "=" do not.
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    if (line == "Hidden=true") return false;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return true;
}

std::expected<void, std::string> write_autostart_entry(const fs::path& entry, bool enabled) {
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that is already gone counts as success.
    fs::remove(entry, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return {};
  }
  // Makes the autostart folder and its parents first. The file is then written with mode 0644.
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto written = write_file_atomic(entry, autostart_entry(autostart_program()),
                                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace brantle::desktop
