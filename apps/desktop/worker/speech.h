#pragma once
// From a track's samples to the recogniser's buffer and back: the stretches
// that carry speech, the buffer that joins them with one second of silence
// between each two, and the mapping of the recognised tokens' buffer times
// back to times of the recording.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/desktop/local/transcription/transcript.h"
#include "apps/desktop/worker/recognizer.h"

namespace brantle::worker {

using local::Segment;
using local::Speaker;

inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::uint64_t kFrameSamples = 480;  // 30 ms
inline constexpr std::uint64_t kGapSamples = 16000;  // one second between regions

// A stretch [start, end) of samples of one track.
struct SpeechRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SpeechRegion&, const SpeechRegion&) = default;
};

struct SpeechPiece {
  std::uint64_t buffer_offset = 0;
  std::uint64_t recording_offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const SpeechPiece&, const SpeechPiece&) = default;
};

struct SpeechBuffer {
  std::vector<float> samples;
  Speaker speaker = Speaker::Others;
  std::vector<SpeechPiece> pieces;
};

struct TimedToken {
  std::string text;  // bytes; need not be whole UTF-8 characters
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const TimedToken&, const TimedToken&) = default;
};

struct RecognizedSegment {
  std::string text;
  std::vector<TimedToken> tokens;
  std::uint64_t start_ms = 0;  // of the buffer
  std::uint64_t end_ms = 0;
  friend bool operator==(const RecognizedSegment&, const RecognizedSegment&) = default;
};

// The stretches of speech, found by loudness: 30 ms frames at least three
// times as loud as the 10th percentile (and at least 0.004), joined across
// pauses under 1.5 s, at least 270 ms long, widened by 300 ms each side.
std::vector<SpeechRegion> find_speech_regions(std::span<const float> samples);

// The loudness (root mean square) of each 30 ms frame, fed piece by piece so
// that a long track never has to be held whole; the last frame may be short.
class LoudnessMeter {
 public:
  void add(std::span<const float> samples);
  std::uint64_t sample_count() const { return count_; }
  // The frames so far, the short last one included.
  std::vector<float> finish() &&;

 private:
  std::vector<float> frames_;
  float sum_ = 0.0f;
  std::uint64_t in_frame_ = 0;
  std::uint64_t count_ = 0;
};

// find_speech_regions over frame loudness already measured for `sample_count` samples.
std::vector<SpeechRegion> speech_regions_from_loudness(std::vector<float> loudness, std::uint64_t sample_count);

// The regions of `samples` in order, 16000 zeros between each two, with
// their piece table.
SpeechBuffer build_speech_buffer(std::span<const float> samples, const std::vector<SpeechRegion>& regions,
                                 Speaker speaker);

enum class TimeMode { Start, End };

struct MappedTime {
  std::size_t piece = 0;
  std::uint64_t sample = 0;  // of the recording
  friend bool operator==(const MappedTime&, const MappedTime&) = default;
};

// The piece and recording sample of `t_ms` of the buffer; a time in a gap
// goes to the next piece's start, or in end mode to the previous one's end.
// None without pieces.
std::optional<MappedTime> map_buffer_time(const std::vector<SpeechPiece>& pieces, std::uint64_t t_ms,
                                          TimeMode mode);

// The token, or none for a special token (id at or past end-of-text).
std::optional<TimedToken> read_timed_token(Recognizer& r, int segment, int token, std::int32_t eot);
// The segment with its word tokens, or none when the recogniser gives no text.
std::optional<RecognizedSegment> collect_timed_tokens(Recognizer& r, int segment, std::int32_t eot);

// Transcript segments of one run: each recognised segment is split where its
// tokens move to another piece, punctuation staying with the words before it.
std::vector<Segment> build_segments(const std::vector<RecognizedSegment>& recognized,
                                    const std::vector<SpeechPiece>& pieces, Speaker speaker);

}  // namespace brantle::worker
