// Transcript clean-up and reading at the sizes of a long meeting.
//   remove_cross_talk: 3,000 microphone and 3,000 others' segments over four
//     hours (target under 100 ms), a tenth of the microphone ones echoes.
//   clean_segments: 10,000 segments, some of them captions and credits.
//   read_transcript: a 1 MB transcript.json (target under 10 ms).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "apps/desktop/local/transcription/transcript.h"
#include "support/temp_dir.h"

namespace {

using namespace brantle::local;

// Words of two or three syllables (about 10,000 of them, a few non-ASCII),
// so that unrelated sentences share few words, as in real speech.
const char* const kSyllables[] = {"ka", "lo", "mi", "te", "ran", "su", "ve", "do", "pre", "ło",
                                  "ść", "na", "gi", "bo", "ter", "wu", "ze", "ha", "CO", "li"};

std::string word(std::mt19937& rng) {
  std::string w;
  int n = 2 + static_cast<int>(rng() % 2);
  for (int i = 0; i < n; ++i) w += kSyllables[rng() % std::size(kSyllables)];
  return w;
}

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += word(rng);
  }
  return s + ".";
}

// `n` segments over four hours, each about three seconds long.
std::vector<Segment> track(Speaker who, int n, std::uint64_t shift, std::mt19937& rng) {
  const std::uint64_t four_hours = 4ull * 3600 * 1000;
  std::vector<Segment> out;
  for (int i = 0; i < n; ++i) {
    std::uint64_t start = four_hours * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(n) + shift;
    out.push_back({who, start, start + 3000, sentence(rng, 4 + static_cast<int>(rng() % 12))});
  }
  return out;
}

void BM_RemoveCrossTalk(benchmark::State& state) {
  std::mt19937 rng(7);
  auto others = track(Speaker::Others, 3000, 0, rng);
  auto mine = track(Speaker::Me, 3000, 2400, rng);
  for (std::size_t i = 0; i < mine.size(); i += 10) mine[i].text = others[i].text;  // echoes
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = remove_cross_talk(mine, others);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_RemoveCrossTalk)->Unit(benchmark::kMillisecond);

void BM_CleanSegments(benchmark::State& state) {
  std::mt19937 rng(11);
  auto segments = track(Speaker::Others, 10000, 0, rng);
  for (std::size_t i = 0; i < segments.size(); i += 7) segments[i].text = "  [Music]  ♪  ";
  for (std::size_t i = 3; i < segments.size(); i += 50) segments[i].text += " Thanks for watching!";
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = clean_segments(segments);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_CleanSegments)->Unit(benchmark::kMillisecond);

void BM_ReadTranscript1MB(benchmark::State& state) {
  std::mt19937 rng(13);
  Transcript t;
  t.model = "base";
  t.languages = {"en", "pl"};
  t.created_at = brantle::UtcTime::from_ms(1714557600500);
  t.duration_ms = 4ull * 3600 * 1000;
  std::string bytes;
  for (int n = 2000;; n += 500) {
    t.segments = track(Speaker::Others, n, 0, rng);
    bytes = transcript_file_text(t);
    if (bytes.size() >= 1'000'000) break;
  }
  brantle::testing::TempDir dir;
  if (!write_atomically(dir.path(), "transcript.json", bytes)) {
    state.SkipWithError("could not write the transcript");
    return;
  }
  for (auto _ : state) {
    auto read = read_transcript(dir.path());
    if (!read) state.SkipWithError("the transcript did not read back");
    benchmark::DoNotOptimize(read);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["segments"] = static_cast<double>(t.segments.size());
}
BENCHMARK(BM_ReadTranscript1MB)->Unit(benchmark::kMillisecond);

}  // namespace
