// Measures worker mode outside the recogniser (reading, regions, buffers,
// mapping, clean-up, saving and the process's peak memory, with a scripted
// recogniser), find_speech_regions alone, and the real recogniser's
// real-time factor. bench/worker/run drives it; see bench/README-worker.md.
//
//   bench_worker generate <folder> <hours>     two tracks, speech in about half the frames
//   bench_worker overhead <folder> <hours>     one transcription with the scripted recogniser
//   bench_worker regions                       find_speech_regions over 480,000 frames
//   bench_worker rtf <model file> <threads>    30 s of audio through whisper.cpp

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/worker/speech.h"
#include "apps/desktop/worker/worker.h"
#include "worker/fake_recognizer.h"

namespace {

namespace fs = std::filesystem;
using namespace brantle::worker;
using Clock = std::chrono::steady_clock;

// 16,000 samples per second × 3,600 s = 57,600,000, matching the 16 kHz rate used throughout.
constexpr std::uint64_t kSamplesPerHour = 57'600'000;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// ru_maxrss is the peak over the whole process, so it includes everything done before the measured
// call.
double peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Speech-like sound for 10 s, then 10 s of faint noise; the second track is
// shifted by 5 s so the two speak in turns.
void write_track(const fs::path& file, std::uint64_t samples, std::uint64_t shift, unsigned seed) {
  // Writes the WAV header, then the samples in chunks of 16,000 (one second). Each sample is two
  // bytes, low byte first.
  std::ofstream out(file, std::ios::binary);
  const auto header = brantle::local::wav_header(samples * 2);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<char> second(16000 * 2);
  for (std::uint64_t at = 0; at < samples; at += 16000) {
    const std::uint64_t n = std::min<std::uint64_t>(16000, samples - at);
    // Speech and quiet alternate every 160,000 samples (10 s). At at = 80,000: with shift 0,
    // 80,000 / 160,000 = 0, so it is speech; with shift 80,000, 160,000 / 160,000 = 1, so it is
    // quiet.
    const bool speech = ((at + shift) / 160000) % 2 == 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float t = static_cast<float>(at + i) / 16000.0f;
      // The tone's frequency swings between 140 and 220 Hz. At 0.3 × 32767 it peaks near 9,830,
      // while quiet stays at noise of 0.001.
      float v = speech ? 0.3f * std::sin(2.0f * 3.14159265f * (180.0f + 40.0f * std::sin(t)) * t) + 0.05f * noise(rng)
                       : 0.001f * noise(rng);
      const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
      second[2 * i] = static_cast<char>(s & 0xff);
      second[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
    }
    out.write(second.data(), static_cast<std::streamsize>(2 * n));
  }
}

// Each track gets hours × 57.6 M samples; 0.5 h gives 28,800,000. Seeds 1 and 2 make the tracks'
// noise differ while reruns write the same files.
int generate(const fs::path& folder, double hours) {
  fs::create_directories(folder);
  const auto samples = static_cast<std::uint64_t>(hours * kSamplesPerHour);
  write_track(folder / "others.wav", samples, 0, 1);
  write_track(folder / "me.wav", samples, 80000, 2);
  return 0;
}

// A segment every 5 s of the buffer with ten word tokens, so mapping and
// clean-up have the work of a busy meeting.
testing::FakeScript busy_script(double hours) {
  testing::FakeRun run;
  // Spans 60% of the length: 1 hour gives 216,000, so segments start at 0, 500, … for 432
  // segments.
  const auto buffer_cs = static_cast<std::int64_t>(hours * 3600 * 100 * 0.6);  // units of 10 ms
  int word = 0;
  // Each segment lasts 4.8 s, and its ten tokens start 0.48 s apart and last 0.40 s. Word numbers
  // wrap at 997, so texts repeat after 997 words.
  for (std::int64_t t0 = 0; t0 < buffer_cs; t0 += 500) {
    testing::FakeSegment seg;
    seg.t0 = t0;
    seg.t1 = t0 + 480;
    std::string text;
    for (int k = 0; k < 10; ++k) {
      testing::FakeToken token;
      token.data = {1000 + k, t0 + 48 * k, t0 + 48 * k + 40, -1};
      token.text = " word" + std::to_string(word++ % 997);
      text += *token.text;
      seg.tokens.push_back(std::move(token));
    }
    seg.text = text + ".";
    run.segments.push_back(std::move(seg));
  }
  testing::FakeScript script;
  script.runs = {run};
  return script;
}

int overhead(const fs::path& folder, double hours) {
  auto log = std::make_shared<testing::FakeLog>();
  auto recognizer = testing::fake_factory(busy_script(hours), log)();
  // Whatever the worker writes to the sink is discarded in /dev/null.
  std::FILE* sink = std::fopen("/dev/null", "w");
  WorkerTimings timings;
  const auto start = Clock::now();
  auto result = transcribe_meeting_folder(*recognizer, folder, "base", "en", 1, sink, &timings);
  const double total = seconds(start);
  std::fclose(sink);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  double buffers_mib = 0;
  // run_sizes holds the sample count of each recogniser run, counted here as floats. For example,
  // 16,000,000 samples is 64,000,000 bytes, about 61 MiB. The final ratio printed is peak /
  // buffers.
  for (std::size_t n : log->run_sizes) buffers_mib += static_cast<double>(n) * sizeof(float) / (1024.0 * 1024.0);
  const double peak = peak_mib();
  std::printf(
      "hours %.1f: total %.2f s (%.2f s per hour) | reading %.2f, regions %.3f, buffers %.2f, mapping %.2f, "
      "clean-up %.2f, saving %.2f s | segments %zu | speech buffers %.0f MiB, peak %.0f MiB (%.2fx)\n",
      hours, total, total / hours, timings.reading, timings.regions, timings.buffers, timings.mapping,
      timings.cleanup, timings.saving, result->segments.size(), buffers_mib, peak, peak / buffers_mib);
  return 0;
}

int regions() {
  // 480,000 frames of kFrameSamples samples each.
  std::vector<float> samples(480'000 * kFrameSamples);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Loud and faint noise alternate every 160,000 samples. The fixed seed makes every run
    // identical.
    const bool speech = (i / 160000) % 2 == 0;
    samples[i] = (speech ? 0.3f : 0.001f) * noise(rng);
  }
  // Three rounds, each printed, so the first run can be told apart from the later ones.
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto r = find_speech_regions(samples);
    std::printf("find_speech_regions, 480,000 frames: %.1f ms (%zu regions)\n", seconds(start) * 1000.0, r.size());
  }
  return 0;
}

int rtf(const std::string& model, int threads) {
  // The factory returns null in builds without a recogniser.
  auto recognizer = default_recognizer_factory()();
  if (!recognizer) {
    std::fprintf(stderr, "this build has no recogniser\n");
    return 1;
  }
  if (!recognizer->load(model, ContextParams{})) {
    std::fprintf(stderr, "the model did not load\n");
    return 1;
  }
  constexpr double kAudioSeconds = 30;
  // 30 × 16,000 = 480,000 samples of the sweeping tone, with no noise.
  std::vector<float> audio(static_cast<std::size_t>(kAudioSeconds * 16000));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    audio[i] = 0.3f * std::sin(2.0f * 3.14159265f * (180.0f + 40.0f * std::sin(t)) * t);
  }
  if (!recognizer->create_state()) return 1;
  RunParams params;
  params.threads = threads;
  params.language = "en";
  const auto start = Clock::now();
  // The callback ignores progress. The run counts as a success only when r is present and equal to
  // 0.
  auto r = recognizer->run(params, audio.data(), static_cast<int>(audio.size()), [](int) {});
  const double took = seconds(start);
  recognizer->free_state();
  if (!r || *r != 0) return 1;
  // The real-time factor is took / 30: 6 s of work gives 0.200.
  std::printf("real-time factor, %d thread(s), %.0f s of audio: %.3f (%.2f s)\n", threads, kAudioSeconds,
              took / kAudioSeconds, took);
  return 0;
}

}  // namespace

// Dispatches by mode and exact argument count; anything else prints the usage and returns 2. stod
// and stoi throw on bad numbers.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::stod(argv[3]));
  if (mode == "overhead" && argc == 4) return overhead(argv[2], std::stod(argv[3]));
  if (mode == "regions" && argc == 2) return regions();
  if (mode == "rtf" && argc == 4) return rtf(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr,
               "usage: bench_worker generate <folder> <hours> | overhead <folder> <hours> | regions | "
               "rtf <model file> <threads>\n");
  return 2;
}
