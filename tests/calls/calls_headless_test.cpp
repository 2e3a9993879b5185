// Call-application detection end to end: brantle-headless inside
// tests/support/pulse-env, renamed copies of pacat as call applications,
// the offer read from GET /api/desktop/meeting. The watch scans every 3 s.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "brantle-core/common/json.h"
#include "calls/call_apps.h"
#include "local/headless.h"
#include "support/temp_dir.h"

namespace brantle::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for two ticks of the watch.
constexpr auto kTwoTicks = 7s;

class CallsHeadless : public ::testing::Test {
 protected:
  Json detected(Headless& h) { return h.json("GET", "/api/desktop/meeting", 200)["detected"]; }
  TempDir tmp;
};

TEST_F(CallsHeadless, OffersTheFirstCallApplicationOnTheMicrophone) {
  Headless h(tmp.path() / "data");
  ASSERT_NE(h.port(), 0);
  {
    // Recording the output's monitor is no call.
    CallApp listener(tmp.path(), "zoom", "spk.monitor");
    std::this_thread::sleep_for(kTwoTicks);
    EXPECT_TRUE(detected(h).is_null());
  }
  CallApp zoom(tmp.path(), "zoom", "mic");
  EXPECT_TRUE(eventually([&] { return detected(h) == "Zoom"; }));
  CallApp slack(tmp.path(), "slack", "mic");
  std::this_thread::sleep_for(kTwoTicks);
  EXPECT_EQ(detected(h), "Zoom");  // found first, offered first
  zoom.stop();
  EXPECT_TRUE(eventually([&] { return detected(h) == "Slack"; }));
}

// Run alone (its own ctest entry): it kills the daemon.
TEST_F(CallsHeadless, DaemonKilledWhileWatching) {
  Headless h(tmp.path() / "data");
  ASSERT_NE(h.port(), 0);
  CallApp zoom(tmp.path(), "zoom", "mic");
  ASSERT_TRUE(eventually([&] { return detected(h) == "Zoom"; }));
  const pid_t daemon = pulse_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return detected(h).is_null(); }));
  EXPECT_EQ(h.call("GET", "/api/desktop/meeting").status, 200);
}

}  // namespace
}  // namespace brantle::testing
