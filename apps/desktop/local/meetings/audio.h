#pragma once
// From device samples to 16 kHz tracks: the pause-aware recording clock, the
// data and error callbacks of a capture stream, the choice of an endpoint by
// name, the silence keeper that keeps tracks in step while devices are
// silent, and the device-name lists. No platform header: capture goes
// through the AudioCapture interface.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "apps/desktop/local/guarded.h"
#include "apps/desktop/local/http/timer.h"
#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/platform/audio_capture.h"

namespace brantle::local {

// The clock of one recording: monotonic instants from the recorder's
// TimeSource. Elapsed time stands still during a pause.
struct RecordingClock {
  SteadyTime started;
  std::optional<SteadyTime> paused_at;        // start of the current pause
  SteadyClock::duration paused_total{};       // all finished pauses
};
using SharedClock = std::shared_ptr<Guarded<RecordingClock>>;

// The elapsed recording time at `t`, never below zero; the caller holds the
// clock's lock.
SteadyClock::duration clock_elapsed_at(const RecordingClock& clock, SteadyTime t);

// The recording's warnings, each text once, in order.
using Warnings = Guarded<std::vector<std::string>>;

// The data callback of one capture stream with its own state: converts each
// device buffer (f32, s32 x 2^-31, s16 x 2^-15; other formats are dropped),
// downmixes, resamples to 16 kHz and writes into the track. Buffers that
// arrive while the clock is paused are dropped. After the largest buffer so
// far it allocates nothing.
class StreamSink {
 public:
  StreamSink(SharedClock clock, std::shared_ptr<Track> track, platform::SampleFormat format);

  // `data` holds interleaved samples in the stream's format; a trailing
  // partial sample or frame is dropped.
  void on_audio_data(std::span<const std::byte> data);

 private:
  SharedClock clock_;
  std::shared_ptr<Track> track_;
  platform::SampleFormat format_;
  std::vector<float> scratch_;
};

// Feeds converted mono-interleaved samples (already real numbers) through
// the track's downmix and resampler; used by StreamSink under the track lock.
void convert_into_track(TrackState& track, std::span<const float> samples);

// The error callback: underruns and overruns are ignored; any other error
// becomes "Recording problem: <text>", listed once however often it comes.
void on_stream_error(Warnings& warnings, const platform::StreamError& error);

struct FoundDevice {
  std::optional<platform::AudioEndpoint> endpoint;
  bool fell_back = false;
};
// The endpoint to record: no wanted name gives the default; else the first
// endpoint whose readable name equals `wanted` byte for byte; else (no match,
// or no list) the default with `fell_back` set.
FoundDevice find_audio_device(const std::optional<std::string>& wanted,
                              const std::optional<std::vector<platform::AudioEndpoint>>& endpoints,
                              const std::optional<platform::AudioEndpoint>& default_endpoint);

// Samples a track stays behind the clock while devices are silent (200 ms),
// so late device data lands behind the silence rather than after a gap.
inline constexpr std::uint64_t kKeeperLag = 3200;
inline constexpr auto kKeeperCycle = std::chrono::milliseconds(250);
// Headers are rewritten every 20th cycle: at most about 5 s behind.
inline constexpr std::uint64_t kKeeperHeaderEvery = 20;

// The silence keeper's thread body: every 250 ms (on `time`) it pads each
// track to the elapsed time minus 3200 samples and every 20th cycle rewrites
// the headers; write errors are left to the tracks' first error. Never cuts
// a track. Ends when `stop` is set (checked before each cycle), or at once
// when `wake` is requested (its sleep is cut short).
// With `warnings`, each track's first write error (from its data callback
// or from the keeper) is listed there once as "Recording problem: <text>",
// so a failing disk shows while the recording goes on.
void silence_keeper(std::vector<std::shared_ptr<Track>> tracks, std::shared_ptr<std::atomic<bool>> stop,
                    SharedClock clock, TimeSource& time, std::shared_ptr<Warnings> warnings = nullptr,
                    std::stop_token wake = {});

// The display names of the output and input endpoints, each list gathered
// by its own enumeration (outputs first), sorted by bytes, each name once;
// an unavailable list or an unreadable name leaves it out.
struct DeviceNames {
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
};
DeviceNames list_device_names(platform::AudioCapture& capture);

}  // namespace brantle::local
