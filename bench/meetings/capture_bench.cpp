// Capture through a real PulseAudio daemon (run inside tests/support/pulse-env
// by bench/meetings/run-capture). Two modes:
//
//   bench_capture nodrop SECONDS [busy]
//     Records both streams (loopback of a 48 kHz stereo null sink, and a
//     microphone remapped from a second one) while a tone plays into both,
//     with the default 15 ms fragments and no silence keeper, so each track
//     holds only what the device delivered. With "busy", one busy-looping
//     process per core runs alongside. Reports overruns, each track's sample
//     count against the time between its first and its last buffer, and the
//     process's CPU seconds per minute of audio.
//
//   bench_capture clicks SECONDS
//     Records as a recording does (streams, silence keeper, padding at the
//     finish) while one click track (a 1 ms click every 10 s) plays into a
//     null sink whose monitor is recorded twice: as the output's loopback and
//     through a microphone remapped from it. Reports the offset of each click
//     between the two tracks.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"
#include "apps/desktop/platform/pulse_audio_capture.h"

// posix_spawnp is handed this process's environment, so each spawned paplay starts with the same
// variables as the benchmark.
extern char** environ;

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AudioEndpoint;
using platform::Direction;

// Any nonzero status from the shell ends the run with exit code 1, because every later step
// depends on the sinks and sources these pactl commands load.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The arguments are taken by value so that data() yields the mutable char pointers posix_spawnp
// wants; they stay alive until the call returns. The list ends with a null pointer, and the
// program is looked up on PATH.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  return pid;
}

// SIGTERM followed by waitpid, so the child has been reaped before the caller goes on. The
// spinners install no handler, so the signal ends them.
void end(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A 48 kHz stereo s16 WAV of `seconds`: a 440 Hz tone at half scale, or
// silence with a 1 ms click at half scale every 10 s from 5 s on.
void write_wav(const fs::path& file, double seconds, bool clicks) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint64_t>(seconds * rate);
  std::ofstream out(file, std::ios::binary);
  auto le32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size is 36 header bytes after this field plus the data; each stereo s16 frame takes 4
  // bytes.
  out.write("RIFF", 4), le32(static_cast<std::uint32_t>(36 + frames * 4)), out.write("WAVEfmt ", 8);
  // The fmt chunk is 16 bytes: PCM (1), 2 channels, the rate, a byte rate of rate x 4, a block
  // align of 4, and 16 bits per sample.
  le32(16), le16(1), le16(2), le32(rate), le32(rate * 4), le16(4), le16(16);
  out.write("data", 4), le32(static_cast<std::uint32_t>(frames * 4));
  std::vector<std::int16_t> block;
  block.reserve(2 * rate);
  for (std::uint64_t f = 0; f < frames; ++f) {
    std::int16_t v;
    if (clicks) {
      // Shifting by 5 s makes the period start at each click. At f = 5 x 48000 the value is 10 x
      // 48000 mod 10 x 48000 = 0. The click lasts while in_period < 48, which is 1 ms at 48 kHz.
      std::uint64_t in_period = (f + 5 * rate) % (10 * rate);  // clicks at 5 s, 15 s, ...
      v = (f >= 5 * rate && in_period < rate / 1000) ? 16384 : 0;
    } else {
      v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 440.0 * static_cast<double>(f) / rate));
    }
    block.push_back(v), block.push_back(v);
    // Writes once per second of audio (96,000 values, 192,000 bytes), so the buffer never grows
    // past its reserve. The write after the loop flushes the remainder.
    if (block.size() >= 2 * rate) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
      block.clear();
    }
  }
  out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
}

// RUSAGE_SELF counts only this process, so the forked spinners and the paplay children add nothing
// to the CPU figure.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One recorded side with the counts the no-drop check needs.
struct Side {
  explicit Side(const char* n) : name(n) {}
  const char* name;
  std::shared_ptr<Track> track;
  std::shared_ptr<StreamSink> sink;
  std::unique_ptr<platform::CaptureStream> stream;
  std::mutex mutex;
  std::optional<SteadyTime> first, last;
  // The first buffer has already reached the sink when this is read, so later samples minus this
  // value counts only the buffers after the first. That matches the span from the first to the
  // last buffer.
  std::uint64_t after_first = 0;  // track samples when the first buffer was in
  // These are atomics because the error callback bumps them from the capture side while the main
  // thread reads them.
  std::atomic<int> overruns{0}, underruns{0}, others{0};
};

class Bench {
 public:
  Bench() {
    // The 15 ms value is the fragment length named in the usage above.
    capture_ = platform::make_pulse_audio_capture(platform::PulseOptions{10000ms, 15ms, "bench"});
  }

  AudioEndpoint endpoint(Direction d, const std::string& name) {
    auto list = capture_->list_endpoints(d);
    auto found = find_audio_device(name, list, std::nullopt);
    // A fallback is treated as failure, so a run never records a device other than the named one.
    if (!found.endpoint || found.fell_back) {
      std::fprintf(stderr, "no endpoint %s\n", name.c_str());
      std::exit(1);
    }
    return *found.endpoint;
  }

  void open(Side& s, const AudioEndpoint& ep, Direction side, const fs::path& file) {
    auto format = capture_->default_format(ep, side);
    if (!format) std::fprintf(stderr, "%s\n", format.error().c_str()), std::exit(1);
    // A format other than 48 kHz stereo only prints a warning; the recording goes ahead in the
    // device's own format.
    if (format->rate != 48000 || format->channels != 2)
      std::fprintf(stderr, "%s: device format %u Hz x %u\n", s.name, format->rate, format->channels);
    s.track = *create_track(file, format->rate, format->channels);
    s.sink = std::make_shared<StreamSink>(clock_, s.track, format->sample_format);
    auto stream = capture_->open_stream(
        ep, side, *format,
        [&s](std::span<const std::byte> b) {
          s.sink->on_audio_data(b);
          auto now = SteadyClock::now();
          // first, last and after_first are written here on the stream's thread. The main thread
          // reads them only after the streams have been reset.
          std::lock_guard lock(s.mutex);
          if (!s.first) {
            s.first = now;
            s.after_first = s.track->lock()->samples;
          }
          s.last = now;
        },
        [this, &s](const platform::StreamError& e) {
          if (e.kind == platform::StreamError::Kind::Overrun) ++s.overruns;
          else if (e.kind == platform::StreamError::Kind::Underrun) ++s.underruns;
          else ++s.others;
          // Every error is counted by its kind and also passed on to the shared warnings, which
          // nodrop prints at the end.
          on_stream_error(warnings_, e);
        });
    if (!stream) std::fprintf(stderr, "%s\n", stream.error().c_str()), std::exit(1);
    s.stream = std::move(*stream);
    if (auto r = s.stream->start(); !r) std::fprintf(stderr, "%s\n", r.error().c_str()), std::exit(1);
  }

  std::unique_ptr<platform::AudioCapture> capture_;
  // One recording clock is shared by every StreamSink this Bench creates.
  SharedClock clock_ = std::make_shared<Guarded<RecordingClock>>();
  Warnings warnings_;
};

int nodrop(const fs::path& dir, double seconds, bool busy) {
  sh("pactl load-module module-null-sink sink_name=bspk rate=48000 channels=2 "
     "sink_properties=device.description=BenchSpeakers >/dev/null");
  sh("pactl load-module module-null-sink sink_name=bmicsink rate=48000 channels=2 "
     "sink_properties=device.description=BenchMicFeed >/dev/null");
  sh("pactl load-module module-remap-source master=bmicsink.monitor source_name=bmic "
     "source_properties=device.description=BenchMic >/dev/null");
  // The tone runs 10 s longer than the capture, so playback lasts through the 1 s lead-in and the
  // whole recording.
  write_wav(dir / "tone.wav", seconds + 10, false);
  pid_t play[2] = {spawn({"paplay", "-d", "bspk", (dir / "tone.wav").string()}),
                   spawn({"paplay", "-d", "bmicsink", (dir / "tone.wav").string()})};
  std::vector<pid_t> spinners;
  if (busy) {
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        // The volatile counter keeps the compiler from removing the loop. The child never leaves
        // it and exits only on end's SIGTERM.
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      spinners.push_back(pid);
    }
  }
  // Gives both players a second to start before capture opens.
  std::this_thread::sleep_for(1s);

  Bench b;
  b.clock_->lock()->started = SteadyClock::now();
  Side others("others"), me("me");
  const double cpu0 = cpu_seconds();
  const auto t0 = SteadyClock::now();
  b.open(others, b.endpoint(Direction::Output, "BenchSpeakers"), Direction::Output, dir / "others.wav");
  b.open(me, b.endpoint(Direction::Input, "BenchMic"), Direction::Input, dir / "me.wav");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Resetting the streams stops delivery first, so the CPU and wall times cover only capture.
  others.stream.reset();
  me.stream.reset();
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  for (pid_t p : spinners) end(p);
  for (pid_t p : play) end(p);

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("%s, %.0f s, load average %.1f at the end\n\n", busy ? "every core busy" : "no added load", seconds,
              load[0]);
  std::printf("| track | overruns | samples after the first buffer | (last - first buffer) x 16000 | difference |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (Side* s : {&others, &me}) {
    std::uint64_t samples = s->track->lock()->samples - s->after_first;
    // Expected samples are the buffer span at 16 per ms. For example, a 60 s span gives 960,000,
    // and a track 160 samples short shows -160 (-10.0 ms).
    double expected = s->first ? std::chrono::duration<double>(*s->last - *s->first).count() * 16000 : 0;
    std::printf("| %s | %d | %llu | %.0f | %+.0f samples (%+.1f ms) |\n", s->name, s->overruns.load(),
                static_cast<unsigned long long>(samples), expected, static_cast<double>(samples) - expected,
                (static_cast<double>(samples) - expected) / 16.0);
  }
  std::printf("\nCPU: %.2f s in %.0f s of capture = %.3f s per minute of audio (both streams)\n", cpu, wall,
              cpu / (wall / 60.0));
  for (const auto& w : b.warnings_.snapshot()) std::printf("warning: %s\n", w.c_str());
  return 0;
}

// Starts of clicks: a sample at or above a quarter scale after at least 0.5 s below it.
std::vector<std::uint64_t> clicks_in(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::uint64_t> out;
  // Starting at the threshold lets the very first loud sample count as a click start. 8000 samples
  // is 0.5 s at 16 samples per ms.
  std::uint64_t quiet = 8000;
  // Skips the 44-byte WAV header and reads each little-endian 16-bit sample as one value. The
  // index returned is (byte offset - 44) / 2.
  for (std::size_t i = 44; i + 1 < b.size(); i += 2) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) | (static_cast<std::uint8_t>(b[i + 1]) << 8));
    // 8192 is a quarter of full scale, half the height of the written 16384 clicks.
    if (std::abs(static_cast<int>(v)) >= 8192) {
      if (quiet >= 8000) out.push_back((i - 44) / 2);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

int clicks(const fs::path& dir, double seconds) {
  sh("pactl load-module module-null-sink sink_name=bspk rate=48000 channels=2 "
     "sink_properties=device.description=BenchSpeakers >/dev/null");
  // The microphone is remapped from the same monitor that the output loopback records, so both
  // tracks receive identical clicks. Any offset between them comes from the capture paths.
  sh("pactl load-module module-remap-source master=bspk.monitor source_name=bmic "
     "source_properties=device.description=BenchMic >/dev/null");
  write_wav(dir / "clicks.wav", seconds, true);

  Bench b;
  AsioTimeSource time;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  b.clock_->lock()->started = time.now();
  Side others("others"), me("me");
  b.open(others, b.endpoint(Direction::Output, "BenchSpeakers"), Direction::Output, dir / "others.wav");
  b.open(me, b.endpoint(Direction::Input, "BenchMic"), Direction::Input, dir / "me.wav");
  std::vector<std::shared_ptr<Track>> tracks{others.track, me.track};
  std::thread keeper([&] { silence_keeper(tracks, stop, b.clock_, time); });
  pid_t play = spawn({"paplay", "-d", "bspk", (dir / "clicks.wav").string()});
  // Waits until the whole click file has played, then gives the last click another second to
  // arrive.
  waitpid(play, nullptr, 0);
  std::this_thread::sleep_for(1s);

  // The finish: stop, drop the streams, wait for the keeper, pad to the elapsed time, finalise.
  stop->store(true);
  others.stream.reset();
  me.stream.reset();
  keeper.join();
  // The elapsed time is read under the clock's lock at the moment of finishing. Each track is then
  // padded to that many samples; the pad and finalise results are ignored.
  auto elapsed = b.clock_->with([&](const RecordingClock& c) { return clock_elapsed_at(c, time.now()); });
  for (auto& t : tracks) {
    auto tr = t->lock();
    (void)pad_track(*tr, samples_for_elapsed(elapsed));
    (void)finalize_track(*tr);
  }
  std::uint64_t len_o = others.track->lock()->samples, len_m = me.track->lock()->samples;
  // Drops every reference held here to the tracks and sinks before the WAV files are read back.
  tracks.clear();
  others.track.reset(), me.track.reset(), others.sink.reset(), me.sink.reset();

  auto co = clicks_in(dir / "others.wav"), cm = clicks_in(dir / "me.wav");
  std::printf("%.0f s of clicks; tracks: others %llu, me %llu samples; clicks found: %zu and %zu\n", seconds,
              static_cast<unsigned long long>(len_o), static_cast<unsigned long long>(len_m), co.size(), cm.size());
  double worst = 0;
  const std::size_t n = std::min(co.size(), cm.size());
  // Clicks are paired by their index, so only min(found) pairs are compared. A click missing early
  // in one track would shift every later pair.
  for (std::size_t i = 0; i < n; ++i) {
    double off = (static_cast<double>(cm[i]) - static_cast<double>(co[i])) / 16.0;
    worst = std::max(worst, std::abs(off));
    // Prints the first and last pairs and every sixth one, which is one per minute at one click
    // every 10 s.
    if (i == 0 || i + 1 == n || i % 6 == 0)
      std::printf("click %zu at %.1f s: me - others = %+.2f ms\n", i + 1, static_cast<double>(co[i]) / 16000.0, off);
  }
  std::printf("largest offset: %.2f ms over %zu clicks\n", worst, n);
  // Exits with 1 when no click was found in either track.
  return n > 0 ? 0 : 1;
}

}  // namespace
}  // namespace brantle::local

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Both modes need BRANTLE_PULSE_ENV and at least a mode and a duration. Their files go into a
  // bench folder under that path.
  if (argc < 3 || !std::getenv("BRANTLE_PULSE_ENV")) {
    std::fprintf(stderr, "usage (inside tests/support/pulse-env): bench_capture nodrop|clicks SECONDS [busy]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const double seconds = std::atof(argv[2]);
  fs::path dir = fs::path(std::getenv("BRANTLE_PULSE_ENV")) / "bench";
  fs::create_directories(dir);
  // busy is read only in the third argument, and only for nodrop.
  if (mode == "nodrop") return brantle::local::nodrop(dir, seconds, argc > 3 && std::string(argv[3]) == "busy");
  if (mode == "clicks") return brantle::local::clicks(dir, seconds);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
