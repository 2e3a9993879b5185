#include "apps/desktop/platform/posix_spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace brantle::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr int kChildNice = 10;

std::string system_text(int err) { return std::strerror(err); }

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  int pid() const override { return pid_; }
  UniqueFd take_stdout() override { return std::move(out_); }
  UniqueFd take_stderr() override { return std::move(err_); }

  std::expected<std::optional<ChildExit>, std::string> try_wait() override {
    if (exit_) return exit_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(system_text(errno));
    if (r == 0) return std::nullopt;
    if (WIFSIGNALED(status)) {
      exit_ = ChildExit{true, static_cast<std::uint32_t>(WTERMSIG(status))};
    } else {
      exit_ = ChildExit{false, static_cast<std::uint32_t>(WEXITSTATUS(status))};
    }
    return exit_;
  }

  std::expected<void, std::string> kill() override {
    // Once reaped, the id may belong to another process.
    if (exit_) return {};
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(system_text(errno));
    return {};
  }

 private:
  pid_t pid_;
  UniqueFd out_;
  UniqueFd err_;
  std::optional<ChildExit> exit_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// posix_spawn from the calling thread, which must already run at the
// child's nice value: the child inherits it from its first instruction, so
// every thread it ever creates has it too (no window in which a thread
// could start at normal priority).
int spawn_here(pid_t& pid, const std::vector<std::string>& argv, int out_fd, int err_fd) {
  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, err_fd, 2);
  // Descriptors of libraries we do not control (sockets, the database, the
  // audio server) may lack close-on-exec; none of them may reach the child,
  // or an orphaned child would keep the server's port bound.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // A clean signal state: our threads block the stop signals and may ignore
  // SIGPIPE, and the child would inherit both.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return rc;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
}

}  // namespace

std::expected<std::unique_ptr<ChildProcess>, std::string> PosixSpawner::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(system_text(EINVAL));
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  UniqueFd err_read(err[0]), err_write(err[1]);

  // Nice is per thread on Linux and cannot be lowered again without
  // privileges, so a short-lived thread takes it on and spawns.
  pid_t pid = -1;
  int rc = 0;
  try {
    std::thread spawner([&] {
      int current = 0;
      errno = 0;
      current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      if (errno == 0 && current < kChildNice) {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kChildNice);
      }
      rc = spawn_here(pid, argv, out_write.get(), err_write.get());
    });
    spawner.join();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  if (rc != 0) return std::unexpected(system_text(rc));
  return std::make_unique<PosixChild>(pid, std::move(out_read), std::move(err_read));
}

}  // namespace brantle::platform
