/*
 * Registers a URL scheme with the desktop for the current user. It writes a desktop entry that
 * starts the executable with the link as its argument, then rewrites mimeapps.list so that entry
 * is the scheme's default, then runs update-desktop-database when it is on PATH.
 * register_link_scheme runs these steps in that order and stops at the first failure.
 * desktop_entry_text relies on desktop_exec_argument for quoting, and with_default_handler edits
 * the list text in memory before it is written back atomically.
 */
#include "apps/desktop/app/link_registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/app/config.h"
#include "brantle-core/common/atomic_file.h"

// Handed to posix_spawn so the tool inherits this process's environment unchanged.
extern char** environ;

namespace brantle::desktop {
namespace {

namespace fs = std::filesystem;

// How long the setup step waits for update-desktop-database.
constexpr auto kToolLimit = std::chrono::seconds(3);

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under HOME.
std::optional<fs::path> xdg_folder(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  // A relative or empty variable is ignored; with XDG_DATA_HOME=data and HOME=/home/u the result
  // is /home/u/.local/share.
  if (value && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home) / under_home;
  return std::nullopt;
}

// Only spaces and tabs go in front; at the back a carriage return goes too, so lines of a CRLF
// file still match their keys.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<fs::path> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry, as in "a::b" or a leading colon, is skipped rather than read as the
    // current folder.
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / program;
      // The first folder in PATH order that holds an executable file of that name wins.
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Starts the program with stdin, stdout and stderr on /dev/null and polls its exit every 5 ms up
// to kToolLimit; a nonzero exit or a death by signal is a failure, outrunning the limit is not.
std::expected<void, std::string> run_quietly(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // argp[0] is already a full path from find_in_path, so posix_spawn does no search of its own.
  int err = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(fmt::format("cannot start {}", program.string()));
  // This runs in the setup step on the main thread: a tool that hangs (a
  // stuck file system, a huge applications folder) must not keep the window
  // from opening. After the limit it finishes on its own and is reaped by a
  // thread of its own, so it leaves no zombie.
  const auto until = std::chrono::steady_clock::now() + kToolLimit;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // EINTR only retries the poll; any other waitpid error ends with a failure.
    if (done < 0 && errno != EINTR) return std::unexpected(fmt::format("{} failed", program.string()));
    if (std::chrono::steady_clock::now() >= until) {
      // The thread captures only the pid by value, so it can outlive this call and the vectors
      // above.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(fmt::format("{} failed", program.string()));
  return {};
}

}  // namespace

// APPIMAGE counts only when absolute; otherwise /proc/self/exe names the running file itself, even
// when it was started through a symlink. Where that link cannot be read, there is none.
std::optional<fs::path> link_executable() {
  const char* image = std::getenv("APPIMAGE");
  if (image && image[0] == '/') return fs::path(image);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self;
}

std::optional<std::string> desktop_exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    // A control byte or DEL gives none, because the key's value must stay on one line; bytes from
    // 0x80 pass unchanged, so UTF-8 paths are kept.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Exec reads a single % as a field code, like the %u after the argument, so a literal one is
    // doubled: /a%b becomes "/a%%b".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The entry's own string escapes come on top of the Exec quoting.
  std::string value;
  // Example: /x$y becomes "/x\$y" after the Exec quoting and "/x\\$y" in the file; the entry
  // reader undoes the doubled backslash first, then the Exec quoting removes the other.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> desktop_entry_text(std::string_view scheme, const fs::path& executable) {
  // No entry is made for a path the quoting refuses.
  auto exec = desktop_exec_argument(executable.string());
  if (!exec) return std::nullopt;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Pages, databases and meeting notes of your workspace\n"
      "Exec={} %u\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Office;\n"
      "MimeType=x-scheme-handler/{};\n"
      "StartupWMClass=brantle\n",
      kProductName, *exec, kIdentifier, scheme);
}

std::string with_default_handler(std::string_view mimeapps, std::string_view scheme, std::string_view entry) {
  const std::string key = fmt::format("x-scheme-handler/{}", scheme);
  const std::string line = fmt::format("{}={};", key, entry);
  // Splits on '\n' only: text ending in a newline gives no empty last line, and each output line
  // gets one '\n', so the result ends with a newline.
  std::vector<std::string> lines;
  while (!mimeapps.empty()) {
    auto nl = mimeapps.find('\n');
    lines.emplace_back(mimeapps.substr(0, nl));
    if (nl == std::string_view::npos) break;
    mimeapps.remove_prefix(nl + 1);
  }
  bool in_defaults = false;
  std::optional<std::size_t> section;
  bool placed = false;
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    std::string t = trim(raw);
    if (!t.empty() && t.front() == '[') {
      // Any header resets in_defaults, so the same key under another section such as [Added
      // Associations] is left as it was.
      in_defaults = t == "[Default Applications]";
      out.push_back(raw);
      // Records the position just past the first [Default Applications] header, where a missing
      // key is inserted later.
      if (in_defaults && !section) section = out.size();
      continue;
    }
    auto eq = t.find('=');
    // Keys match after trimming both sides of '=', so "x-scheme-handler/s = old;" is replaced too;
    // the first match is swapped in place and any later one, even in a repeated section, is
    // dropped.
    if (in_defaults && eq != std::string::npos && trim(std::string_view(t).substr(0, eq)) == key) {
      if (!placed) out.push_back(line);  // a second entry of the key goes
      placed = true;
      continue;
    }
    out.push_back(raw);
  }
  // Example: for "[Added Associations]\na=b;\n" with no default section, the result is those two
  // lines, one blank line, the new header and the new line.
  if (!placed) {
    if (section) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(*section), line);
    } else {
      // A blank separator is added only when the last line is not already blank.
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.emplace_back("[Default Applications]");
      out.push_back(line);
    }
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::expected<void, std::string> register_link_scheme(std::string_view scheme, const fs::path& executable) {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  // Both folders are resolved before anything is written, so a missing HOME leaves no file behind.
  if (!data || !config) return std::unexpected(std::string("no home folder"));
  auto entry = desktop_entry_text(scheme, executable);
  if (!entry) return std::unexpected(fmt::format("{} cannot stand in a desktop entry", executable.string()));

  std::error_code ec;
  const fs::path applications = *data / "applications";
  fs::create_directories(applications, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", applications.string(), ec.message()));
  // Read access for everyone, so the desktop's tools can read both files; write access for the
  // owner only.
  constexpr auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;
  if (auto ok = write_file_atomic(applications / kDesktopEntryName, *entry, readable); !ok) {
    return std::unexpected(ok.error().text());
  }

  fs::create_directories(*config, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", config->string(), ec.message()));
  const fs::path list = *config / "mimeapps.list";
  std::string old;
  // A missing or unreadable list reads as empty text, which yields a new list holding just the
  // default section.
  if (std::ifstream in{list, std::ios::binary}) old.assign(std::istreambuf_iterator<char>(in), {});
  if (auto ok = write_file_atomic(list, with_default_handler(old, scheme, kDesktopEntryName), readable); !ok) {
    return std::unexpected(ok.error().text());
  }

  // The tool's result becomes the registration's result; when the tool is not installed, the
  // registration succeeds without it.
  if (auto tool = find_in_path("update-desktop-database")) return run_quietly(*tool, {applications.string()});
  return {};
}

}  // namespace brantle::desktop
