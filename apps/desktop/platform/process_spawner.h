#pragma once
// Starting a helper program as a child process and following it: its
// standard output and error as pipes, a question whether it ended that never
// waits, and killing it. The Linux implementation is posix_spawner.h; tests
// wrap it to run a scripted stand-in instead of the real program.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brantle::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  bool signaled = false;
  std::uint32_t value = 0;  // the exit code, or the signal number
  bool operator==(const ChildExit&) const = default;
};

// A started child. Not locked: the owner keeps it behind a mutex of its own.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The system's id of the child (for diagnostics and tests).
  virtual int pid() const = 0;
  // The read ends of the child's standard output and error; each can be
  // taken once, after which the handle no longer holds it.
  virtual UniqueFd take_stdout() = 0;
  virtual UniqueFd take_stderr() = 0;
  // Whether the child has ended, without waiting: its exit once it has (the
  // child is then reaped and the handle inert), none while it runs; the
  // system's text when the question fails.
  virtual std::expected<std::optional<ChildExit>, std::string> try_wait() = 0;
  // Ends the child at once (SIGKILL). After try_wait has reported the exit it
  // does nothing, so a recycled id is never signalled.
  virtual std::expected<void, std::string> kill() = 0;
};

class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // Starts argv[0] with the arguments argv[1..] passed as they are (no
  // shell). Standard input is the null device; standard output and error are
  // pipes; environment and working folder are inherited and nothing else.
  // The error is the system's text of why it could not start.
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const std::vector<std::string>& argv) = 0;
};

}  // namespace brantle::platform
