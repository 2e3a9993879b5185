#pragma once
// Child processes and X11 probes for the desktop suites, which run inside
// tests/support/desktop-env (DISPLAY points at its Xvfb).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brantle::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Output of a shell command (standard output only), trailing newline removed.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A child with its standard output and error in files; killed (SIGKILL) when
// still running at the end of the test.
class Child {
 public:
  // `env` changes the inherited environment: a value sets, none unsets.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& out, const std::filesystem::path& err)
      : out_(out), err_(err) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

  // The exit status once the child has ended within `limit`; -signal when a
  // signal ended it; none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw = 0;
      pid_t got = ::waitpid(pid_, &raw, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
    wait_exit(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Polls `probe` until it gives a non-empty text or `limit` passes.
template <typename F>
std::string wait_for(F probe, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string got = probe();
    if (!got.empty() || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The X window of `pid` titled exactly "Brantle" (mapped or not), as its
// decimal id; empty when there is none yet. xdotool's name match ignores
// case, and GTK's hidden leader window is named after the program
// ("brantle"), so each candidate's name is compared exactly.
inline std::string brantle_window(pid_t pid) {
  std::string ids = shell("xdotool search --all --pid " + std::to_string(pid) + " --name '^Brantle$' 2>/dev/null");
  std::size_t at = 0;
  while (at < ids.size()) {
    auto nl = ids.find('\n', at);
    std::string id = ids.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!id.empty() && shell("xdotool getwindowname " + id + " 2>/dev/null") == "Brantle") return id;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

// What a window manager's close button sends: WM_DELETE_WINDOW to the
// window `id` (decimal). False when the display cannot be opened.
bool send_close(const std::string& id);

}  // namespace brantle::testing
