#pragma once
// A connected local server with a recording desktop shell, for the tests of
// the background loop, the server lists and the notices. The loop runs on
// the fixture's clock (LoopClock): it moves only when a test advances it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/local/desktop/notices.h"
#include "local/fake_shell.h"
#include "local/sync_fixture.h"

namespace brantle::testing {

using namespace std::chrono_literals;

class SyncLoopFixture : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    shell_ = std::make_shared<FakeShellBridge>();
    app().state().shell.set(shell_);
  }

  FakeShellBridge& shell() { return *shell_; }
  std::vector<std::pair<std::string, std::string>> shown() { return shell_->notifications(); }

  void set_settings(SyncNetwork network, bool whole = false) {
    Settings s;
    s.network = network;
    s.offline_whole_workspace = whole;
    ASSERT_TRUE(store().save_settings(s).has_value());
  }

  // notify_sync_problems run in-process on the server's runtime.
  void sync_and_notify(bool forced) {
    std::promise<void> done;
    auto finished = done.get_future();
    auto state = app().shared();
    boost::asio::co_spawn(
        state->runtime.executor(),
        [state, forced, &done]() -> boost::asio::awaitable<void> {
          auto run = local::notify_sync_problems(state, forced);
          co_await std::move(run);
          done.set_value();
        },
        boost::asio::detached);
    finished.get();
  }

  // The cycles that passed the policy gate so far (each asks for bootstrap).
  std::size_t cycles() { return logged("/api/sync/v1/bootstrap").size(); }

  // Waits (up to 20 s) until the loop has begun its `n`-th wait on the clock
  // and sits in it: everything it started before has run.
  bool loop_waits(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (clock().waits().size() >= n && clock().waiting() >= 1) return clock().waits().size() == n;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The deadline of the loop's latest wait, as time since the start.
  LoopClock::Duration last_deadline() { return clock().waits().back(); }

  // Waits (up to 20 s) until the workspace server is answering a request of
  // this path (its log entry has no status yet).
  bool in_flight(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& e : logged(path)) {
        if (e.contains("status") && e.at("status").is_null()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void delay(const std::string& path, int ms) {
    ts().add_fault(Json{{"method", "GET"}, {"path", path}, {"action", {{"type", "delay"}, {"ms", ms}}}});
  }

  std::shared_ptr<FakeShellBridge> shell_;
};

}  // namespace brantle::testing
