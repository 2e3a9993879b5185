#pragma once
// Track files (others.wav, me.wav): a 44-byte WAV header and then 16-bit
// little-endian mono PCM at 16000 samples per second. While a track grows
// its header lags behind the data; finalize_track brings it up to date.
//
// Header (all numbers little-endian): "RIFF", 36 + data size (u32), "WAVE",
// "fmt ", 16 (u32), 1 = PCM (u16), 1 channel (u16), 16000 (u32),
// 32000 bytes/s (u32), 2 bytes/frame (u16), 16 bits (u16), "data", data
// size (u32). The data size is clamped to 4294967259 so the RIFF size fits
// in 32 bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/local/guarded.h"

namespace brantle::local {

inline constexpr std::uint32_t kTrackRate = 16000;
inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::uint64_t kMaxWavDataSize = 4294967259ull;

// The header for `data_size` bytes of samples, clamped.
std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint64_t data_size);

// A buffered writer over an open file with an 8192-byte buffer. A failed
// flush keeps the bytes that did not reach the file in the buffer. Errors
// are the system's text ("No space left on device"). Owns the descriptor.
class TrackWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit TrackWriter(int fd);
  ~TrackWriter();
  TrackWriter(TrackWriter&& other) noexcept;
  TrackWriter& operator=(TrackWriter&&) = delete;
  TrackWriter(const TrackWriter&) = delete;

  // Appends `n` bytes: into the buffer, flushing it first when they do not
  // fit; a piece as large as the buffer goes straight to the file. On error
  // nothing of this piece was taken.
  std::expected<void, std::string> write(const void* data, std::size_t n) {
    if (write_hook_) write_hook_(n);
    if (buffer_.size() + n <= kBufferSize) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      buffer_.insert(buffer_.end(), p, p + n);
      return {};
    }
    return write_slow(data, n);
  }
  // Writes the buffer to the file.
  std::expected<void, std::string> flush();
  // Flushes, then moves the file position to `offset` from the start.
  std::expected<void, std::string> seek(std::uint64_t offset);
  // Flushes and returns the file position.
  std::expected<std::uint64_t, std::string> position();

  // For tests: called with the size of every write() before it is taken.
  void set_write_hook(std::function<void(std::size_t)> hook) { write_hook_ = std::move(hook); }

 private:
  std::expected<void, std::string> write_slow(const void* data, std::size_t n);

  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::function<void(std::size_t)> write_hook_;
};

// How one stream's device samples become 16 kHz: block averaging when the
// device rate is a multiple of 16000 (`exact`), else linear interpolation.
struct Resampler {
  bool exact = true;
  std::uint64_t factor = 1;  // input samples per output when exact
  double step = 1.0;         // input samples per output otherwise
  unsigned channels = 1;     // samples per device frame, at least 1
  float sum = 0;             // running block sum (exact)
  std::uint64_t count = 0;   // samples in the current block (exact)
  double position = 0.0;     // next output, in input samples from the next buffer's start
  float last = 0;            // the previous buffer's last mono sample
  std::vector<float> mono;   // this buffer's mono samples; storage reused

  // The initial state for a stream of `rate` Hz (0 counts as 1) and
  // `channels` channels (0 counts as 1).
  static Resampler for_stream(std::uint32_t rate, std::uint32_t channels);
};

// One track being recorded; always used under the lock of its `Track`.
struct TrackState {
  TrackWriter writer;
  std::uint64_t samples = 0;  // handed to the writer; data size = 2 x samples
  Resampler resampler;
  // The first write error of this track, kept for the recorder to show.
  std::optional<std::string> first_error;

  // Keeps `r`'s error as the first error when there is none yet; passes `r` on.
  std::expected<void, std::string> note(std::expected<void, std::string> r) {
    if (!r && !first_error) first_error = r.error();
    return r;
  }
};

// The track shared by its stream's data callback, the silence keeper and
// the finish; one lock covers every field.
using Track = Guarded<TrackState>;

// Creates (or truncates) `file` and its Track: the header for 0 data bytes
// is the first 44 bytes in the writer's buffer, `samples` is 0, the
// resampler is set for the stream's rate and channels.
std::expected<std::shared_ptr<Track>, std::string> create_track(const std::filesystem::path& file,
                                                                std::uint32_t rate, std::uint32_t channels);

// Appends one sample: NaN gives 0, clamped to [-1, 1], times 32767 rounded
// half away from zero (so -1.0 gives -32767). Counts it once it went in.
std::expected<void, std::string> write_sample(TrackState& track, float x);

// Appends silence until the track holds `target` samples (nothing when it
// holds as many or more), in pieces of at most 4096 bytes. Each piece that
// went in is counted, also when a later one fails, so `samples` always
// matches the data handed to the writer.
std::expected<void, std::string> pad_track(TrackState& track, std::uint64_t target);

// Rewrites the header for 2 x `samples` data bytes and flushes; the write
// position stays at the end of the data.
std::expected<void, std::string> finalize_track(TrackState& track);

// The track length that `elapsed` of recording should have: seconds x 16000
// truncated; 0 for a negative time, the largest count past the range.
std::uint64_t samples_for_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace brantle::local
