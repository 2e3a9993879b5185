#pragma once
// Call applications for tests inside tests/support/pulse-env: renamed copies
// of pacat that record from a source, as a call application would. pacat
// takes its mode from its own name, so a copy is told --record.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brantle::testing {

// The output of a shell command (trailing newlines dropped).
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Waits (bounded, ten seconds) until `done` holds; the result says whether it did.
template <typename P>
bool eventually(P done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The daemon's process id (pulse-env keeps it in the runtime folder).
inline pid_t pulse_daemon_pid() {
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (!runtime) return 0;
  std::string pid = sh(std::string("cat ") + runtime + "/pid 2>/dev/null");
  return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
}

class CallApp {
 public:
  // A copy of pacat named `name` in `dir`, recording from `source`, with
  // `env` added to its environment ("NAME=value"). Returns once the server
  // lists its stream, unless `env` changes the process id it reports.
  CallApp(const std::filesystem::path& dir, const std::string& name, const std::string& source,
          std::vector<std::string> env = {})
      : path_(dir / name) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) std::filesystem::copy_file("/usr/bin/pacat", path_, ec);
    EXPECT_FALSE(ec) << ec.message();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    path_ = std::filesystem::canonical(path_);
    std::vector<std::string> args{path_.string(), "--record", "--device=" + source, "--raw"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::size_t given = env.size();
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (std::size_t i = 0; i < given; ++i) {
      if (env[i].find("application.process.id") != std::string::npos) return;
    }
    // Recording once the server lists its stream.
    const std::string mark = "application.process.id = \"" + std::to_string(pid_) + "\"";
    EXPECT_TRUE(eventually([&] { return sh("pactl list source-outputs").find(mark) != std::string::npos; }))
        << name << " does not record";
  }
  ~CallApp() { stop(); }
  CallApp(const CallApp&) = delete;
  CallApp& operator=(const CallApp&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The entry name of its executable: the path with "#" for each "/".
  std::string entry_name() const {
    std::string name = path_.string();
    for (char& c : name) {
      if (c == '/') c = '#';
    }
    return name;
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path path_;
  pid_t pid_ = -1;
};

}  // namespace brantle::testing
