// Capture through a real PulseAudio daemon: run by tests/support/pulse-env,
// which provides the sinks "spk" (Speakers), "micsink" (MicFeed) and the
// source "mic" (TestMic). Test sounds are made with sox and espeak-ng and
// played with paplay.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"
#include "apps/desktop/platform/pulse_audio_capture.h"
#include "support/temp_dir.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AudioEndpoint;
using platform::Direction;
using platform::SampleFormat;
using testing::TempDir;

// Runs a shell command and returns its standard output (trailing line feed
// removed); fails the test on a non-zero status.
std::string sh(const std::string& command) {
  // Output is collected even when the command later fails, so a caller still gets whatever was
  // printed before the failure is recorded.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the command's wait status, so any non-zero exit fails the test without stopping
  // it, and the output is still returned.
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads a whole written track and skips a 44-byte header, the size of a canonical PCM WAV header;
// the rest is read as little-endian 16-bit samples in one sequence with channels not separated. A
// trailing odd byte is dropped by the i + 1 bound.
std::vector<std::int16_t> track_samples(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) | (static_cast<std::uint8_t>(b[i + 1]) << 8)));
  return out;
}

// RMS (full scale = 1) of 100 ms windows.
std::vector<double> window_rms(const std::vector<std::int16_t>& s) {
  // Only whole windows of 1600 samples count: 4000 samples give windows at 0 and 1600, and the
  // last 800 are dropped. An empty input gives an empty result.
  std::vector<double> out;
  for (std::size_t i = 0; i + 1600 <= s.size(); i += 1600) {
    double sum = 0;
    for (std::size_t k = i; k < i + 1600; ++k) sum += (s[k] / 32767.0) * (s[k] / 32767.0);
    out.push_back(std::sqrt(sum / 1600));
  }
  return out;
}

// The floor keeps silence finite: an RMS of 0 gives 20 * log10(1e-12) = -240 dB instead of minus
// infinity.
double db(double x) { return 20 * std::log10(std::max(x, 1e-12)); }

// Each entry of /proc/self/task is one thread of this process; "." and ".." are skipped. Gives 0
// if the folder cannot be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// One side being recorded the way the recorder does it.
struct Side {
  // Shared because the sink writing audio and the keeper thread both hold it besides the test.
  std::shared_ptr<Track> track;
  // Resetting it ends capture; the tests do so before finalize_track so nothing more is written
  // into a finished file.
  std::unique_ptr<platform::CaptureStream> stream;
};

class PulseCapture : public ::testing::Test {
 protected:
  Side open_side(const AudioEndpoint& ep, Direction side, const fs::path& file,
                 std::optional<SampleFormat> force = std::nullopt) {
    // On any failure the Side comes back with a null stream, so callers check s.stream before
    // using it.
    Side s;
    auto format = capture_->default_format(ep, side);
    EXPECT_TRUE(format) << format.error();
    if (!format) return s;
    // Only the sample format is overridden; the track keeps the endpoint's rate and channel count,
    // so the same device can be read as F32, S32 or S16.
    if (force) format->sample_format = *force;
    s.track = *create_track(file, format->rate, format->channels);
    auto sink = std::make_shared<StreamSink>(clock_, s.track, format->sample_format);
    auto stream = capture_->open_stream(
        ep, side, *format, [sink](std::span<const std::byte> b) { sink->on_audio_data(b); },
        [this](const platform::StreamError& e) { on_stream_error(warnings_, e); });
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) return s;
    s.stream = std::move(*stream);
    EXPECT_TRUE(s.stream->start());
    return s;
  }

  std::optional<AudioEndpoint> output_named(const std::string& name) {
    auto list = capture_->list_endpoints(Direction::Output);
    // No listing (for example with the server gone) means no endpoint rather than a failure.
    if (!list) return std::nullopt;
    return find_audio_device(name, list, std::nullopt).endpoint;
  }

  // Starts the keeper as a recording does.
  void start_keeper(std::vector<std::shared_ptr<Track>> tracks) {
    // The start time is set before the thread is launched, so the keeper sees it from its first
    // pass.
    clock_->lock()->started = time_.now();
    keeper_ = std::thread([this, tracks] { silence_keeper(tracks, stop_, clock_, time_); });
  }
  // Safe to call twice: TearDown calls it again, and the second join is skipped. Without TearDown
  // a test failing before its own stop would leave a joinable thread, whose destructor terminates
  // the program.
  void stop_keeper() {
    stop_->store(true);
    if (keeper_.joinable()) keeper_.join();
  }
  void TearDown() override { stop_keeper(); }

  TempDir dir_;
  std::unique_ptr<platform::AudioCapture> capture_ =
      platform::make_pulse_audio_capture(platform::PulseOptions{std::chrono::milliseconds(10000), 15ms, "test"});
  SharedClock clock_ = std::make_shared<Guarded<RecordingClock>>();
  Warnings warnings_;
  AsioTimeSource time_;
  // Held through a shared pointer so the keeper thread keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread keeper_;
};

TEST_F(PulseCapture, DeviceProbe) {
  auto names = list_device_names(*capture_);
  EXPECT_EQ(names.outputs, (std::vector<std::string>{"MicFeed", "Speakers"}));
  EXPECT_EQ(names.inputs, (std::vector<std::string>{"TestMic"}));
  auto out = capture_->default_endpoint(Direction::Output);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->name, "Speakers");
  auto in = capture_->default_endpoint(Direction::Input);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->name, "TestMic");
  // An input endpoint asked for an output format gives none.
  EXPECT_FALSE(capture_->default_format(*in, Direction::Output));
  auto format = capture_->default_format(*out, Direction::Output);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->sample_format, SampleFormat::F32);
  EXPECT_EQ(format->channels, 2u);
}

// A 3 s 1 kHz sine at half scale into the output and speech into the
// microphone, captured into others.wav and me.wav.
TEST_F(PulseCapture, SineIntoTheOutputAndSpeechIntoTheMicrophone) {
  // A 3 s, 44.1 kHz, two-channel sine at half scale, played later into "spk".
  sh("sox -n -r 44100 -c 2 " + (dir_ / "sine.wav").string() + " synth 3 sine 1000 vol 0.5");
  sh("espeak-ng -w " + (dir_ / "speech.wav").string() + " 'Hello, this is the microphone speaking.'");
  auto out = capture_->default_endpoint(Direction::Output);
  auto in = capture_->default_endpoint(Direction::Input);
  ASSERT_TRUE(out && in);
  Side others = open_side(*out, Direction::Output, dir_ / "others.wav");
  Side me = open_side(*in, Direction::Input, dir_ / "me.wav");
  ASSERT_TRUE(others.stream && me.stream);
  start_keeper({others.track, me.track});
  // Both streams run for 300 ms before any sound, which gives me.wav its silent windows before the
  // speech.
  std::this_thread::sleep_for(300ms);
  // Speech goes to "micsink" on another thread while the sine plays here, so the two sides record
  // at the same time.
  std::thread speech([&] { sh("paplay -d micsink " + (dir_ / "speech.wav").string()); });
  sh("paplay -d spk " + (dir_ / "sine.wav").string());
  speech.join();
  // The 700 ms tail gives the silent windows after the speech.
  std::this_thread::sleep_for(700ms);
  stop_keeper();
  others.stream.reset();
  me.stream.reset();
  for (auto* s : {&others, &me}) ASSERT_TRUE(finalize_track(*s->track->lock()));
  EXPECT_TRUE(warnings_.snapshot().empty());

  auto o = track_samples(dir_ / "others.wav");
  auto rms = window_rms(o);
  // More than 30 windows means more than 3 s of track.
  ASSERT_GT(rms.size(), 30u);
  // The loud windows: the sine's RMS is 0.5 / sqrt(2).
  std::vector<double> loud;
  for (double r : rms)
    if (r > 0.1) loud.push_back(r);
  // At least 25 of the sine's roughly 30 windows must be loud; the 0.1 threshold leaves out
  // silence and the partial windows at its edges.
  ASSERT_GE(loud.size(), 25u);
  std::sort(loud.begin(), loud.end());
  // 0.5 / sqrt(2) ≈ 0.354, about -9.0 dB, and the median loud window must be within 1 dB of it.
  EXPECT_NEAR(db(loud[loud.size() / 2]), db(0.5 / std::sqrt(2.0)), 1.0);
  // Its frequency from the zero crossings of the loud part.
  std::size_t first = 0;
  while (first < rms.size() && rms[first] < 0.1) ++first;
  // The analysis starts two windows after the first loud one to skip the onset and spans 16000
  // samples; like the 1600-sample window, this counts 16000 samples as one second.
  std::size_t a = (first + 2) * 1600, b = a + 16000;
  ASSERT_LE(b, o.size());
  // The median period between rising zero crossings: a short gap of keeper
  // silence (a late block on a busy machine) does not move it.
  std::vector<std::size_t> periods;
  std::size_t last_rise = 0;
  for (std::size_t i = a + 1; i < b; ++i) {
    // A rising crossing is a negative sample followed by a non-negative one. Since i starts above
    // 3200, last_rise = 0 can only mean "none yet".
    if (o[i - 1] < 0 && o[i] >= 0) {
      if (last_rise) periods.push_back(i - last_rise);
      last_rise = i;
    }
  }
  // At 16 samples per period, 16000 samples hold about 1000 periods, far above 100.
  ASSERT_GT(periods.size(), 100u);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  // Example: a median period of 16 samples gives 16000 / 16 = 1000 Hz.
  EXPECT_NEAR(16000.0 / static_cast<double>(periods[periods.size() / 2]), 1000.0, 10.0);

  auto m = window_rms(track_samples(dir_ / "me.wav"));
  // Windows above 0.01 count as speech and below 1e-4 as silence; those in between count as
  // neither.
  std::size_t speaking = std::count_if(m.begin(), m.end(), [](double r) { return r > 0.01; });
  std::size_t silent = std::count_if(m.begin(), m.end(), [](double r) { return r < 1e-4; });
  EXPECT_GE(speaking, 5u);
  EXPECT_GE(silent, 5u);  // before the speech and after it
  // The tracks kept in step: both cover the recording.
  EXPECT_NEAR(static_cast<double>(o.size()), static_cast<double>(track_samples(dir_ / "me.wav").size()), 3200 + 800);
}

// The same tone through a 48 kHz sink (the exact path), in each format the
// conversion reads.
TEST_F(PulseCapture, ToneAt48kInEachFormat) {
  // A null sink at 48 kHz named "spk48", found below by its description "Speakers48".
  sh("pactl load-module module-null-sink sink_name=spk48 rate=48000 sink_properties=device.description=Speakers48");
  sh("sox -n -r 48000 -c 2 " + (dir_ / "sine48.wav").string() + " synth 1.5 sine 1000 vol 0.5");
  auto ep = output_named("Speakers48");
  ASSERT_TRUE(ep);
  auto format = capture_->default_format(*ep, Direction::Output);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->rate, 48000u);
  struct Case {
    SampleFormat format;
    const char* file;
  } cases[] = {{SampleFormat::F32, "f32.wav"}, {SampleFormat::S32, "s32.wav"}, {SampleFormat::S16, "s16.wav"}};
  std::vector<Side> sides;
  // Three streams read the same sink at once, each forced to a different sample format and written
  // to its own file.
  for (const auto& c : cases) sides.push_back(open_side(*ep, Direction::Output, dir_ / c.file, c.format));
  // The 200 ms delay lets the streams start before the tone plays.
  std::this_thread::sleep_for(200ms);
  sh("paplay -d spk48 " + (dir_ / "sine48.wav").string());
  std::this_thread::sleep_for(300ms);
  for (auto& s : sides) {
    // Each stream ends before its track is finalized.
    s.stream.reset();
    ASSERT_TRUE(finalize_track(*s.track->lock()));
  }
  for (const auto& c : cases) {
    auto rms = window_rms(track_samples(dir_ / c.file));
    std::vector<double> loud;
    for (double r : rms)
      if (r > 0.1) loud.push_back(r);
    // The 1.5 s tone fills about 15 windows, and at least 10 must be loud in every format.
    ASSERT_GE(loud.size(), 10u) << c.file;
    std::sort(loud.begin(), loud.end());
    EXPECT_NEAR(db(loud[loud.size() / 2]), db(0.5 / std::sqrt(2.0)), 1.0) << c.file;
  }
}

TEST_F(PulseCapture, UnloadingTheSinkGivesOneWarningAndTheThreadEnds) {
  // pactl prints the new module's index, kept for unloading it below.
  std::string module = sh("pactl load-module module-null-sink sink_name=gone sink_properties=device.description=Gone");
  auto ep = output_named("Gone");
  ASSERT_TRUE(ep);
  // Counted before opening: opening must add a thread, and the count must be back to this after
  // the stream is reset.
  std::size_t threads_before = thread_count();
  Side s = open_side(*ep, Direction::Output, dir_ / "gone.wav");
  ASSERT_TRUE(s.stream);
  EXPECT_GT(thread_count(), threads_before);
  std::this_thread::sleep_for(200ms);
  sh("pactl unload-module " + module);
  // Waits up to 100 × 50 ms = 5 s for the first warning, then another 300 ms so a second warning
  // would also show up before the count is checked.
  for (int i = 0; i < 100 && warnings_.snapshot().empty(); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  auto w = warnings_.snapshot();
  ASSERT_EQ(w.size(), 1u);
  // rfind at position 0 tests for the prefix.
  EXPECT_EQ(w[0].rfind("Recording problem: ", 0), 0u) << w[0];
  s.stream.reset();
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(PulseCapture, AMonitorAsDefaultSourceIsNoDefaultInput) {
  // awk selects the index of the module-remap-source module from the second column of the short
  // listing; unloading it removes "mic" and leaves a monitor as the default source.
  std::string module = sh("pactl list short modules | awk '$2 == \"module-remap-source\" {print $1}'");
  ASSERT_FALSE(module.empty());
  sh("pactl unload-module " + module);
  EXPECT_EQ(sh("pactl get-default-source").find(".monitor") != std::string::npos, true);
  EXPECT_FALSE(capture_->default_endpoint(Direction::Input));
  EXPECT_TRUE(list_device_names(*capture_).inputs.empty());
  // Puts "mic" back as it was and makes it the default again, since the later tests use the same
  // daemon.
  sh("pactl load-module module-remap-source master=micsink.monitor source_name=mic "
     "source_properties=device.description=TestMic >/dev/null && pactl set-default-source mic");
}

// A server that accepts the connection but never answers: the time-out ends
// the wait with its text.
TEST(PulseCaptureDaemonStopped, AServerThatNeverAnswersTimesOut) {
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  ASSERT_NE(runtime, nullptr);
  pid_t pid = std::stoi(sh(std::string("cat ") + runtime + "/pid 2>/dev/null || echo 0"));
  // "echo 0" stands in when the pid file cannot be read; a daemon already gone skips the test
  // instead of failing it.
  if (pid == 0 || kill(pid, 0) != 0) GTEST_SKIP() << "the daemon was stopped by the test before";
  // A stopped daemon can no longer answer, though its listening socket still accepts connections.
  // Resume sends SIGCONT on every way out of the test, including a failed ASSERT.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  // The 300 ms wait is what the listing and the opening below must run into.
  auto capture = platform::make_pulse_audio_capture(platform::PulseOptions{std::chrono::milliseconds(300), 15ms, "t"});
  EXPECT_FALSE(capture->list_endpoints(Direction::Output));
  // The endpoint is built by hand because listing fails while the daemon is stopped.
  auto stream = capture->open_stream(AudioEndpoint{"spk", "Speakers", Direction::Output}, Direction::Output,
                                     platform::StreamFormat{}, nullptr, nullptr);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "Timeout");
}

TEST(PulseCaptureDaemonStopped, EmptyListsAndOpeningFails) {
  // Created and asked for its default output while the daemon still runs, so that endpoint is
  // valid for the calls after the kill.
  auto capture = platform::make_pulse_audio_capture(platform::PulseOptions{std::chrono::milliseconds(1000), 15ms, "t"});
  auto out = capture->default_endpoint(Direction::Output);
  ASSERT_TRUE(out);
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  ASSERT_NE(runtime, nullptr);
  pid_t pid = std::stoi(sh(std::string("cat ") + runtime + "/pid"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Waits up to 100 × 20 ms = 2 s for the process to disappear; kill with signal 0 fails once it
  // has.
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  auto names = list_device_names(*capture);
  EXPECT_TRUE(names.outputs.empty());
  EXPECT_TRUE(names.inputs.empty());
  EXPECT_FALSE(capture->default_endpoint(Direction::Input));
  auto stream = capture->open_stream(*out, Direction::Output, platform::StreamFormat{}, nullptr, nullptr);
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().empty());
  EXPECT_FALSE(capture->default_format(*out, Direction::Output));
}

}  // namespace
}  // namespace brantle::local
