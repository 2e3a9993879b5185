// The claim of the single-instance guard. The brantle program runs this
// before it loads the shell library, so it uses nothing of GLib, GTK or
// WebKit.

#include "apps/desktop/app/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/app/config.h"

namespace brantle::desktop {
namespace {

namespace fs = std::filesystem;

// The first NUL-ended part of every body. decode_launch_message refuses any body whose first part
// is different.
constexpr std::string_view kTag = "brantle-launch-1";
constexpr const char* kSocketName = "socket";
constexpr const char* kLockName = "lock";
// How long a launch that found the lock taken keeps trying to reach the
// primary (which binds its socket right after taking the lock).
constexpr auto kHandOverLimit = std::chrono::seconds(5);

// Takes the error value as an argument, so callers read errno before a close() can change it.
std::string errno_text(int err) { return std::strerror(err); }

// Fails when the path and its ending NUL do not fit in sun_path. A path one byte shorter than the
// array still fits.
std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("the path {} is too long for a socket", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// send may write only part of the bytes, so it loops over the rest. MSG_NOSIGNAL turns a closed
// peer into an error here instead of a SIGPIPE that would end the process. A return of 0 or any
// error other than EINTR gives false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Connects to the primary and sends the message; false when nobody listens.
bool hand_over(const sockaddr_un& addr, const std::string& frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A 2-second send limit, so a primary that accepts but stops reading cannot keep this launch
  // waiting without end.
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // connect fails while the primary holds the lock but has not bound its socket yet. claim_guard
  // then tries again.
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, frame);
  ::close(fd);
  return sent;
}

}  // namespace

// For example, a body of 300 bytes gets the prefix 00 00 01 2C. The body is the tag, the working
// folder and each argument, each followed by a NUL byte.
std::string encode_launch_message(const LaunchMessage& message) {
  std::string body(kTag);
  body += '\0';
  body += message.cwd;
  body += '\0';
  for (const auto& arg : message.args) {
    body += arg;
    body += '\0';
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  return frame + body;
}

std::optional<LaunchMessage> decode_launch_message(std::string_view body) {
  // Every part ends in NUL, so a real body ends in one. This also means find() in the loop always
  // finds a NUL.
  if (body.empty() || body.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  while (!body.empty()) {
    auto nul = body.find('\0');
    parts.emplace_back(body.substr(0, nul));
    body.remove_prefix(nul + 1);
  }
  // The tag, the working folder and at least the program name.
  if (parts.size() < 3 || parts[0] != kTag) return std::nullopt;
  LaunchMessage message;
  message.cwd = std::move(parts[1]);
  // Every part from the third on is an argument, with the program name first.
  message.args.assign(std::make_move_iterator(parts.begin() + 2), std::make_move_iterator(parts.end()));
  return message;
}

fs::path guard_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime folder is taken. A relative one would depend on the working folder.
  if (runtime && runtime[0] == '/') return fs::path(runtime) / kIdentifier;
  // The user id in the name keeps the folders of different users in the shared /tmp apart, for
  // example a name ending in -1000.
  return fs::path("/tmp") / fmt::format("{}-{}", kIdentifier, ::geteuid());
}

std::expected<void, std::string> prepare_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits away; the mode must be exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  } else if (errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make {}: {}", folder.string(), errno_text(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a symlink placed at the path counts as "not a folder" and is
  // refused.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", folder.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  // For example, an existing folder with mode 0755 is refused.
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(fmt::format("{} is open to other users (mode {:o})", folder.string(), st.st_mode & 07777));
  }
  return {};
}

std::expected<std::optional<GuardDescriptors>, std::string> claim_guard(const fs::path& folder,
                                                                        const LaunchMessage& mine) {
  if (auto ok = prepare_private_folder(folder); !ok) return std::unexpected(ok.error());
  auto addr = socket_address(folder / kSocketName);
  if (!addr) return std::unexpected(addr.error());
  const fs::path lock_path = folder / kLockName;
  // Only flock is used on this file, never its contents. O_NOFOLLOW refuses a symlink in place of
  // the file.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));

  std::string frame = encode_launch_message(mine);
  // The same limit the primary checks before reading. The replacement message carries only the
  // program name and an empty working folder.
  if (frame.size() - 4 > kMaxLaunchMessage) {
    // Too long to be read: the window still comes forward.
    frame = encode_launch_message({{mine.args.empty() ? std::string("brantle") : mine.args.front()}, ""});
  }
  const auto until = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    // The lock is not waited on. Every 5 ms this tries the lock and then a hand-over, for up to 5
    // seconds. A primary that exits frees its flock, and this launch then becomes the primary.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = errno_text(errno);
      ::close(lock);
      return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), why));
    }
    if (hand_over(*addr, frame)) {
      ::close(lock);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::close(lock);
      return std::unexpected(std::string("the running instance does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The lock is ours: a socket left by a primary that died is stale.
  ::unlink(addr->sun_path);
  // Non-blocking, so the accept loop on the main loop can take every waiting peer and then stop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 64) != 0) {
    std::string why = errno_text(errno);
    if (fd >= 0) ::close(fd);
    ::close(lock);
    return std::unexpected(fmt::format("cannot listen on {}: {}", addr->sun_path, why));
  }
  // The caller now owns both descriptors. The lock lasts as long as lock_fd stays open.
  return GuardDescriptors{lock, fd};
}

ProcessGuard claim_process_guard(const std::vector<std::string>& args) {
  LaunchMessage mine{args, {}};
  // On failure the working folder stays empty and the claim still goes ahead.
  if (char* cwd = ::getcwd(nullptr, 0)) {
    mine.cwd = cwd;
    std::free(cwd);
  }
  auto claimed = claim_guard(guard_folder(), mine);
  if (!claimed) {
    std::fprintf(stderr, "Running without the single-instance guard: %s\n", claimed.error().c_str());
    return {ProcessGuard::State::unguarded, {}};
  }
  // _Exit skips atexit handlers and static destructors and does not flush stdio, so the streams
  // are flushed first.
  if (!*claimed) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);  // handed over: nothing else of this launch runs
  }
  return {ProcessGuard::State::primary, **claimed};
}

}  // namespace brantle::desktop
