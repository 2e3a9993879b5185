// Installing a downloaded package in place of the program, and the restart.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "apps/desktop/platform/update_transfer.h"
#include "apps/desktop/platform/updater.h"

namespace brantle::platform {
namespace {

std::string errno_text() { return std::strerror(errno); }

// The temporary package: removed unless it was renamed into place.
struct TempPackage {
  std::filesystem::path path;
  int fd = -1;
  bool kept = false;
  ~TempPackage() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> install_target() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return std::filesystem::path(appimage);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("Unable to find the running program: {}", ec.message()));
  return exe;
}

std::expected<void, std::string> install_package(const PendingUpdate& update, std::string_view pubkey,
                                                 const std::filesystem::path& target, std::uint64_t cap) {
  // Everything that can be refused without a download comes first.
  auto key = parse_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), errno_text()));
  }
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();

  // The package goes beside the target, so that the rename is atomic.
  TempPackage temp;
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    return std::unexpected(fmt::format("the folder {} cannot be written ({})",
                                       folder.string(), errno_text()));
  }
  temp.path = pattern;

  if (auto got = fetch_to_file(update.url, temp.fd, cap); !got) return std::unexpected(got.error());
  if (auto ok = verify_file(temp.path, *key, *signature); !ok) return std::unexpected(ok.error());

  if (::fchmod(temp.fd, target_stat.st_mode & 07777) != 0 || ::fsync(temp.fd) != 0) {
    return std::unexpected(fmt::format("Unable to save the update: {}", errno_text()));
  }
  int fd = std::exchange(temp.fd, -1);
  if (::close(fd) != 0) return std::unexpected(fmt::format("Unable to save the update: {}", errno_text()));
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), errno_text()));
  }
  temp.kept = true;
  // The rename itself must survive a crash too.
  if (auto ok = sync_folder(folder); !ok) {
    return std::unexpected(fmt::format("Unable to save the update: {}", ok.error()));
  }
  return {};
}

std::vector<std::string> launch_arguments() {
  // The kernel's copy of the command line: what was passed to exec, before
  // any argument handling of ours rearranged argv.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < raw.size()) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string restart(const std::filesystem::path& target) {
  auto args = launch_arguments();
  if (args.empty()) args.push_back(target.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Whatever the old run printed must not be lost with its buffers.
  std::fflush(nullptr);
  // Not every descriptor is opened close-on-exec (libraries, sockets made
  // by the networking layer), and the new program must find no socket,
  // lock or pipe of this run: mark every one above standard error.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    return fmt::format("Unable to restart: {}", errno_text());
  }
  ::execv(target.c_str(), argv.data());
  return fmt::format("Unable to restart {}: {}", target.string(), errno_text());
}

}  // namespace brantle::platform
