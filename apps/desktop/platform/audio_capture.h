#pragma once
// Audio capture as the meeting recorder needs it: the endpoints of each
// direction with their display names, the default endpoint, an endpoint's
// own stream format, and capture streams (loopback for an output, which
// records what the output plays). The Linux implementation is
// pulse_audio_capture.h; tests use FakeAudioCapture (tests/support).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brantle::platform {

enum class Direction { Output, Input };

// While one lives, the endpoint lookups of its thread (list_endpoints and
// default_endpoint) end by its deadline together, on top of their own
// time-outs: a sound server that hangs costs one wait, not one per lookup.
class LookupDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LookupDeadline(TimePoint until) : outer_(current_) {
    current_ = outer_ && *outer_ < until ? *outer_ : until;
  }
  ~LookupDeadline() { current_ = outer_; }
  LookupDeadline(const LookupDeadline&) = delete;
  LookupDeadline& operator=(const LookupDeadline&) = delete;
  // The deadline in force on this thread, if any.
  static std::optional<TimePoint> current() { return current_; }

 private:
  std::optional<TimePoint> outer_;
  static inline thread_local std::optional<TimePoint> current_;
};

// Sample formats of device data. The recorder converts f32, s32 and s16 and
// drops the others.
enum class SampleFormat { F32, S32, S16, U8, S24 };

// Bytes per sample of one channel.
constexpr std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
    case SampleFormat::S32: return 4;
    case SampleFormat::S24: return 3;
    case SampleFormat::S16: return 2;
    case SampleFormat::U8: return 1;
  }
  return 1;
}

struct StreamFormat {
  SampleFormat sample_format = SampleFormat::F32;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

struct AudioEndpoint {
  std::string id;                   // the layer's own handle of the endpoint
  std::optional<std::string> name;  // display name; none when it cannot be read
  Direction direction = Direction::Output;
  friend bool operator==(const AudioEndpoint&, const AudioEndpoint&) = default;
};

struct StreamError {
  enum class Kind { Underrun, Overrun, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// Called once per buffer with interleaved samples in the stream's format,
// never twice at once for one stream, on the stream's capture thread.
using DataCallback = std::function<void(std::span<const std::byte>)>;
// Called on the capture thread for run-time errors of the stream.
using ErrorCallback = std::function<void(const StreamError&)>;

// A capture stream. Destroying it stops the capture and waits until its
// capture thread has ended: no callback runs afterwards. Never destroy it
// from inside one of its own callbacks.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering data; the error is the layer's text.
  virtual std::expected<void, std::string> start() = 0;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // The active endpoints of one direction; none when the list is unavailable.
  virtual std::optional<std::vector<AudioEndpoint>> list_endpoints(Direction direction) = 0;
  // The default endpoint of one direction, if any.
  virtual std::optional<AudioEndpoint> default_endpoint(Direction direction) = 0;
  // The endpoint's own format (channels, rate, sample format); fails when the
  // endpoint does not serve `side` or cannot be read.
  virtual std::expected<StreamFormat, std::string> default_format(const AudioEndpoint& endpoint,
                                                                  Direction side) = 0;
  // Builds a capture stream in `format` (not started). For an output
  // endpoint it captures what the endpoint plays.
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(const AudioEndpoint& endpoint,
                                                                                 Direction side,
                                                                                 const StreamFormat& format,
                                                                                 DataCallback on_data,
                                                                                 ErrorCallback on_error) = 0;
};

}  // namespace brantle::platform
