/*
 * Checks how StreamSink turns captured buffers in F32, S16 and S32 into 16-bit mono samples on a
 * track. The expected values show averaging of stereo frames, resampling to 16 kHz, clamping and
 * rounding. Each case builds a fresh Fixture and feeds its buffers through the sink. It then
 * finalizes the WAV file and decodes it back to samples. Further tests look at resampler state
 * carried between buffers, dropping while paused, allocation-free steady feeding, write errors,
 * stream-error warnings and the recording clock's elapsed time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <variant>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"
#include "support/temp_dir.h"

// The replaced global allocation pairs malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations on the thread that turns counting on, so a test can
// check that the data callback allocates nothing once warmed up.
namespace {
// Thread-local, so allocations made by other threads while a test runs are not counted.
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // Asking for at least one byte keeps a zero-size new from getting a null pointer from malloc and
  // throwing.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms free the memory, to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using platform::SampleFormat;
using testing::TempDir;

// Skips the 44-byte WAV header and rebuilds each little-endian 16-bit sample from a byte pair. A
// trailing odd byte is ignored, and an empty or unreadable file gives an empty vector.
std::vector<std::int16_t> track_samples(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < b.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) | (static_cast<std::uint8_t>(b[i + 1]) << 8)));
  return out;
}

template <typename T>
std::vector<std::byte> bytes_of(const std::vector<T>& v) {
  // Copies the raw object bytes in the host's order, which is the layout the sink reads. The
  // memcpy is skipped for an empty vector.
  std::vector<std::byte> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Repeats one interleaved frame n times, e.g. frames(2, {a, b}) gives {a, b, a, b}.
std::vector<float> frames(std::size_t n, std::vector<float> frame) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

SharedClock running_clock() { return std::make_shared<Guarded<RecordingClock>>(); }

struct Fixture {
  TempDir dir;
  std::shared_ptr<Track> track;
  SharedClock clock = running_clock();
  std::unique_ptr<StreamSink> sink;

  Fixture(std::uint32_t rate, std::uint32_t channels, SampleFormat format) {
    // Dereferences the result without checking it, so the test assumes the track file can be
    // created.
    track = *create_track(dir / "t.wav", rate, channels);
    sink = std::make_unique<StreamSink>(clock, track, format);
  }
  void feed(const std::vector<std::byte>& b) { sink->on_audio_data(b); }
  std::vector<std::int16_t> samples() {
    // Finalizing first writes the header and flushes the data, so the file read next is complete.
    EXPECT_TRUE(finalize_track(*track->lock()));
    return track_samples(dir / "t.wav");
  }
};

// Each case: a stream format and its buffers, and the 16-bit samples the
// track must hold afterwards.
TEST(Conversion, Cases) {
  using Buffers = std::vector<std::vector<std::byte>>;
  std::vector<float> ramp12;
  // A ramp 0.00, 0.01, ..., 0.11, so each interpolated output is easy to predict.
  for (int k = 0; k < 12; ++k) ramp12.push_back(static_cast<float>(k) * 0.01f);
  struct Case {
    const char* name;
    std::uint32_t rate, channels;
    SampleFormat format;
    Buffers buffers;
    std::vector<std::int16_t> expected;
  } cases[] = {
      // 48 kHz stereo: mean of three downmixed samples; 480 frames give 160.
      {"48k stereo 480 frames", 48000, 2, SampleFormat::F32, {bytes_of(frames(480, {0.5f, 0.1f}))},
       std::vector<std::int16_t>(160, 9830)},
      // 100 frames give 33 and carry one sample into the next block.
      {"48k stereo 100 + 2 frames", 48000, 2, SampleFormat::F32,
       {bytes_of(frames(100, {0.3f, 0.3f})), bytes_of(frames(2, {0.9f, 0.9f}))},
       [] {
         // The 34th block spans the buffers: (0.3 + 0.9 + 0.9) / 3 = 0.7.
         std::vector<std::int16_t> v(33, 9830);
         // 0.7 x 32767 = 22936.9, which rounds to 22937.
         v.push_back(22937);
         return v;
       }()},
      // 44.1 kHz: outputs at 0, 2.75625, 5.5125, 8.26875 of a ramp; the third
      // lies between the buffers and interpolates from the first one's last.
      {"44.1k across buffers", 44100, 1, SampleFormat::F32,
       {bytes_of(std::vector<float>(ramp12.begin(), ramp12.begin() + 6)),
        bytes_of(std::vector<float>(ramp12.begin() + 6, ramp12.end()))},
       {0, 903, 1806, 2709}},
      // 8 kHz: two outputs per input, the second halfway to the next one.
      // The output halfway past a buffer's last sample waits for the next one.
      {"8k", 8000, 1, SampleFormat::F32,
       {bytes_of(std::vector<float>{0.1f, 0.3f}), bytes_of(std::vector<float>{0.5f})},
       {3277, 6553, 9830, 13107, 16384}},
      // 16 kHz: passes through (downmix and quantisation only).
      {"16k stereo", 16000, 2, SampleFormat::F32, {bytes_of(std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f})},
       {16384, -8192}},
      // Six channels: (c0 + c1) x 0.5 + c2 x 0.7 = 1.53, clamped.
      {"six channels", 16000, 6, SampleFormat::F32, {bytes_of(frames(2, std::vector<float>(6, 0.9f)))},
       {32767, 32767}},
      // An odd stereo buffer loses its last sample; nothing carries over.
      {"odd stereo", 16000, 2, SampleFormat::F32,
       {bytes_of(std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.9f}), bytes_of(std::vector<float>{0.3f, 0.3f})},
       {3277, 6553, 9830}},
      {"quantisation", 16000, 1, SampleFormat::F32,
       {bytes_of(std::vector<float>{1.5f, -1.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), -2.0f})},
       {32767, -32767, 16384, -16384, 0, -32767}},
      {"s16", 16000, 1, SampleFormat::S16, {bytes_of(std::vector<std::int16_t>{-32768, 16384, 0})},
       {-32767, 16384, 0}},
      {"s32", 16000, 1, SampleFormat::S32,
       {bytes_of(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1 << 30})}, {-32767, 16384}},
      // A partial sample at the end of the bytes is dropped too.
      {"s16 partial sample", 16000, 1, SampleFormat::S16,
       {[] {
         // Appending one byte gives three bytes, and only the first whole sample is kept.
         auto b = bytes_of(std::vector<std::int16_t>{16384});
         b.push_back(std::byte{0x7f});
         return b;
       }()},
       {16384}},
      {"unsupported format", 16000, 1, SampleFormat::U8, {std::vector<std::byte>(100, std::byte{200})}, {}},
      {"empty buffer", 44100, 1, SampleFormat::F32, {{}}, {}},
  };
  for (auto& c : cases) {
    // Each case gets its own fixture, temp folder and resampler state.
    Fixture f(c.rate, c.channels, c.format);
    for (auto& b : c.buffers) f.feed(b);
    EXPECT_EQ(f.samples(), c.expected) << c.name;
  }
}

TEST(Conversion, BlockCarriesAcrossBuffers) {
  Fixture f(48000, 2, SampleFormat::F32);
  f.feed(bytes_of(frames(100, {0.3f, 0.3f})));
  {
    auto t = f.track->lock();
    // 100 frames make 33 full blocks of three (99 frames), and the leftover frame stays in count
    // and sum, not in the file.
    EXPECT_EQ(t->samples, 33u);
    EXPECT_EQ(t->resampler.count, 1u);
    EXPECT_FLOAT_EQ(t->resampler.sum, 0.3f);
  }
}

TEST(Conversion, InterpolationState) {
  Fixture f(44100, 1, SampleFormat::F32);
  f.feed(bytes_of(std::vector<float>{0.0f, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f}));
  auto t = f.track->lock();
  // 44100 / 16000 = 2.75625 input samples per output.
  EXPECT_DOUBLE_EQ(t->resampler.step, 2.75625);
  // Outputs at 0 and 2.75625 are written. The next one at 5.5125 lies 0.4875 before the next
  // buffer's first sample, so it will interpolate from last.
  EXPECT_NEAR(t->resampler.position, 5.5125 - 6, 1e-12);  // between -1 and 0
  EXPECT_FLOAT_EQ(t->resampler.last, 0.05f);
  EXPECT_EQ(t->samples, 2u);
}

TEST(Conversion, PausedBuffersAreDroppedAndWritingResumesWhereItStood) {
  Fixture f(16000, 1, SampleFormat::F32);
  f.feed(bytes_of(std::vector<float>{0.5f}));
  // With paused_at set, the sink drops whole buffers, so the two 0.25 samples never reach the
  // track.
  f.clock->lock()->paused_at = SteadyTime{};
  f.feed(bytes_of(std::vector<float>{0.25f, 0.25f}));
  EXPECT_EQ(f.track->lock()->samples, 1u);
  f.clock->lock()->paused_at.reset();
  f.feed(bytes_of(std::vector<float>{-0.5f}));
  // After resuming, -0.5 follows straight on from 0.5 with no gap.
  EXPECT_EQ(f.samples(), (std::vector<std::int16_t>{16384, -16384}));
}

TEST(Conversion, NoAllocationAfterTheFirstBuffer) {
  struct Case {
    std::uint32_t rate, channels;
    SampleFormat format;
    std::vector<std::byte> buffer;
  } cases[] = {
      {48000, 2, SampleFormat::F32, bytes_of(frames(480, {0.2f, -0.1f}))},
      {44100, 6, SampleFormat::F32, bytes_of(frames(441, std::vector<float>(6, 0.1f)))},
      {8000, 1, SampleFormat::S16, bytes_of(std::vector<std::int16_t>(80, 1000))},
  };
  for (auto& c : cases) {
    Fixture f(c.rate, c.channels, c.format);
    // The first feed is left uncounted, so any one-time setup allocation is allowed.
    f.feed(c.buffer);
    // The count is reset before counting starts, and counting stops before the checks, since
    // failure messages may allocate.
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 200; ++i) f.feed(c.buffer);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << c.rate;
    // Each buffer yields about 160 outputs, so this lower bound shows the counted feeds really
    // wrote samples.
    EXPECT_GT(f.track->lock()->samples, 200u * 79);
  }
}

TEST(Conversion, AWriteErrorNeverStopsTheStream) {
  // /dev/full opens, but every write fails with no space left.
  auto track = create_track("/dev/full", 16000, 1);
  ASSERT_TRUE(track);
  StreamSink sink(running_clock(), *track, SampleFormat::F32);
  std::vector<float> buf(8000, 0.25f);
  for (int i = 0; i < 5; ++i) sink.on_audio_data(bytes_of(buf));
  auto t = (*track)->lock();
  // The sink keeps taking buffers after the failure and stores the error text from the failing
  // write.
  EXPECT_EQ(t->first_error, "No space left on device");
  EXPECT_LT(t->samples, 5u * 8000);
}

TEST(StreamErrors, UnderrunsIgnoredOtherTextsListedOnce) {
  using Kind = platform::StreamError::Kind;
  Warnings w;
  // Underruns and overruns add nothing. Other texts are prefixed and listed once each, in the
  // order they first appear.
  on_stream_error(w, {Kind::Underrun, "underrun"});
  on_stream_error(w, {Kind::Overrun, "overrun"});
  on_stream_error(w, {Kind::Other, "Entity killed"});
  on_stream_error(w, {Kind::Other, "Entity killed"});
  on_stream_error(w, {Kind::Other, "Connection terminated"});
  EXPECT_EQ(w.snapshot(),
            (std::vector<std::string>{"Recording problem: Entity killed", "Recording problem: Connection terminated"}));
}

TEST(RecordingClockTest, ElapsedStandsStillWhilePaused) {
  using namespace std::chrono_literals;
  // Ten hours past the steady epoch, so t0 - 5s is still a valid time.
  SteadyTime t0{std::chrono::hours(10)};
  RecordingClock c{t0, std::nullopt, {}};
  EXPECT_EQ(clock_elapsed_at(c, t0 + 5s), 5s);
  EXPECT_EQ(clock_elapsed_at(c, t0 - 5s), 0s);  // never below zero
  c.paused_at = t0 + 5s;
  // While paused, elapsed is measured up to paused_at rather than up to now.
  EXPECT_EQ(clock_elapsed_at(c, t0 + 50s), 5s);
  c.paused_at.reset();
  c.paused_total = 3s;
  EXPECT_EQ(clock_elapsed_at(c, t0 + 10s), 7s);
  // 2 s minus 3 s paused is negative, so the result is clamped to zero.
  EXPECT_EQ(clock_elapsed_at(c, t0 + 2s), 0s);
}

}  // namespace
}  // namespace brantle::local
