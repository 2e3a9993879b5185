// The call-application watch in process: ticks driven one at a time on the
// virtual clock with a fake list of microphone users, meetings recorded from
// FakeAudioCapture, notifications seen through the fake shell.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/desktop/local/meetings/meeting_watch.h"
#include "apps/desktop/local/meetings/meetings.h"
#include "local/loop_clock.h"
#include "local/meeting_fixture.h"
#include "support/fake_microphone_usage.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Notes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOffer = "Record meeting notes? Open Brantle and choose Record.";
const std::pair<std::string, std::string> kRecorded{"Meeting recorded", "The recording is in Brantle, under Meetings."};

// The virtual clock, with a hook a test can run inside one chosen call of
// now() (to act at an exact point of a tick).
class HookedTime final : public local::TimeSource {
 public:
  explicit HookedTime(std::shared_ptr<local::VirtualTimeSource> clock) : clock_(std::move(clock)) {}

  // Runs `hook` inside the `nth` call of now() (1 = the next) made from a
  // thread other than `ignored`.
  void arm(int nth, std::thread::id ignored, std::function<void()> hook) {
    std::lock_guard hold(mu_);
    countdown_ = nth;
    ignored_ = ignored;
    hook_ = std::move(hook);
  }

  local::SteadyTime now() const override {
    std::function<void()> run;
    {
      std::lock_guard hold(mu_);
      if (hook_ && std::this_thread::get_id() != ignored_ && --countdown_ == 0) run = std::exchange(hook_, nullptr);
    }
    if (run) run();
    return clock_->now();
  }
  std::chrono::system_clock::time_point wall() const override { return clock_->wall(); }
  boost::asio::awaitable<bool> wait_until(local::SteadyTime deadline) override {
    return clock_->wait_until(deadline);
  }
  void sleep_until(local::SteadyTime deadline) override { clock_->sleep_until(deadline); }
  bool sleep_until(local::SteadyTime deadline, std::stop_token stop) override {
    return clock_->sleep_until(deadline, stop);
  }

 private:
  std::shared_ptr<local::VirtualTimeSource> clock_;
  mutable std::mutex mu_;
  mutable int countdown_ = 0;
  mutable std::thread::id ignored_;
  mutable std::function<void()> hook_;
};

class MeetingWatchTest : public ::testing::Test {
 protected:
  using Direction = platform::Direction;

  MeetingWatchTest() {
    capture->add_endpoint({"spk", "Speakers", Direction::Output}, {platform::SampleFormat::F32, 48000, 2});
    capture->add_endpoint({"mic", "TestMic", Direction::Input}, {platform::SampleFormat::S16, 16000, 1});
    capture->set_default(Direction::Output, "spk");
    capture->set_default(Direction::Input, "mic");
  }

  // The server; `looping` hands it the fake list so the start-up runs the
  // watch's own loop, else the test drives single ticks.
  TestServer& server(bool looping = false, bool with_shell = true) {
    if (!server_) {
      // The loop runs on a clock whose waits are the runtime's own timers:
      // a wait parked in the virtual clock would hold the state (which holds
      // the clock) past the server's end.
      if (looping) {
        server_.emplace(local::AudioState{capture, loop_clock, usage});
      } else {
        server_.emplace(local::AudioState{capture, time, nullptr});
      }
      if (with_shell) {
        EXPECT_TRUE(server_->state().shell.set(shell));
      }
    }
    return *server_;
  }
  local::AppState& state() { return server().state(); }

  // One tick with `intervals`, waited for.
  void tick() {
    std::promise<std::exception_ptr> done;
    auto ended = done.get_future();
    boost::asio::co_spawn(state().runtime.executor(), local::meeting_watch_tick(server().shared(), usage, intervals),
                          [&done](std::exception_ptr e) { done.set_value(e); });
    EXPECT_FALSE(ended.get());
  }
  void advance(std::chrono::steady_clock::duration d) { clock->advance(d); }

  Reply post(const std::string& path) { return server().call("POST", path); }
  void start() { ASSERT_EQ(post("/api/desktop/meeting/start").status, 200); }
  bool recording() { return state().recording.with([](const auto& r) { return r.has_value(); }); }
  Json detected() {
    Reply r = server().get("/api/desktop/meeting");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["detected"];
  }
  local::MeetingWatch watch() { return state().meeting_watch.snapshot(); }
  Notes notes() { return shell->notifications(); }

  local::MeetingWatchIntervals intervals;
  std::shared_ptr<local::VirtualTimeSource> clock = std::make_shared<local::VirtualTimeSource>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9));
  std::shared_ptr<HookedTime> time = std::make_shared<HookedTime>(clock);
  std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
  std::shared_ptr<FakeMicrophoneUsage> usage = std::make_shared<FakeMicrophoneUsage>();
  std::shared_ptr<FakeShellBridge> shell = std::make_shared<FakeShellBridge>();
  std::shared_ptr<LoopClock> loop_clock = std::make_shared<LoopClock>(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9));

 private:
  std::optional<TestServer> server_;
};

// Waits (bounded) until `done` holds; the result says whether it did.
template <typename P>
bool eventually(P done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST_F(MeetingWatchTest, OneCallIsAnnouncedOnceUntilAScanFindsNone) {
  usage->set_names({"#usr#bin#zoom"});
  for (int i = 0; i < 10; ++i) {
    tick();
    advance(3s);
  }
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}}));

  usage->set_names({"#usr#bin#parecord"});  // not a call application
  tick();
  EXPECT_TRUE(detected().is_null());
  EXPECT_TRUE(watch().notified.empty());
  EXPECT_TRUE(watch().apps.empty());

  usage->set_names({"#usr#bin#zoom"});
  tick();
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}, {"Zoom call detected", kOffer}}));
}

TEST_F(MeetingWatchTest, DismissedAppsWaitForTheEndOfTheCall) {
  usage->set_names({"#usr#bin#teams", "#usr#bin#parecord", "us.zoom.Zoom", "#opt#teams#teams"});
  tick();
  EXPECT_EQ(watch().apps, (std::vector<std::string>{"Teams", "Zoom"}));
  EXPECT_EQ(detected(), "Teams");

  ASSERT_EQ(post("/api/desktop/meeting/dismiss").status, 200);
  EXPECT_TRUE(detected().is_null());
  tick();
  EXPECT_TRUE(detected().is_null());
  EXPECT_EQ(watch().dismissed, (std::set<std::string>{"Teams", "Zoom"}));

  // A third application in the same call is offered.
  usage->set_names({"#usr#bin#teams", "us.zoom.Zoom", "#usr#lib#slack#slack"});
  tick();
  EXPECT_EQ(detected(), "Slack");

  usage->set_names({});
  tick();
  EXPECT_TRUE(detected().is_null());
  EXPECT_TRUE(watch().dismissed.empty());
  usage->set_names({"us.zoom.Zoom"});
  tick();
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_EQ(notes(), (Notes{{"Teams call detected", kOffer}, {"Slack call detected", kOffer}, {"Zoom call detected", kOffer}}));
}

TEST_F(MeetingWatchTest, DetectionOffScansOnlyWhileRecording) {
  usage->set_names({"#usr#bin#zoom"});
  tick();
  ASSERT_EQ(detected(), "Zoom");
  ASSERT_EQ(server().call("PATCH", "/api/desktop/meeting/settings", {{"Content-Type", "application/json"}},
                          R"({"detection":false})")
                .status,
            200);
  EXPECT_TRUE(detected().is_null());
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(usage->scans(), 1u);
  EXPECT_TRUE(detected().is_null());

  // A recording is still watched, but what the scan found does not count.
  start();
  tick();
  EXPECT_EQ(usage->scans(), 2u);
  EXPECT_TRUE(watch().apps.empty());
  EXPECT_FALSE(watch().last_seen);
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}}));
  EXPECT_EQ(post("/api/desktop/meeting/stop").status, 200);
}

// The call application leaves (or detection is turned off, which ends the
// call for the watch); the recording, running or paused, stops at the first
// tick at least the idle time after the last sighting.
TEST_F(MeetingWatchTest, RecordingStopsOnceTheCallIsOver) {
  struct Case {
    const char* name;
    bool paused;
    bool detection_off;
  };
  const Case cases[] = {{"running", false, false}, {"paused", true, false}, {"detection off", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    usage->set_names({"#usr#bin#zoom"});
    start();
    tick();
    EXPECT_TRUE(detected().is_null());  // nothing is offered while recording
    if (c.paused) {
      ASSERT_EQ(post("/api/desktop/meeting/pause").status, 200);
    }
    advance(30s);
    tick();  // still in the call: the last sighting moves
    if (c.detection_off) {
      ASSERT_EQ(server().call("PATCH", "/api/desktop/meeting/settings", {{"Content-Type", "application/json"}},
                              R"({"detection":false})")
                    .status,
                200);
    } else {
      usage->set_names({});
    }
    advance(60s);
    tick();
    advance(59s);
    tick();
    EXPECT_TRUE(recording());
    advance(1s);
    tick();
    ASSERT_FALSE(recording());
    ASSERT_FALSE(notes().empty());
    EXPECT_EQ(notes().back(), kRecorded);
  }
  EXPECT_EQ(notes(), (Notes{kRecorded, kRecorded, kRecorded}));
}

TEST_F(MeetingWatchTest, LimitCountsRecordedTimeOnly) {
  intervals.idle_stop = 10s;
  intervals.limit = 40s;
  start();
  advance(20s);
  tick();  // no call application was ever seen: no stop for idleness
  ASSERT_EQ(post("/api/desktop/meeting/pause").status, 200);
  advance(60s);
  tick();
  ASSERT_EQ(post("/api/desktop/meeting/resume").status, 200);
  advance(19s);
  tick();
  EXPECT_TRUE(recording());
  advance(1s);
  tick();
  EXPECT_FALSE(recording());
  EXPECT_EQ(notes(), (Notes{kRecorded}));
}

TEST_F(MeetingWatchTest, StopAtTheLimitDismissesTheAppsOfTheCall) {
  intervals.limit = 10s;
  usage->set_names({"com.slack.Slack", "#usr#bin#zoom"});
  start();
  advance(10s);
  tick();
  EXPECT_FALSE(recording());
  EXPECT_EQ(watch().dismissed, (std::set<std::string>{"Slack", "Zoom"}));
  tick();
  EXPECT_TRUE(detected().is_null());
  EXPECT_EQ(notes(), (Notes{kRecorded}));
}

TEST_F(MeetingWatchTest, FailedAutomaticStopIsNotifiedAndTheWatchGoesOn) {
  intervals.limit = 5s;
  start();
  const std::string id = state().recording.with([](const auto& r) { return r->id; });
  fill_disk_under(fs::canonical(server().dir() / "meetings" / id / "others.wav"));
  advance(5s);
  tick();
  EXPECT_FALSE(recording());
  EXPECT_EQ(notes(),
            (Notes{{"The meeting recording could not be saved", "Internal error: No space left on device"}}));
  usage->set_names({"#usr#bin#zoom"});
  tick();
  EXPECT_EQ(detected(), "Zoom");
}

// The user stops the recording after the tick looked at it and before the
// tick finishes it: the finish finds nothing to do, and the user is told
// all the same.
TEST_F(MeetingWatchTest, StopFromTheInterfaceInBetween) {
  intervals.limit = 5s;
  start();
  advance(5s);
  const auto keeper = state().recording.with([](const auto& r) { return r->keeper.get_id(); });
  std::thread stopping;
  std::atomic<int> stop_status{0};
  // The tick reads the clock twice: for the recorded time (under the
  // recording lock) and for "now" under the watch lock; the stop goes in
  // at the second, once it has taken the recording.
  time->arm(2, keeper, [&] {
    stopping = std::thread([&] { stop_status = post("/api/desktop/meeting/stop").status; });
    EXPECT_TRUE(eventually([&] { return !recording(); }));
  });
  tick();
  stopping.join();
  EXPECT_EQ(stop_status, 200);
  EXPECT_EQ(notes(), (Notes{kRecorded}));
  EXPECT_EQ(shell->calls_of("set_recording"), (std::vector<std::optional<std::string>>{"true", "false"}));
}

// The desktop hands its shell to the server after the server (and the
// watch) started: a call found by a tick before then is still announced.
TEST_F(MeetingWatchTest, ACallFoundBeforeTheShellIsThereIsAnnouncedOnceItIs) {
  server(false, false);
  usage->set_names({"#usr#bin#zoom"});
  tick();
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_TRUE(notes().empty());
  ASSERT_TRUE(state().shell.set(shell));
  advance(3s);
  tick();
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}}));
  advance(3s);
  tick();
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}}));
}

TEST_F(MeetingWatchTest, TheLoopTicksAtOnceThenEveryPeriod) {
  usage->set_names({"#usr#bin#zoom"});
  server(true);
  ASSERT_TRUE(eventually([&] { return usage->scans() == 1 && loop_clock->waiting() == 1; }));
  EXPECT_EQ(detected(), "Zoom");
  loop_clock->advance(2999ms);
  EXPECT_EQ(usage->scans(), 1u);
  loop_clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return usage->scans() == 2 && loop_clock->waiting() == 1; }));
  loop_clock->advance(3s);
  ASSERT_TRUE(eventually([&] { return usage->scans() == 3; }));
  EXPECT_EQ(notes(), (Notes{{"Zoom call detected", kOffer}}));
}

}  // namespace
}  // namespace brantle::testing
