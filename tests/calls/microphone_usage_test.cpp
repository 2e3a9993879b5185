// Who records from a microphone, read from the private PulseAudio daemon of
// tests/support/pulse-env (source "mic" = remap of micsink.monitor, sink
// "spk"), with renamed copies of pacat as the recording programs; and the
// call-application watch in process on that real scan.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/meetings/meeting_watch.h"
#include "apps/desktop/platform/pulse_audio_capture.h"
#include "apps/desktop/platform/pulse_microphone_usage.h"
#include "calls/call_apps.h"
#include "local/fake_shell.h"
#include "local/support.h"
#include "support/temp_dir.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using Notes = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOffer = "Record meeting notes? Open Brantle and choose Record.";

TEST(MicrophoneEntryName, FromIdPathOrBinary) {
  struct Case {
    std::optional<std::string> sandbox_id, exe, binary;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {std::nullopt, "/usr/bin/zoom", "zoom", "#usr#bin#zoom"},
      {"us.zoom.Zoom", "/usr/bin/bwrap", "zoom", "us.zoom.Zoom"},
      // The process is gone: what the client reported.
      {std::nullopt, std::nullopt, "/opt/zoom/zoom", "#opt#zoom#zoom"},
      {std::nullopt, std::nullopt, "slack", "#slack"},
      {std::nullopt, "", "slack", "#slack"},
      {"", std::nullopt, "zoom", "#zoom"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
      // Bytes that are not UTF-8 pass as they are.
      {std::nullopt, "/opt/\xff/zoom", std::nullopt, "#opt#\xff#zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe.value_or("-") + " " + c.binary.value_or("-"));
    EXPECT_EQ(platform::microphone_entry_name(c.sandbox_id, c.exe, c.binary), c.name);
  }
}

TEST(ProcessExecutable, OnlyPlainProcessIds) {
  EXPECT_EQ(platform::process_executable(std::to_string(::getpid())), fs::canonical("/proc/self/exe").string());
  for (const char* pid : {"", "0", "-1", "01", "1/../self", "self", "12a", "99999999999", "4294967296"}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(platform::process_executable(pid));
  }
}

class MicrophoneUsageTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<platform::MicrophoneUsage> usage = platform::make_pulse_microphone_usage();
};

TEST_F(MicrophoneUsageTest, OnlyProgramsRecordingAMicrophone) {
  // The remapped microphone's own stream is there all along: a module's.
  ASSERT_NE(sh("pactl list short source-outputs"), "");
  EXPECT_EQ(usage->scan(), Names{});

  CallApp listener(tmp.path(), "zoom-monitor", "spk.monitor");
  // This process recording the microphone (as a meeting recording does).
  auto capture = platform::make_pulse_audio_capture();
  auto mic = capture->default_endpoint(platform::Direction::Input);
  ASSERT_TRUE(mic);
  auto own = capture->open_stream(*mic, platform::Direction::Input, platform::StreamFormat{}, nullptr, nullptr);
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE((*own)->start());
  EXPECT_EQ(usage->scan(), Names{});

  CallApp zoom(tmp.path(), "zoom", "mic");
  CallApp slack(tmp.path(), "slack", "mic");
  EXPECT_EQ(usage->scan(), (Names{zoom.entry_name(), slack.entry_name()}));
  zoom.stop();
  EXPECT_TRUE(eventually([&] { return usage->scan() == Names{slack.entry_name()}; }));
}

// What the client reports stands in when its executable cannot be read, and
// a sandboxed client is known by its application id.
TEST_F(MicrophoneUsageTest, ReportedIdsAndBinaries) {
  struct Case {
    std::string env;
    std::string name;
  };
  const Case cases[] = {
      {"PULSE_PROP=pipewire.access.portal.app_id=us.zoom.Zoom", "us.zoom.Zoom"},
      {"PULSE_PROP=application.process.id=999999999", "#zoom"},
      {"PULSE_PROP=application.process.id=../self", "#zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    CallApp app(tmp.path(), "zoom", "mic", {c.env});
    EXPECT_TRUE(eventually([&] { return usage->scan() == Names{c.name}; })) << ::testing::PrintToString(usage->scan());
  }
}

// The watch on the real scan: one call, ten ticks, one notification; a
// dismissal holds until a tick finds no call application.
TEST_F(MicrophoneUsageTest, WatchOffersACallOnceAndAgainAfterItEnded) {
  auto clock = std::make_shared<local::VirtualTimeSource>();
  auto shell = std::make_shared<FakeShellBridge>();
  TestServer server(local::AudioState{nullptr, clock, nullptr});
  ASSERT_TRUE(server.state().shell.set(shell));
  std::shared_ptr<platform::MicrophoneUsage> real = std::move(usage);
  auto tick = [&] {
    std::promise<std::exception_ptr> done;
    auto ended = done.get_future();
    boost::asio::co_spawn(server.state().runtime.executor(),
                          local::meeting_watch_tick(server.shared(), real, local::MeetingWatchIntervals{}),
                          [&done](std::exception_ptr e) { done.set_value(e); });
    EXPECT_FALSE(ended.get());
    clock->advance(3s);
  };
  auto detected = [&] { return Json::parse(server.get("/api/desktop/meeting").body)["detected"]; };

  auto zoom = std::make_unique<CallApp>(tmp.path(), "zoom", "mic");
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_EQ(shell->notifications(), (Notes{{"Zoom call detected", kOffer}}));

  ASSERT_EQ(server.call("POST", "/api/desktop/meeting/dismiss").status, 200);
  EXPECT_TRUE(detected().is_null());
  tick();
  EXPECT_TRUE(detected().is_null());

  zoom.reset();
  tick();
  EXPECT_TRUE(server.state().meeting_watch.snapshot().dismissed.empty());
  zoom = std::make_unique<CallApp>(tmp.path(), "zoom", "mic");
  tick();
  EXPECT_EQ(detected(), "Zoom");
  EXPECT_EQ(shell->notifications(), (Notes{{"Zoom call detected", kOffer}, {"Zoom call detected", kOffer}}));
}

// Without a server to reach, connecting is tried at the next scan once and
// then only after a pause: the scans between cost nothing and find nothing.
// Once a server answers again, the next attempt finds the call.
TEST_F(MicrophoneUsageTest, WithoutAServerConnectingIsRetriedAfterPauses) {
  CallApp zoom(tmp.path(), "zoom", "mic");
  struct Unreachable {
    Unreachable() { ::setenv("PULSE_SERVER", "unix:/nonexistent/brantle-test/native", 1); }
    ~Unreachable() { ::unsetenv("PULSE_SERVER"); }
  };
  {
    Unreachable gone;
    auto patient = platform::make_pulse_microphone_usage();
    const auto before = platform::pulse_microphone_connects();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(patient->scan(), Names{});
    // The first scan and the one after it try; the next eight fall within
    // the 6 s pause that follows.
    EXPECT_EQ(platform::pulse_microphone_connects() - before, 2u);
  }
  platform::PulseMicrophoneOptions quick;
  quick.retry_pause_max = 50ms;
  auto eager = platform::make_pulse_microphone_usage(quick);
  {
    Unreachable gone;
    EXPECT_EQ(eager->scan(), Names{});
    EXPECT_EQ(eager->scan(), Names{});
  }
  EXPECT_TRUE(eventually([&] { return eager->scan() == Names{zoom.entry_name()}; }));
}

// Run alone (their own ctest entry): they stop the daemon.
TEST_F(MicrophoneUsageTest, DaemonStoppedHungServerGivesNothing) {
  CallApp zoom(tmp.path(), "zoom", "mic");
  ASSERT_EQ(usage->scan(), Names{zoom.entry_name()});
  const pid_t daemon = pulse_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};
  auto quick = platform::make_pulse_microphone_usage(platform::PulseMicrophoneOptions{300ms, "t"});
  EXPECT_EQ(quick->scan(), Names{});
}

TEST_F(MicrophoneUsageTest, DaemonStoppedGoneServerGivesNothing) {
  const pid_t daemon = pulse_daemon_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return ::kill(daemon, 0) != 0; }));
  EXPECT_EQ(usage->scan(), Names{});
}

}  // namespace
}  // namespace brantle::testing
