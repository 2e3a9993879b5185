#pragma once
// A process spawner for the transcription queue's tests: every child is the
// scripted stand-in worker (tests/support/stand-in-worker) started through
// the real PosixSpawner, running the plan the test wrote for the meeting
// (<plans>/<meeting id>.sh, else <plans>/default.sh). It can be told to
// hold every spawn until released, or to start a program that is missing.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/platform/posix_spawner.h"
#include "local/support.h"

namespace brantle::testing {

class StandInSpawner : public platform::ProcessSpawner {
 public:
  explicit StandInSpawner(std::filesystem::path plans) : plans_(std::move(plans)) {
    std::filesystem::create_directories(plans_);
  }

  // The plan of one meeting, or of every meeting without one ("default").
  void plan(const std::string& meeting_id, const std::string& script) {
    write_file(plans_ / (meeting_id + ".sh"), script);
  }
  // Spawns wait in spawn() until release(); blocked() tells whether one does.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  bool blocked() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  // Spawns start a program that does not exist.
  void fail_start(bool fail) {
    std::lock_guard lock(mu_);
    fail_start_ = fail;
  }
  // The command lines asked for, and the ids of the children started.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<int> pids() {
    std::lock_guard lock(mu_);
    return pids_;
  }

  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn(
      const std::vector<std::string>& argv) override {
    bool fail = false;
    {
      std::unique_lock lock(mu_);
      calls_.push_back(argv);
      ++waiting_;
      cv_.wait(lock, [&] { return !holding_; });
      --waiting_;
      fail = fail_start_;
    }
    std::vector<std::string> args;
    if (fail) {
      args = {"/nonexistent/brantle-stand-in"};
    } else {
      std::filesystem::path plan = plans_ / "default.sh";
      if (argv.size() > 2) {
        auto own = plans_ / (std::filesystem::path(argv[2]).filename().string() + ".sh");
        if (std::filesystem::exists(own)) plan = own;
      }
      args = {"/bin/sh", BRANTLE_STAND_IN_WORKER, plan.string()};
    }
    args.insert(args.end(), argv.begin() + 1, argv.end());
    auto child = inner_.spawn(args);
    if (child) {
      std::lock_guard lock(mu_);
      pids_.push_back((*child)->pid());
    }
    return child;
  }

 private:
  std::filesystem::path plans_;
  platform::PosixSpawner inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool fail_start_ = false;
  int waiting_ = 0;
  std::vector<std::vector<std::string>> calls_;
  std::vector<int> pids_;
};

}  // namespace brantle::testing
