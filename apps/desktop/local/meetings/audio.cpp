/*
 * Turns capture-stream buffers into 16 kHz mono track samples and keeps the tracks padded while
 * devices stay quiet. A StreamSink reads the shared RecordingClock, converts its buffer to floats
 * in a reused scratch vector, then hands them under the track's lock to convert_into_track, whose
 * Resampler state carries across buffers so consecutive buffers join without a seam.
 * silence_keeper runs on its own thread and reads the same clock to pad each track and
 * periodically rewrite its header. It takes a track's lock and the warnings list's lock one after
 * the other, never nested.
 */
#include "apps/desktop/local/meetings/audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace brantle::local {

using platform::SampleFormat;

// Elapsed time is the pause start (or `t`) minus `started` minus the finished pauses, with each
// subtraction floored at zero. Example: started at 0 s, paused_total 2 s, paused_at 10 s and t at
// 15 s give 8 s; without the current pause the same t gives 13 s.
SteadyClock::duration clock_elapsed_at(const RecordingClock& clock, SteadyTime t) {
  SteadyTime end = clock.paused_at.value_or(t);
  SteadyClock::duration d = end > clock.started ? end - clock.started : SteadyClock::duration::zero();
  return d > clock.paused_total ? d - clock.paused_total : SteadyClock::duration::zero();
}

// ---------------------------------------------------------------- data callback

StreamSink::StreamSink(SharedClock clock, std::shared_ptr<Track> track, SampleFormat format)
    : clock_(std::move(clock)), track_(std::move(track)), format_(format) {}

namespace {

// memcpy reads a value from an arbitrary byte offset without any alignment or aliasing
// requirement, in the machine's byte order.
template <typename T>
T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void StreamSink::on_audio_data(std::span<const std::byte> data) {
  // The clock's lock is held only for this check and is released before the track's lock is taken.
  bool paused = clock_->with([](const RecordingClock& c) { return c.paused_at.has_value(); });
  if (paused) return;

  std::size_t size = platform::sample_size(format_);
  // Only whole samples are counted: 10 bytes give 5 S16 samples but only 2 F32 samples.
  std::size_t n = data.size() / size;
  scratch_.clear();
  const std::byte* p = data.data();
  switch (format_) {
    case SampleFormat::F32:
      for (std::size_t i = 0; i < n; ++i) scratch_.push_back(load<float>(p + i * 4));
      break;
    case SampleFormat::S32:
      for (std::size_t i = 0; i < n; ++i)
        scratch_.push_back(static_cast<float>(load<std::int32_t>(p + i * 4)) * 0x1p-31f);
      break;
    case SampleFormat::S16:
      for (std::size_t i = 0; i < n; ++i)
        scratch_.push_back(static_cast<float>(load<std::int16_t>(p + i * 2)) * 0x1p-15f);
      break;
    default:
      // Not a format the recorder converts: the keeper's silence fills in.
      return;
  }
  // The track stays locked through the conversion and the writes, so the keeper's padding cannot
  // land in the middle of a buffer.
  auto track = track_->lock();
  convert_into_track(*track, scratch_);
}

void convert_into_track(TrackState& track, std::span<const float> samples) {
  Resampler& rs = track.resampler;
  rs.mono.clear();
  // Frames are whole groups of `channels` samples, so a trailing partial frame is dropped;
  // `channels` has to be at least 1.
  std::size_t frames = samples.size() / rs.channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* c = samples.data() + f * rs.channels;
    float m;
    if (rs.channels == 1) {
      m = c[0];
    } else if (rs.channels == 2) {
      m = (c[0] + c[1]) * 0.5f;
    } else {
      // With three or more channels, the left/right average plus 0.7 of the third channel is
      // clamped to [-1, 1], and any further channels are ignored. Example: 0.4, 0.6, 0.5 give 0.5
      // + 0.35 = 0.85.
      m = std::clamp((c[0] + c[1]) * 0.5f + c[2] * 0.7f, -1.0f, 1.0f);
    }
    rs.mono.push_back(m);
  }

  // After a write error the rest of this buffer is not written, but the
  // resampler still moves through it so the next buffer starts in place.
  bool failed = false;
  auto emit = [&](float x) {
    if (!failed && !write_sample(track, x)) failed = true;
  };

  // Exact path: every group of `factor` mono samples is averaged into one output, and `sum` and
  // `count` carry over between buffers. With factor 3, the inputs 0.3, 0.6, 0.9 emit 0.6.
  if (rs.exact) {
    for (float s : rs.mono) {
      rs.sum += s;
      if (++rs.count == rs.factor) {
        float out = rs.sum / static_cast<float>(rs.factor);
        rs.sum = 0;
        rs.count = 0;
        emit(out);
      }
    }
    return;
  }

  // Interpolation path: `position` is a fractional index into this buffer. A value between -1 and
  // 0 lies between the previous buffer's last sample (`last`) and mono[0].
  std::size_t i = rs.mono.size();
  if (i == 0) return;
  double pos = rs.position;
  const double last_index = static_cast<double>(i - 1);
  while (pos <= last_index) {
    double qf = std::floor(pos);
    auto q = static_cast<std::ptrdiff_t>(qf);
    float r = q >= 0 ? rs.mono[static_cast<std::size_t>(q)] : rs.last;
    // The next sample falls back to `r` only when q is the last index, and the loop allows that
    // only where the fraction is zero.
    float u = q + 1 <= static_cast<std::ptrdiff_t>(i - 1) ? rs.mono[static_cast<std::size_t>(q + 1)] : r;
    auto frac = static_cast<float>(pos - qf);
    emit((u - r) * frac + r);
    pos += rs.step;
  }
  // The position is carried over relative to the next buffer. Example: with step 2.75 and 10
  // samples, outputs are taken at 0, 2.75, 5.5 and 8.25; pos ends at 11, so the next buffer starts
  // at 1.0.
  rs.position = pos - static_cast<double>(i);
  rs.last = rs.mono[i - 1];
}

// ---------------------------------------------------------------- errors and devices

void on_stream_error(Warnings& warnings, const platform::StreamError& error) {
  using Kind = platform::StreamError::Kind;
  if (error.kind == Kind::Underrun || error.kind == Kind::Overrun) return;
  std::string text = "Recording problem: " + error.message;
  warnings.with([&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  });
}

// `fell_back` is set only when a name was wanted and nothing matched it; endpoints without a
// readable name can never match.
FoundDevice find_audio_device(const std::optional<std::string>& wanted,
                              const std::optional<std::vector<platform::AudioEndpoint>>& endpoints,
                              const std::optional<platform::AudioEndpoint>& default_endpoint) {
  if (!wanted) return {default_endpoint, false};
  if (endpoints) {
    for (const auto& e : *endpoints) {
      if (e.name && *e.name == *wanted) return {e, false};
    }
  }
  return {default_endpoint, true};
}

DeviceNames list_device_names(platform::AudioCapture& capture) {
  // Both lists wait for a server that does not answer once, together.
  platform::LookupDeadline lookups(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  auto names = [&](platform::Direction d) {
    std::vector<std::string> out;
    if (auto list = capture.list_endpoints(d)) {
      for (auto& e : *list)
        if (e.name) out.push_back(*e.name);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  DeviceNames result;
  result.outputs = names(platform::Direction::Output);
  result.inputs = names(platform::Direction::Input);
  return result;
}

// ---------------------------------------------------------------- silence keeper

void silence_keeper(std::vector<std::shared_ptr<Track>> tracks, std::shared_ptr<std::atomic<bool>> stop,
                    SharedClock clock, TimeSource& time, std::shared_ptr<Warnings> warnings,
                    std::stop_token wake) {
  // `reported` holds one flag per track, so each track's first error is listed once.
  std::uint64_t cycle = 0;
  std::vector<bool> reported(tracks.size(), false);
  while (!stop->load()) {
    // The sleep returns false when `wake` is requested. `stop` is checked again after waking, so a
    // stop set during the sleep ends the loop before the tracks are touched.
    if (!time.sleep_until(time.now() + kKeeperCycle, wake) || stop->load()) break;
    auto elapsed = clock->with([&](const RecordingClock& c) { return clock_elapsed_at(c, time.now()); });
    ++cycle;
    // With no tracks, the loop still sleeps and counts cycles until it is stopped.
    if (tracks.empty()) continue;
    std::uint64_t target = samples_for_elapsed(elapsed);
    // The keeper pads to 3200 samples behind the target, floored at zero: a target of 16000 pads
    // to 12800, and a target of 2000 pads to 0.
    std::uint64_t lagged = target > kKeeperLag ? target - kKeeperLag : 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      std::optional<std::string> error;
      {
        auto track = tracks[i]->lock();
        (void)pad_track(*track, lagged);
        // Every 20th 250 ms cycle, which is about every 5 s.
        if (cycle % kKeeperHeaderEvery == 0) (void)finalize_track(*track);
        if (!reported[i]) error = track->first_error;
      }
      // Listed per track (two tracks on one full disk give two lines), and
      // outside the track's lock: nobody takes another lock while holding it.
      if (warnings && error) {
        reported[i] = true;
        warnings->with([&](std::vector<std::string>& list) { list.push_back("Recording problem: " + *error); });
      }
    }
  }
}

}  // namespace brantle::local
