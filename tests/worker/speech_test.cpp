// Speech regions, the buffer's piece table, buffer-time mapping and the
// building of segments from recognised tokens.

#include "apps/desktop/worker/speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "worker/fake_recognizer.h"

namespace brantle::worker {
namespace {

using testing::FakeLog;
using testing::FakeRecognizer;
using testing::FakeScript;
using testing::FakeSegment;
using testing::FakeToken;

// Frames of constant amplitude: {count, amplitude} runs of 480-sample frames.
std::vector<float> frames(std::initializer_list<std::pair<int, float>> runs) {
  std::vector<float> out;
  // Each run appends count × kFrameSamples copies of its amplitude, so {{100, 0}, {8, 0.5f}} gives
  // 100 silent frames followed by 8 loud ones.
  for (auto [count, amp] : runs) out.insert(out.end(), static_cast<std::size_t>(count) * kFrameSamples, amp);
  return out;
}

std::vector<SpeechRegion> in_frames(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> r) {
  std::vector<SpeechRegion> out;
  // Turns frame indices into sample offsets, so {90, 119} becomes {90 × kFrameSamples, 119 ×
  // kFrameSamples} and the expectations below can be read in frames.
  for (auto [a, b] : r) out.push_back({a * kFrameSamples, b * kFrameSamples});
  return out;
}

TEST(FindSpeechRegions, Table) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<SpeechRegion> expected;
  };
  std::vector<float> tone(300 * kFrameSamples);
  // A 0.3-amplitude sine with a 40-sample period has the same loudness in every frame; the table
  // expects no region from it, so loudness alone that never changes is not taken as speech.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * float(i % 40) / 40.0f);
  std::vector<float> short_last = frames({{100, 0.0f}, {8, 0.5f}});
  short_last.insert(short_last.end(), 100, 0.5f);  // a last frame of 100 samples

  // Loud runs mostly start at frame 100, and each region is the loud run widened by 10 frames on
  // both sides. For example, 9 loud frames at 100..108 end at 109 and become 90..119, while 8
  // frames are too few. Quiet gaps of 49 frames join two runs: the second run ends at 167, so the
  // region ends at 177. A gap of 50 keeps them apart. In the short-last-frame row, the partial
  // frame counts as the ninth loud one, and the region stops at the track's end, not 10 frames
  // past it.
  const Case cases[] = {
      {"no samples", {}, {}},
      {"8 loud frames alone", frames({{100, 0}, {8, 0.5f}, {100, 0}}), {}},
      {"9 loud frames widen to 29", frames({{100, 0}, {9, 0.5f}, {100, 0}}), in_frames({{90, 119}})},
      {"bursts of 5 joined before the length test", frames({{100, 0}, {5, 0.5f}, {10, 0}, {5, 0.5f}, {100, 0}}),
       in_frames({{90, 130}})},
      {"49 quiet frames apart: one region", frames({{100, 0}, {9, 0.5f}, {49, 0}, {9, 0.5f}, {100, 0}}),
       in_frames({{90, 177}})},
      {"50 quiet frames apart: two regions", frames({{100, 0}, {9, 0.5f}, {50, 0}, {9, 0.5f}, {100, 0}}),
       in_frames({{90, 119}, {149, 178}})},
      {"widening stops at the first frame", frames({{9, 0.5f}, {100, 0}}), in_frames({{0, 19}})},
      {"silence", frames({{300, 0}}), {}},
      {"steady tone", tone, {}},
      {"below the 0.004 floor", frames({{100, 0.0012f}, {9, 0.0039f}, {100, 0.0012f}}), {}},
      {"just above the floor", frames({{100, 0.0012f}, {9, 0.0041f}, {100, 0.0012f}}), in_frames({{90, 119}})},
      {"short last frame", short_last, {{90 * kFrameSamples, 108 * kFrameSamples + 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_speech_regions(c.samples), c.expected) << c.name;
  }
}

TEST(LoudnessMeter, PiecesGiveTheSameFramesAsOneSpan) {
  std::vector<float> samples(5000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(float(i) * 0.37f) * float(i % 300) / 300.0f;
  LoudnessMeter whole;
  whole.add(samples);
  LoudnessMeter pieces;
  std::size_t at = 0;
  // The sizes add up to 5000 and include a zero-length span and spans that start or end inside a
  // frame. The meter must therefore carry a partly filled frame from one add call to the next.
  for (std::size_t n : {1, 479, 480, 1000, 7, 0, 3033}) {
    pieces.add(std::span(samples).subspan(at, n));
    at += n;
  }
  ASSERT_EQ(at, samples.size());
  EXPECT_EQ(pieces.sample_count(), 5000u);
  // finish is called on an rvalue, so each meter is moved from and not used again.
  const auto a = std::move(whole).finish();
  const auto b = std::move(pieces).finish();
  EXPECT_EQ(a.size(), 11u);  // ten whole frames and a short one of 200 samples
  EXPECT_TRUE(a == b);
}

TEST(SpeechBuffer, JoinsRegionsWithOneSecondOfZeros) {
  std::vector<float> samples(100000);
  // Every sample is at least 0.001, so a zero in the buffer can only come from the gap inserted
  // between regions.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 1000) / 1000.0f + 0.001f;
  // Regions of 2000 and 500 samples are joined by 16000 zeros, one second at 16 kHz. The second
  // piece therefore starts at buffer offset 2000 + 16000 = 18000.
  auto buffer = build_speech_buffer(samples, {{1000, 3000}, {50000, 50500}}, Speaker::Me);
  ASSERT_EQ(buffer.samples.size(), 2000u + 16000u + 500u);
  EXPECT_EQ(buffer.speaker, Speaker::Me);
  // Each piece pairs its offset in the buffer with its offset in the recording and its length, as
  // the values show: {18000, 50000, 500}.
  EXPECT_EQ(buffer.pieces, (std::vector<SpeechPiece>{{0, 1000, 2000}, {18000, 50000, 500}}));
  EXPECT_EQ(buffer.samples[0], samples[1000]);
  EXPECT_EQ(buffer.samples[1999], samples[2999]);
  EXPECT_EQ(buffer.samples[2000], 0.0f);
  EXPECT_EQ(buffer.samples[17999], 0.0f);
  EXPECT_EQ(buffer.samples[18000], samples[50000]);
  // No regions give an empty buffer, with no gap either.
  EXPECT_TRUE(build_speech_buffer(samples, {}, Speaker::Others).samples.empty());
}

// Two pieces of one second each with the one-second gap between them
// (buffer 1000..2000 ms), taken from 2 s and 10 s of the recording.
const std::vector<SpeechPiece> kPieces = {{0, 32000, 16000}, {32000, 160000, 16000}};

TEST(MapBufferTime, Table) {
  struct Case {
    std::uint64_t t_ms;
    TimeMode mode;
    std::optional<MappedTime> expected;
  };
  // Buffer milliseconds become recording samples at 16 per ms. For example, 500 ms into piece 0 is
  // 32000 + 8000 = 40000. 2500 ms is 500 ms into piece 1, which starts at buffer 2000 ms, giving
  // 160000 + 8000 = 168000. 9000 ms is past everything, so it clamps to piece 1's end, 160000 +
  // 16000 = 176000.
  const Case cases[] = {
      {0, TimeMode::Start, MappedTime{0, 32000}},
      {500, TimeMode::Start, MappedTime{0, 40000}},
      {1000, TimeMode::End, MappedTime{0, 48000}},        // the piece's last edge still belongs to it
      {1500, TimeMode::Start, MappedTime{1, 160000}},     // in the gap: the next piece's start
      {1500, TimeMode::End, MappedTime{0, 48000}},        // in the gap: the previous piece's end
      {2500, TimeMode::End, MappedTime{1, 168000}},
      {9000, TimeMode::Start, MappedTime{1, 176000}},     // past the last piece: its end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_buffer_time(kPieces, c.t_ms, c.mode), c.expected) << c.t_ms;
  }
  // Before the first piece (a buffer that starts later) even in end mode: its start.
  EXPECT_EQ(map_buffer_time({{16000, 800, 100}}, 0, TimeMode::End), (MappedTime{0, 800}));
  // With no pieces there is nothing to map onto, so the result is empty rather than an unchanged
  // time.
  EXPECT_EQ(map_buffer_time({}, 500, TimeMode::Start), std::nullopt);
}

TimedToken tok(std::string text, std::uint64_t start, std::uint64_t end) { return {std::move(text), start, end}; }

TEST(BuildSegments, Table) {
  struct Case {
    const char* name;
    RecognizedSegment segment;
    std::vector<SpeechPiece> pieces;
    std::vector<Segment> expected;
  };
  // Times come out in recording ms. Words map through the pieces: " Hello" at 100..600 gives
  // 2100..2600, and " world" starting in the gap at 1500 moves to 10000. Punctuation joins the
  // group before it, and its own times are ignored. That is why "Hi, there." ends at 2500, from "
  // there", even though "," ends at 900 and "." lies in piece 1. With no tokens, the gap start
  // 1200 maps forward to 10000 and the gap end 1800 maps back to 3000.
  const Case cases[] = {
      {"a token in the gap joins the next piece",
       {"Hello world", {tok(" Hello", 100, 600), tok(" world", 1500, 2200)}, 100, 2200},
       kPieces,
       {{Speaker::Others, 2100, 2600, "Hello"}, {Speaker::Others, 10000, 10200, "world"}}},
      {"punctuation stays with the words before it",
       {"Hi, there. Next.",
        {tok(" Hi", 0, 200), tok(",", 200, 900), tok(" there", 300, 500), tok(".", 2100, 2200),
         tok(" Next", 2100, 2300), tok(".", 2300, 2400)},
        0,
        2400},
       kPieces,
       {{Speaker::Others, 2000, 2500, "Hi, there."}, {Speaker::Others, 10100, 10300, "Next."}}},
      {"one group keeps the segment's own text",
       {"Own text", {tok(" Own", 100, 300), tok(" tex", 300, 400), tok("t", 400, 700)}, 0, 900},
       kPieces,
       {{Speaker::Others, 2100, 2700, "Own text"}}},
      {"invalid UTF-8 counts as a word",
       {"a \xef\xbf\xbd", {tok(" a", 100, 200), tok("\xff", 2000, 2100)}, 0, 2100},
       kPieces,
       {{Speaker::Others, 2100, 2200, "a"}, {Speaker::Others, 10000, 10100, "\xef\xbf\xbd"}}},
      {"no tokens: the segment's times, a gap end to the previous piece",
       {"Words", {}, 1200, 1800},
       kPieces,
       {{Speaker::Others, 10000, 3000, "Words"}}},
      {"no pieces: times unchanged", {"Words", {}, 1234, 5678}, {}, {{Speaker::Others, 1234, 5678, "Words"}}},
      {"a group left empty after trimming gives no segment",
       {"x", {tok(" ", 100, 200), tok(" x", 2000, 2100)}, 0, 2100},
       kPieces,
       {{Speaker::Others, 10000, 10100, "x"}}},
  };
  for (const Case& c : cases) {
    // Each case passes its recognised segment as a one-element list.
    EXPECT_EQ(build_segments({c.segment}, c.pieces, Speaker::Others), c.expected) << c.name;
  }
}

TEST(TimedTokens, ReadFromTheRecogniser) {
  FakeScript script;
  FakeSegment seg;
  seg.text = "  caf\xc3\xa9 \xff ";
  seg.t0 = -5;
  seg.t1 = 250;
  // Token times are in hundredths of a second and come out ×10 in ms: the DTW value 25 gives a
  // start of 250, and t1 30 gives an end of 300. The last entry gets an end of 450 because its end
  // may not precede its DTW start of 450. Ids at or above the 50257 passed to collect_timed_tokens
  // are left out.
  seg.tokens = {
      {{10, 20, 30, 25}, " caf"},        // DTW time wins
      {{11, 20, 30, -1}, "\xc3\xa9"},    // no DTW: t0
      {{12, -3, 5, -1}, std::nullopt},   // negative t0: 0; no text: empty
      {{13, 40, 30, 45}, " x"},          // end never before the start
      {{50257, 1, 2, 3}, "[_EOT_]"},     // special: left out
      {{50300, 1, 2, 3}, "[_TT_1]"},
  };
  // The second segment has no text, which the call with index 1 below checks.
  script.runs[0].segments = {seg, FakeSegment{std::nullopt, 0, 0, {}}};
  auto log = std::make_shared<FakeLog>();
  FakeRecognizer r(script, log);
  // The recogniser must have run before its segments can be read.
  ASSERT_TRUE(r.run({}, nullptr, 0, [](int) {}).has_value());

  auto got = collect_timed_tokens(r, 0, 50257);
  ASSERT_TRUE(got);
  // Leading and trailing spaces are trimmed and the invalid byte is replaced. The segment's times
  // clamp -5 to 0 and scale 250 to 2500 ms.
  EXPECT_EQ(got->text, "caf\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(got->start_ms, 0u);
  EXPECT_EQ(got->end_ms, 2500u);
  EXPECT_EQ(got->tokens, (std::vector<TimedToken>{
                             tok(" caf", 250, 300), tok("\xc3\xa9", 200, 300), tok("", 0, 50), tok(" x", 450, 450)}));
  EXPECT_EQ(collect_timed_tokens(r, 1, 50257), std::nullopt);
  // Token 4 has id 50257, which is not below the limit passed, so it reads as no token.
  EXPECT_EQ(read_timed_token(r, 0, 4, 50257), std::nullopt);
}

}  // namespace
}  // namespace brantle::worker
