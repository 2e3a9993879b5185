// The meeting recorder in process: FakeAudioCapture streams, the virtual
// clock (the silence keeper sleeps on it) and the fake shell.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/meetings/recorder.h"
#include "local/meeting_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMissing = "A chosen device is not connected; the system default is recorded instead";

class MeetingRecorder : public MeetingFixture {
 protected:
  Json start() {
    Reply r = post("/api/desktop/meeting/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  Json stop() {
    Reply r = post("/api/desktop/meeting/stop");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  Json warnings() { return status()["recording"]["warnings"]; }
  // Lets every buffer queued on the fake streams reach its track.
  void drain() {
    for (auto& s : capture->streams()) s->wait_idle();
  }
};

// Time recorded only while running: 10 s before the pause plus 5 s after the resume gives 15 s,
// and both tracks hold 16000 samples per recorded second, so 15 s gives 240000. The 30 s spent
// paused appear only in the wall-clock end instant, 45 s after the start.
TEST_F(MeetingRecorder, PauseAndResumeMoveOnlyTheClock) {
  start();
  const fs::path dir = folder();
  advance(10s);
  Json paused = Json::parse(post("/api/desktop/meeting/pause").body)["recording"];
  EXPECT_EQ(paused["paused"], true);
  // The pause reply already carries the frozen elapsed time, taken at the instant of the pause.
  EXPECT_EQ(paused["elapsed_s"], 10);
  advance(20s);
  // A second pause keeps the first instant.
  EXPECT_EQ(Json::parse(post("/api/desktop/meeting/pause").body)["recording"]["elapsed_s"], 10);
  // Still paused: these further 10 s leave elapsed_s at 10.
  advance(10s);
  EXPECT_EQ(status()["recording"]["elapsed_s"], 10);
  EXPECT_EQ(status()["recording"]["paused"], true);
  Json resumed = Json::parse(post("/api/desktop/meeting/resume").body)["recording"];
  EXPECT_EQ(resumed["paused"], false);
  // Resuming while not paused changes nothing.
  post("/api/desktop/meeting/resume");
  // 10 s before the pause plus these 5 s gives 15.
  advance(5s);
  EXPECT_EQ(status()["recording"]["elapsed_s"], 15);
  Json after = stop();
  // After stop the status has no recording object.
  EXPECT_TRUE(after["recording"].is_null());
  for (const char* name : {"others.wav", "me.wav"}) {
    WavFile w = WavFile::read(dir / name);
    EXPECT_TRUE(w.complete()) << name;
    EXPECT_EQ(w.samples.size(), 240000u) << name;
  }
  auto meta = local::read_meeting_meta(dir);
  ASSERT_TRUE(meta);
  // The meta id is the folder name, and that name comes from the start instant on the virtual wall
  // clock.
  EXPECT_EQ(meta->id, dir.filename().string());
  EXPECT_EQ(dir.filename().string(), "20260301-090000");
  EXPECT_EQ(format_rfc3339(meta->started_at), "2026-03-01T09:00:00Z");
  ASSERT_TRUE(meta->ended_at);
  // The end instant counts paused time too: 10 + 20 + 10 + 5 = 45 s.
  EXPECT_EQ(format_rfc3339(*meta->ended_at), "2026-03-01T09:00:45Z");
}

// Only 2.5 s are recorded before the pause, so 2.5 × 16000 = 40000 samples per track; the 60 s
// spent paused add nothing.
TEST_F(MeetingRecorder, StopWhilePausedEndsAtThePause) {
  start();
  const fs::path dir = folder();
  advance(2500ms);
  post("/api/desktop/meeting/pause");
  advance(60s);
  stop();
  for (const char* name : {"others.wav", "me.wav"}) EXPECT_EQ(WavFile::read(dir / name).samples.size(), 40000u);
}

// With no time recorded, each track is only its header yet still marked complete, and stopping
// drops every capture stream.
TEST_F(MeetingRecorder, StopRightAfterStartGivesEmptyCompleteTracks) {
  start();
  const fs::path dir = folder();
  stop();
  for (const char* name : {"others.wav", "me.wav"}) {
    WavFile w = WavFile::read(dir / name);
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.size, local::kWavHeaderSize);
  }
  // Stop releases the device streams as well as the files.
  for (auto& s : capture->streams()) EXPECT_TRUE(s->dropped());
}

// The mic opens in its endpoint's own format, and its samples reach me.wav unchanged. The 8000
// delivered samples fill the first half second of the 2 s (32000 samples), and silence pads the
// rest. The speaker side delivered nothing, so others.wav is all zeros.
TEST_F(MeetingRecorder, DeviceDataLandsInItsTrackAndSilenceFillsTheRest) {
  start();
  const fs::path dir = folder();
  auto mic = capture->stream_for("mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->format(), (platform::StreamFormat{platform::SampleFormat::S16, 16000, 1}));
  mic->deliver_samples(std::vector<std::int16_t>(8000, 16384));  // half a second at half scale
  // Waiting here ensures the mic samples are written before the clock moves on; otherwise silence
  // could be written first.
  drain();
  advance(2s);
  stop();
  WavFile me = WavFile::read(dir / "me.wav");
  WavFile others = WavFile::read(dir / "others.wav");
  ASSERT_EQ(me.samples.size(), 32000u);
  EXPECT_EQ(others.samples.size(), 32000u);
  EXPECT_EQ(me.samples[0], 16384);
  EXPECT_EQ(me.samples[7999], 16384);
  EXPECT_EQ(me.samples[8000], 0);
  EXPECT_EQ(others.samples[0], 0);
}

TEST_F(MeetingRecorder, ChosenDeviceMissingRecordsTheDefaultWithOneWarning) {
  // A missing input alone and a missing input plus a missing output both give a single kMissing
  // warning, not one per device.
  for (const char* settings : {R"({"input":"Gone mic"})", R"({"input":"Gone mic","output":"Gone speakers"})"}) {
    SCOPED_TRACE(settings);
    ASSERT_EQ(patch_settings(settings).status, 200);
    start();
    EXPECT_EQ(warnings(), Json::array({kMissing}));
    // The mic stream is the last one opened, and it is the default endpoint, not the chosen one.
    EXPECT_EQ(capture->streams().back()->endpoint().id, "mic");
    stop();
    // The next start needs a folder name from a second of its own.
    advance(1s);
  }
  // A device that is there is opened by its name.
  capture->add_endpoint({"usb", "USB mic", Direction::Input}, {platform::SampleFormat::F32, 44100, 1});
  // A null output leaves the stored output as it was (see SettingsTrimStoreAndSave), so the next
  // patch sets it explicitly.
  ASSERT_EQ(patch_settings(R"({"input":"USB mic","output":null})").status, 200);
  ASSERT_EQ(patch_settings(R"({"output":"Speakers"})").status, 200);
  start();
  EXPECT_EQ(warnings(), Json::array());
  EXPECT_EQ(capture->streams().back()->endpoint().id, "usb");
}

// Without a default input only the speaker side records: 1 s gives 16000 samples in others.wav,
// and me.wav is never created.
TEST_F(MeetingRecorder, OneSideMissingRecordsTheOther) {
  capture->set_default(Direction::Input, std::nullopt);
  start();
  const fs::path dir = folder();
  EXPECT_EQ(warnings(), Json::array({"The microphone cannot be recorded: no device"}));
  advance(1s);
  stop();
  EXPECT_EQ(WavFile::read(dir / "others.wav").samples.size(), 16000u);
  EXPECT_FALSE(fs::exists(dir / "me.wav"));
}

// A side that fails to open is reported with the open error's own text appended.
TEST_F(MeetingRecorder, SideErrorsAreListedWithTheirText) {
  capture->fail_open("spk", "Connection refused");
  start();
  EXPECT_EQ(warnings(), Json::array({"The sound of this computer (the other participants) cannot be recorded: "
                                     "Connection refused"}));
  // The side's track file stays with its header only.
  EXPECT_TRUE(fs::exists(folder() / "others.wav"));
}

// With neither side available, start answers 422 with both side messages joined by ". ". It
// creates no folder and never tells the shell a recording began.
TEST_F(MeetingRecorder, NoSideAtAllAnswers422AndLeavesNoFolder) {
  capture->set_default(Direction::Output, std::nullopt);
  capture->set_default(Direction::Input, std::nullopt);
  Reply r = post("/api/desktop/meeting/start");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "The sound of this computer (the other participants) cannot be recorded: no device. "
            "The microphone cannot be recorded: no device");
  EXPECT_EQ(meeting_folders(), 0u);

  // A missing chosen device puts kMissing before the side messages in the same joined error.
  ASSERT_EQ(patch_settings(R"({"input":"Gone mic"})").status, 200);
  r = post("/api/desktop/meeting/start");
  EXPECT_EQ(Json::parse(r.body)["error"],
            std::string(kMissing) +
                ". The sound of this computer (the other participants) cannot be recorded: no device. "
                "The microphone cannot be recorded: no device");
  EXPECT_EQ(meeting_folders(), 0u);
  EXPECT_TRUE(shell->calls_of("set_recording").empty());
}

// An underrun is not listed. The two identical "Device unplugged" errors give one "Recording
// problem:" warning.
TEST_F(MeetingRecorder, StreamErrorsBecomeWarningsOnce) {
  start();
  auto spk = capture->stream_for("spk");
  spk->raise({platform::StreamError::Kind::Underrun, "underrun"});
  spk->raise({platform::StreamError::Kind::Other, "Device unplugged"});
  spk->raise({platform::StreamError::Kind::Other, "Device unplugged"});
  drain();
  EXPECT_EQ(warnings(), Json::array({"Recording problem: Device unplugged"}));
}

// Starting clears the watch's offer (detected, last_seen). Stopping moves the offered apps into
// dismissed and tells the shell true then false. With transcription on and no model, stopping
// notifies the user instead.
TEST_F(MeetingRecorder, ShellWatchAndTranscriptionAroundARecording) {
  state().meeting_watch.with([](local::MeetingWatch& w) {
    w.apps = {"Zoom", "Slack"};
    w.detected = "Zoom";
    w.last_seen = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(state().prefs.update([](local::Prefs& p) { p.transcribe_after_stop = true; }));
  start();
  auto watch = state().meeting_watch.snapshot();
  EXPECT_FALSE(watch.detected);
  EXPECT_FALSE(watch.last_seen);
  EXPECT_EQ(shell->calls_of("set_recording"), (std::vector<std::optional<std::string>>{"true"}));
  stop();
  EXPECT_EQ(shell->calls_of("set_recording"), (std::vector<std::optional<std::string>>{"true", "false"}));
  EXPECT_EQ(state().meeting_watch.snapshot().dismissed, (std::set<std::string>{"Slack", "Zoom"}));
  EXPECT_EQ(shell->notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"The meeting will not be transcribed",
                 "Download a transcription model first (Meetings \u2192 Transcription)"}}));
}

// Toggling starts a recording labelled with the first app in the watch list and stops it on the
// next toggle, with no notification. When nothing can be recorded, the start error goes to a shell
// notification instead.
TEST_F(MeetingRecorder, ToggleStartsWithTheFirstAppAndFinishes) {
  state().meeting_watch.with([](local::MeetingWatch& w) { w.apps = {"Webex", "Zoom"}; });
  server();
  local::toggle_recording(state());
  Json rec = status()["recording"];
  ASSERT_FALSE(rec.is_null());
  EXPECT_EQ(rec["app"], "Webex");
  advance(1s);
  local::toggle_recording(state());
  EXPECT_TRUE(status()["recording"].is_null());
  EXPECT_TRUE(shell->notifications().empty());

  capture->set_default(Direction::Output, std::nullopt);
  capture->set_default(Direction::Input, std::nullopt);
  local::toggle_recording(state());
  EXPECT_EQ(shell->notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Unable to record the meeting",
                 "The sound of this computer (the other participants) cannot be recorded: no device. "
                 "The microphone cannot be recorded: no device"}}));
}

// A direct finish on another thread races the HTTP stop. Both succeed, the shell hears "false"
// only once, and the tracks hold 3 s, or 48000 samples.
TEST_F(MeetingRecorder, TwoFinishesAtOnceFinishOnce) {
  start();
  const fs::path dir = folder();
  advance(3s);
  std::expected<void, local::ApiError> direct;
  std::thread other([&] { direct = local::finish_recording(state()); });
  Reply r = post("/api/desktop/meeting/stop");
  other.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(direct.has_value());
  EXPECT_TRUE(status()["recording"].is_null());
  EXPECT_EQ(shell->calls_of("set_recording"), (std::vector<std::optional<std::string>>{"true", "false"}));
  WavFile others = WavFile::read(dir / "others.wav");
  WavFile me = WavFile::read(dir / "me.wav");
  EXPECT_EQ(others.samples.size(), 48000u);
  EXPECT_EQ(me.samples.size(), 48000u);
  EXPECT_TRUE(others.complete() && me.complete());
}

// Only others.wav's filesystem is full. Its write error becomes one warning and a 500 from stop,
// while me.wav still closes complete.
TEST_F(MeetingRecorder, WriteErrorsAreListedAndTheOtherTrackStillFinishes) {
  start();
  const fs::path dir = folder();
  fill_disk_under(fs::canonical(dir / "others.wav"));
  // Enough keeper cycles for the writer's buffer to reach the file.
  for (int i = 0; i < 12; ++i) {
    // Wait until the keeper sleeps on the virtual clock before moving it; otherwise the advance
    // could pass unseen. The spin is bounded so the test cannot hang.
    for (int spin = 0; spin < 100000 && time->waiting() == 0; ++spin) std::this_thread::yield();
    advance(250ms);
  }
  for (int spin = 0; spin < 100000 && time->waiting() == 0; ++spin) std::this_thread::yield();
  EXPECT_EQ(warnings(), Json::array({"Recording problem: No space left on device"}));
  // Later cycles hit the same error, but the warning list does not grow.
  advance(5s);
  for (int spin = 0; spin < 100000 && time->waiting() == 0; ++spin) std::this_thread::yield();
  EXPECT_EQ(warnings(), Json::array({"Recording problem: No space left on device"}));  // listed once

  Reply r = post("/api/desktop/meeting/stop");
  // A failed finish still clears the recording.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal error: No space left on device"})");
  EXPECT_TRUE(status()["recording"].is_null());
  // The track that could be written is complete all the same.
  WavFile me = WavFile::read(dir / "me.wav");
  EXPECT_TRUE(me.complete());
  // 12 cycles of 250 ms = 3 s, plus 5 s, gives 8 s; 8 × 16000 = 128000.
  EXPECT_EQ(me.samples.size(), 128000u);
  auto meta = local::read_meeting_meta(dir);
  ASSERT_TRUE(meta);
  // The meta is written with its end instant even though a track failed.
  EXPECT_TRUE(meta->ended_at);
  // A failed finish queues no transcription.
  EXPECT_TRUE(shell->notifications().empty());
}

// Finishing writes meeting.json anew with the start instant held in memory, so deleting the file
// mid-recording loses neither instant.
TEST_F(MeetingRecorder, FinishKeepsTheStartInstantWhenMeetingJsonIsGone) {
  start();
  const fs::path dir = folder();
  fs::remove(dir / "meeting.json");
  advance(4s);
  stop();
  auto meta = local::read_meeting_meta(dir);
  ASSERT_TRUE(meta);
  EXPECT_EQ(format_rfc3339(meta->started_at), "2026-03-01T09:00:00Z");
  EXPECT_EQ(format_rfc3339(*meta->ended_at), "2026-03-01T09:00:04Z");
}

}  // namespace
}  // namespace brantle::testing
