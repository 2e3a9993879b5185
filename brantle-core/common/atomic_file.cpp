/*
 * Writes a file atomically through a sibling temporary and removes temporaries left by interrupted
 * writes. write_file_atomic creates, fills, flushes and renames the temporary, and removes it if
 * any step fails; remove_stale_temp_files uses is_atomic_temp_name to recognize the same name
 * pattern.
 */
#include "brantle-core/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace brantle {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";
// mkstemp requires the template to end in exactly six X characters, which it replaces in place.
constexpr std::size_t kTempSuffixLength = 6;  // mkstemp's XXXXXX

CoreError os_error(int err) {
  return CoreError::local_storage(std::error_code(err, std::generic_category()).message());
}

// A write may take fewer bytes than offered, so the rest is sent again. EINTR is retried, and any
// other failure returns false with errno still describing it.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

CoreResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::filesystem::perms perms) {
  const std::filesystem::path dir = target.parent_path();
  std::string tmp = target.string();
  tmp += kTempInfix;
  tmp.append(kTempSuffixLength, 'X');
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(os_error(errno));
  // Every failure below removes the temporary: the old file stays whole.
  auto abandon = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };
  // errno is evaluated as an argument before abandon calls close and unlink, which could change
  // it. The mask keeps only the permission, set-id and sticky bits of perms.
  if (::fchmod(fd, static_cast<mode_t>(perms) & 07777) != 0) return abandon(errno, true);
  if (!write_all(fd, bytes)) return abandon(errno, true);
  // Flushing before the rename puts the bytes on disk before the target name can point at them.
  if (::fsync(fd) != 0) return abandon(errno, true);
  // A failed close has still released the descriptor, so abandon does not close it again.
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno, false);
  // Make the rename itself durable; should this fail, the file is whole either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool is_atomic_temp_name(std::string_view name) {
  // Example: "a.json.tmp-Ab12Cd" matches. ".tmp-Ab12Cd" alone fails this length check, which
  // requires at least one character before the infix.
  if (name.size() <= kTempInfix.size() + kTempSuffixLength) return false;
  std::string_view suffix = name.substr(name.size() - kTempSuffixLength);
  std::string_view infix = name.substr(name.size() - kTempSuffixLength - kTempInfix.size(), kTempInfix.size());
  if (infix != kTempInfix) return false;
  for (char c : suffix) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

CoreResult<std::size_t> remove_stale_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
  if (ec) return fail(CoreError::local_storage(ec.message()));
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(CoreError::local_storage(ec.message()));
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    if (!it->is_regular_file(ec) || ec) continue;
    if (std::filesystem::remove(it->path(), ec)) ++removed;
    if (ec) return fail(CoreError::local_storage(ec.message()));
  }
  // An error from the last increment ends the loop without reaching the check at its top, so it is
  // caught here.
  if (ec) return fail(CoreError::local_storage(ec.message()));
  return removed;
}

}  // namespace brantle
