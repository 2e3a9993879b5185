// The single-instance guard with real sockets and locks: who becomes the
// primary, what a later launch hands over, and which peers and messages the
// primary drops without ever blocking its main loop.

#include "apps/desktop/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "support/temp_dir.h"

namespace brantle::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the default main context until `done` or the limit.
template <typename F>
bool spin_until(F done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what fits without blocking; true once the primary has closed the
// connection (a read gives the end or an error).
bool closed_by_peer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string frame_of_length(std::uint32_t n, std::string_view body) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + std::string(body);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "io.harvo.desktop"; }
  std::unique_ptr<SingleInstance> primary() {
    auto claimed = SingleInstance::claim(folder(), {{"brantle"}, "/"});
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    if (!claimed || !*claimed) return nullptr;
    (*claimed)->accept([this](const LaunchMessage& m) { received_.push_back(m); });
    return std::move(*claimed);
  }

  testing::TempDir dir_;
  std::vector<LaunchMessage> received_;
};

TEST(LaunchMessage, RoundTripAndRefusals) {
  const LaunchMessage message{{"/usr/bin/brantle", "brantle://page/x", "", "ünï €"}, "/home/a b"};
  std::string frame = encode_launch_message(message);
  ASSERT_GT(frame.size(), 4u);
  const std::string body = frame.substr(4);
  EXPECT_EQ(frame.substr(0, 4), frame_of_length(static_cast<std::uint32_t>(body.size()), ""));
  EXPECT_EQ(decode_launch_message(body), message);

  const std::string tag("brantle-launch-1\0", 17);
  const std::string refused[] = {
      "",
      std::string("\0", 1),
      tag,                                             // no folder, no program
      tag + std::string("/\0", 2),                     // no program
      tag + std::string("/\0brantle", 9),              // not ended
      std::string("brantle-launch-2\0/\0brantle\0", 27),  // another tag
      "garbage without any structure",
  };
  for (const auto& r : refused) EXPECT_EQ(decode_launch_message(r), std::nullopt) << ::testing::PrintToString(r);
}

TEST_F(SingleInstanceTest, FirstClaimIsPrimaryAndALaterOneHandsOver) {
  auto first = primary();
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A program that replaces itself (execv) must not keep the guard.
  EXPECT_TRUE(close_on_exec(first->lock_fd()));
  EXPECT_TRUE(close_on_exec(first->listen_fd()));

  const LaunchMessage second{{"brantle", "brantle://new"}, "/somewhere"};
  auto claimed = SingleInstance::claim(folder(), second);
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(*claimed, nullptr);  // handed over
  ASSERT_TRUE(spin_until([&] { return !received_.empty(); }));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], second);
}

// A primary that died leaves its socket behind; the lock went with it.
TEST_F(SingleInstanceTest, ASocketNobodyAnswersOnIsTakenOver) {
  pid_t child = ::fork();
  if (child == 0) {
    auto claimed = SingleInstance::claim(folder(), {{"brantle"}, "/"});
    ::_exit(claimed && *claimed ? 0 : 1);  // dies holding the guard
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(folder() / "socket"));

  auto next = primary();
  ASSERT_TRUE(next);
  auto claimed = SingleInstance::claim(folder(), {{"brantle", "x"}, "/"});
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(*claimed, nullptr);
  EXPECT_TRUE(spin_until([&] { return received_.size() == 1; }));
}

TEST_F(SingleInstanceTest, FoldersOthersCouldEnterAreRefused) {
  // Mode wider than 0700, a link in its place, a file in its place.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"group-readable", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0750); }},
      {"world-open", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0777); }},
      {"a link", [this](const fs::path& p) {
         fs::create_directory(dir_ / "real");
         ::chmod((dir_ / "real").c_str(), 0700);
         fs::create_directory_symlink(dir_ / "real", p);
       }},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    c.make(p);
    auto claimed = SingleInstance::claim(p, {{"brantle"}, "/"});
    EXPECT_FALSE(claimed.has_value());
    EXPECT_FALSE(fs::exists(p / "socket"));
  }
  if (::geteuid() == 0) {
    const fs::path theirs = dir_ / "theirs";
    fs::create_directory(theirs);
    ::chmod(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto claimed = SingleInstance::claim(theirs, {{"brantle"}, "/"});
    ASSERT_FALSE(claimed.has_value());
    EXPECT_NE(claimed.error().find("another user"), std::string::npos) << claimed.error();
  }
  // A missing folder is made with mode 0700, whatever the umask takes away.
  mode_t old = ::umask(0277);
  auto made = prepare_private_folder(dir_ / "fresh");
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error();
  struct stat st {};
  ::stat((dir_ / "fresh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Each bad peer is dropped on its own while a good launch after it still
// gets through: nothing a peer sends (or does not send) holds the loop.
TEST_F(SingleInstanceTest, BadPeersAreDroppedAndGoodOnesStillGetThrough) {
  auto guard = primary();
  ASSERT_TRUE(guard);
  std::string garbage(10 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '\x7f';  // a length far beyond the limit
  const std::string too_long_body(kMaxLaunchMessage + 1, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;  // the peer hangs up after sending
  };
  const Case cases[] = {
      {"10 MB of garbage", garbage, false},
      {"a length over the limit", frame_of_length(static_cast<std::uint32_t>(too_long_body.size()), too_long_body),
       false},
      {"a body that is no message", frame_of_length(5, "hello"), false},
      {"cut short", frame_of_length(100, "brantle-launch-1"), true},
      {"a half length", std::string("\0\0", 2), true},
      {"silent", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    int bad = connect_to(folder() / "socket");
    ASSERT_GE(bad, 0);
    ::fcntl(bad, F_SETFL, O_NONBLOCK);
    std::string_view rest = c.bytes;
    // The good launch comes while the bad peer is still connected.
    const LaunchMessage good{{"brantle", c.name}, "/"};
    int ok = connect_to(folder() / "socket");
    ASSERT_GE(ok, 0);
    std::string frame = encode_launch_message(good);
    ASSERT_EQ(::send(ok, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    bool hung_up = false;
    ASSERT_TRUE(spin_until([&] {
      while (!rest.empty()) {
        ssize_t n = ::send(bad, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      if (rest.empty() && c.close_after && !hung_up) {
        ::shutdown(bad, SHUT_WR);
        hung_up = true;
      }
      return closed_by_peer(bad);
    })) << "the bad peer was never dropped";
    ASSERT_TRUE(spin_until([&] { return !received_.empty(); }));
    EXPECT_EQ(received_, std::vector<LaunchMessage>{good});
    ::close(bad);
    ::close(ok);
  }
}

// Only this user's launches count; another user's connection is closed
// unread even when the folder's permissions would let it in.
TEST_F(SingleInstanceTest, AnotherUsersConnectionIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto guard = primary();
  ASSERT_TRUE(guard);
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(folder().c_str(), 0711);
  ::chmod((folder() / "socket").c_str(), 0777);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(folder() / "socket");
    if (fd < 0) ::_exit(4);
    std::string frame = encode_launch_message({{"brantle", "brantle://new"}, "/"});
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);  // blocks until the primary closes it
    char verdict = n <= 0 ? 'c' : 'r';
    (void)::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char verdict = 0;
  ASSERT_TRUE(spin_until([&] {
    pollfd p{report[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && ::read(report[0], &verdict, 1) == 1;
  }));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(verdict, 'c');
  spin_until([] { return false; }, 200ms);
  EXPECT_TRUE(received_.empty());
  ::close(report[0]);
}

}  // namespace
}  // namespace brantle::desktop
