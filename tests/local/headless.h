/*
 * Runs the real brantle-headless binary as a child on a data folder for one test, piping its
 * standard output to read the first line it prints. From that line the constructor takes the port
 * and the key, and the key becomes the `brantle_desktop` cookie that `call` and `json` send with
 * each request. `stop` ends the child, and the destructor calls it, so a test never leaves a
 * process behind. Copying is deleted so that exactly one object owns the child's pid.
 */
#pragma once
// brantle-headless as a child process on a data folder, for tests that need
// the real program: started, its start address read, stopped with SIGTERM
// (SIGKILL when it has not ended within 10 s).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brantle-core/common/json.h"
#include "local/support.h"

extern char** environ;

namespace brantle::testing {

class Headless {
 public:
  // `options` go before the data folder (e.g. "--model-catalog", file).
  explicit Headless(const std::filesystem::path& data, std::vector<std::string> options = {}) {
    // out[1] becomes the child's standard output, and the parent reads out[0].
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child closes its copy of the read end so that it holds only the write end.
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{BRANTLE_HEADLESS_PATH};
    args.insert(args.end(), std::make_move_iterator(options.begin()), std::make_move_iterator(options.end()));
    args.push_back(data.string());
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Each byte waits up to 20 s. Reading stops at the first '\n', which is not stored, or at EOF
    // or a timeout, so `line` may be empty.
    std::string line;
    char ch;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(out[0]);
    auto colon = line.find(':', 7), slash = line.find('/', colon), key = line.find("key=");
    EXPECT_TRUE(colon != std::string::npos && slash != std::string::npos && key != std::string::npos) << line;
    // On a bad line it returns with pid_ still set, so the destructor still stops the child while
    // port_ stays 0.
    if (colon == std::string::npos || slash == std::string::npos || key == std::string::npos) return;
    port_ = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1, slash - colon - 1)));
    // Everything after "key=" up to the end of the line becomes the cookie value.
    cookie_ = "brantle_desktop=" + line.substr(key + 4);
  }
  ~Headless() { stop(); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  void stop() {
    // A second call, or a call after a failed spawn, does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // Up to 1000 polls 10 ms apart give the child about 10 s to exit on SIGTERM before SIGKILL.
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(10000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& type = "application/json") {
    // Every request carries the session cookie and a Content-Type header, even when there is no
    // body.
    return request(port_, method, target, {{"Cookie", cookie_}, {"Content-Type", type}}, body);
  }
  Json json(const std::string& method, const std::string& target, int status, const std::string& body = "") {
    Reply r = call(method, target, body);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    // A body that does not parse gives an empty Json, and the status mismatch is reported
    // separately.
    return parse_json(r.body).value_or(Json());
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string cookie_;
};

}  // namespace brantle::testing
