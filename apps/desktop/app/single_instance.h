#pragma once
// One running instance per user. The first launch holds an exclusive lock
// and listens on a Unix socket in a folder only this user can enter; a later
// launch finds the lock taken, hands its arguments and working folder over
// that socket and ends. Every descriptor is close-on-exec, so a program that
// replaces itself with execv becomes the primary again.
//
// The claim (single_instance.cpp) needs no GLib, GTK or WebKit: the brantle
// program runs it before it loads the shell library, so a second launch
// ends before those libraries load. Accepting second launches on the main
// loop (single_instance_accept.cpp) belongs to the shell.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantle::desktop {

// What a second launch hands over.
struct LaunchMessage {
  std::vector<std::string> args;  // program name first
  std::string cwd;
  bool operator==(const LaunchMessage&) const = default;
};

// The largest message body the primary reads; a longer one is dropped
// unread.
inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

// One framed message: a 4-byte big-endian body length, then the body (a tag,
// the working folder and each argument, each ended by a NUL byte).
std::string encode_launch_message(const LaunchMessage& message);
// The body (without the length) back into a message; none for anything
// that is not one.
std::optional<LaunchMessage> decode_launch_message(std::string_view body);

// $XDG_RUNTIME_DIR/io.harvo.desktop, or /tmp/io.harvo.desktop-<uid> when no
// (absolute) runtime folder is set.
std::filesystem::path guard_folder();

// Makes `folder` (mode 0700) or checks the existing one: a real folder of
// this user that nobody else may enter. The reason otherwise.
std::expected<void, std::string> prepare_private_folder(const std::filesystem::path& folder);

// The lock and the listening socket a primary holds.
struct GuardDescriptors {
  int lock_fd = -1;
  int listen_fd = -1;
};

// Becomes the primary in `folder` (its descriptors), or hands `mine` to the
// running primary (none: this launch should end now). The error says why
// neither could be done; the launch then runs unguarded.
std::expected<std::optional<GuardDescriptors>, std::string> claim_guard(const std::filesystem::path& folder,
                                                                        const LaunchMessage& mine);

// What the guard of this process came to, as the program's entry hands it
// to desktop mode.
struct ProcessGuard {
  enum class State : int {
    unclaimed,  // not run yet: desktop mode runs it itself
    primary,    // `descriptors` are held for the life of the process
    unguarded,  // the folder could not be used (already said on standard error)
  };
  State state = State::unclaimed;
  GuardDescriptors descriptors;
};

// The guard before anything else starts: hands this launch over and ends
// the process with status 0 when another instance runs. A folder that
// cannot be used is reported on standard error and the launch runs
// unguarded.
ProcessGuard claim_process_guard(const std::vector<std::string>& args);

class SingleInstance {
 public:
  using Handler = std::function<void(const LaunchMessage&)>;

  // Becomes the primary in `folder` (a SingleInstance), or hands `mine` to
  // the running primary (nullptr: this launch should end now). The error
  // says why neither could be done; the launch then runs unguarded.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(const std::filesystem::path& folder,
                                                                          const LaunchMessage& mine);

  // Takes over the descriptors of a primary's claim.
  explicit SingleInstance(GuardDescriptors held);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts second launches on the default GLib main context from now on,
  // never blocking it: peers of another user are closed at once, a message
  // too long, malformed or not complete within a second is dropped, and
  // each good one goes to `handler`.
  void accept(Handler handler);

  // The lock and the listening socket (for checks of their flags).
  int lock_fd() const { return lock_fd_; }
  int listen_fd() const { return listen_fd_; }

 private:
  struct Acceptor;

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::unique_ptr<Acceptor> acceptor_;
};

// Desktop mode's guard: keeps a primary's descriptors for the life of the
// process; an unclaimed guard is claimed first (claim_process_guard).
void keep_process_guard(const ProcessGuard& guard, const std::vector<std::string>& args);

// Second launches reach `handler` from the main loop from now on (nothing
// when this launch runs unguarded).
void accept_second_launches(SingleInstance::Handler handler);

}  // namespace brantle::desktop
