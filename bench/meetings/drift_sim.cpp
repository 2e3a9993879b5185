// Drift over a long recording, simulated: two device streams (48 kHz and
// 44.1 kHz stereo float) go through the real StreamSink, Track, Resampler and
// silence keeper on a virtual clock, so an hour takes seconds. For each
// fragment size and device-clock error the program records, pads both tracks
// to the elapsed time as the finish does, and reports their lengths and the
// offset between the tracks of a marker click played into both streams at
// the same instant.
//
// Usage: bench_audio_drift [SECONDS]   (default 3600; the click is 60 s before the end,
//                                       or at half the time for runs under two minutes)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;

struct Stream {
  std::uint32_t rate = 0;
  double ppm = 0;  // the device clock's error: it makes rate x (1 + ppm / 1e6) frames per second
  std::int64_t fragment_frames = 0;
  std::int64_t click_frame = 0;  // the device frame at which the click starts
  std::int64_t delivered = 0;
  std::vector<float> buffer;
  std::shared_ptr<Track> track;
  std::unique_ptr<StreamSink> sink;

  // The virtual time at which fragment k (0-based) has been captured whole.
  Ns arrival(std::int64_t k) const {
    long double frames = static_cast<long double>(k + 1) * fragment_frames;
    long double seconds = frames / (rate * (1.0L + ppm / 1e6L));
    return Ns(static_cast<std::int64_t>(seconds * 1e9L));
  }
  void deliver() {
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    const std::int64_t click_len = rate / 1000;  // 1 ms
    for (std::int64_t f = std::max(delivered, click_frame);
         f < std::min(delivered + fragment_frames, click_frame + click_len); ++f) {
      buffer[2 * (f - delivered)] = 0.8f;
      buffer[2 * (f - delivered) + 1] = 0.8f;
    }
    sink->on_audio_data(std::as_bytes(std::span<const float>(buffer)));
    delivered += fragment_frames;
  }
};

// The first sample at or above half scale, in track samples.
std::optional<std::uint64_t> click_position(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> chunk(1 << 16);
  std::uint64_t base = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
    std::size_t got = static_cast<std::size_t>(in.gcount()) / 2;
    for (std::size_t i = 0; i < got; ++i)
      if (chunk[i] >= 16384) return base + i;
    base += got;
  }
  return std::nullopt;
}

struct Outcome {
  std::uint64_t target, len48, len44;
  std::optional<double> offset_ms;  // 44.1 kHz track minus 48 kHz track
};

Outcome simulate(const fs::path& dir, Ns duration, Ns click_at, double fragment_s, double ppm44) {
  VirtualTimeSource time;
  auto clock = std::make_shared<Guarded<RecordingClock>>();
  clock->lock()->started = time.now();
  Stream streams[2];
  streams[0].rate = 48000;
  streams[1].rate = 44100;
  streams[1].ppm = ppm44;
  const char* names[2] = {"t48.wav", "t44.wav"};
  std::vector<std::shared_ptr<Track>> tracks;
  for (int i = 0; i < 2; ++i) {
    auto& s = streams[i];
    s.fragment_frames = static_cast<std::int64_t>(s.rate * fragment_s);
    long double rate = s.rate * (1.0L + s.ppm / 1e6L);
    s.click_frame = static_cast<std::int64_t>(std::chrono::duration<long double>(click_at).count() * rate);
    s.buffer.resize(static_cast<std::size_t>(s.fragment_frames) * 2);
    s.track = *create_track(dir / names[i], s.rate, 2);
    s.sink = std::make_unique<StreamSink>(clock, s.track, platform::SampleFormat::F32);
    tracks.push_back(s.track);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto asleep = [&] {
    while (time.waiting() != 1) std::this_thread::yield();
  };
  std::thread keeper([&] { silence_keeper(tracks, stop, clock, time); });
  asleep();

  Ns now{0};
  Ns next_keeper = kKeeperCycle;
  std::int64_t next_fragment[2] = {0, 0};
  auto advance_to = [&](Ns t) {
    time.advance(t - now);
    now = t;
  };
  for (;;) {
    Ns a0 = streams[0].arrival(next_fragment[0]);
    Ns a1 = streams[1].arrival(next_fragment[1]);
    Ns next = std::min({a0, a1, next_keeper});
    if (next > duration) break;
    if (next == next_keeper) {
      advance_to(next);
      asleep();  // the keeper has done this cycle's work
      next_keeper += kKeeperCycle;
      continue;
    }
    advance_to(next);
    int i = (a0 <= a1) ? 0 : 1;
    streams[i].deliver();
    ++next_fragment[i];
  }
  advance_to(duration);
  asleep();
  stop->store(true);
  time.advance(kKeeperCycle);
  keeper.join();

  // As the finish does: the streams are gone, the keeper has ended (its last
  // cycle ran), both tracks are padded to the elapsed time and finalised.
  auto elapsed = clock->with([&](const RecordingClock& c) { return clock_elapsed_at(c, time.now()); });
  Outcome out{samples_for_elapsed(elapsed), 0, 0, std::nullopt};
  for (auto& t : tracks) {
    auto tr = t->lock();
    (void)pad_track(*tr, out.target);
    (void)finalize_track(*tr);
  }
  out.len48 = streams[0].track->lock()->samples;
  out.len44 = streams[1].track->lock()->samples;
  for (auto& s : streams) s.sink.reset(), s.track.reset();
  tracks.clear();
  auto c48 = click_position(dir / names[0]);
  auto c44 = click_position(dir / names[1]);
  if (c48 && c44) out.offset_ms = (static_cast<double>(*c44) - static_cast<double>(*c48)) / 16.0;
  fs::remove(dir / names[0]);
  fs::remove(dir / names[1]);
  return out;
}

}  // namespace
}  // namespace brantle::local

int main(int argc, char** argv) {
  using namespace brantle::local;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
  if (seconds < 2) {
    std::fprintf(stderr, "usage: bench_audio_drift [SECONDS >= 2]\n");
    return 2;
  }
  const Ns duration(static_cast<std::int64_t>(seconds * 1e9));
  const Ns click_at = seconds >= 120 ? duration - Ns(60'000'000'000) : duration / 2;
  fs::path dir = fs::temp_directory_path() / ("brantle-drift-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("simulated %.0f s, click at %.0f s; lengths in 16 kHz samples; offset = 44.1 kHz track - 48 kHz track\n\n",
              seconds, std::chrono::duration<double>(click_at).count());
  std::printf("| fragment | 44.1 kHz clock | elapsed x 16000 | 48 kHz track | 44.1 kHz track | click offset |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  for (double fragment : {0.010, 0.020, 2.0}) {
    for (double ppm : {0.0, 50.0, -50.0}) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = simulate(dir, duration, click_at, fragment, ppm);
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      char offset[32] = "no click";
      if (r.offset_ms) std::snprintf(offset, sizeof offset, "%.2f ms", *r.offset_ms);
      std::printf("| %g ms | %+g ppm | %llu | %llu | %llu | %s |\n", fragment * 1000, ppm,
                  static_cast<unsigned long long>(r.target), static_cast<unsigned long long>(r.len48),
                  static_cast<unsigned long long>(r.len44), offset);
      std::fflush(stdout);
      std::fprintf(stderr, "(%.1f s of wall time)\n", wall);
    }
  }
  fs::remove_all(dir);
  return 0;
}
