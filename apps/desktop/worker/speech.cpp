// Speech regions, the recogniser's buffer, and the mapping of its tokens
// back to the recording.

#include "apps/desktop/worker/speech.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "brantle-core/common/json.h"
#include "brantle-core/common/unicode_text.h"

namespace brantle::worker {
namespace {

// Frames are 30 ms, so 50 frames is the 1.5 s limit; a gap of exactly 50 frames keeps two runs
// apart.
constexpr std::uint64_t kJoinFrames = 50;   // pauses shorter than 1.5 s stay inside a region
constexpr std::uint64_t kMinFrames = 9;     // 270 ms
constexpr std::uint64_t kWidenFrames = 10;  // 300 ms each side
// Floor on the speech threshold: with a 10th percentile of 0.001, three times it is 0.003, so
// 0.004 is used instead.
constexpr float kMinThreshold = 0.004f;

// A half-open range [first, end) of frame indexes.
struct Run {
  std::uint64_t first;
  std::uint64_t end;
};

// Valid UTF-8 (U+FFFD for invalid sequences) without white space at the ends.
std::string clean_text(std::string_view bytes) {
  std::string valid = valid_utf8(bytes);
  return std::string(trim_white_space(valid));
}

// Valid UTF-8 without a single alphanumeric character; an empty text counts.
bool punctuation_only(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit indexes, so a longer text is only read up to INT32_MAX bytes.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;  // not valid UTF-8: a word
    if (is_alphanumeric(static_cast<char32_t>(c))) return false;
  }
  return true;
}

// Consecutive tokens of one recognised segment that start in the same piece; times are buffer
// milliseconds, and piece is none when there are no pieces.
struct TokenGroup {
  std::optional<std::size_t> piece;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};

// Milliseconds of the recording for `t_ms` of the buffer.
std::uint64_t map_ms(const std::vector<SpeechPiece>& pieces, std::uint64_t t_ms, TimeMode mode) {
  // Without pieces the buffer time is kept as the recording time; at 16 samples per millisecond,
  // 1500 ms goes to sample 24000 and back to 1500.
  auto mapped = map_buffer_time(pieces, t_ms, mode);
  std::uint64_t sample = mapped ? mapped->sample : t_ms * 16;
  return sample / 16;
}

}  // namespace

void LoudnessMeter::add(std::span<const float> samples) {
  std::size_t i = 0;
  // Each step stops at a frame boundary: with 400 samples already in the frame and 200 added, 80
  // close the frame and the other 120 start the next one.
  while (i < samples.size()) {
    // Summed in the samples' order, whatever the pieces, so the result does
    // not depend on how the track was read.
    const std::size_t take = std::min<std::size_t>(samples.size() - i, kFrameSamples - in_frame_);
    float sum = sum_;
    for (std::size_t k = i; k < i + take; ++k) sum += samples[k] * samples[k];
    sum_ = sum;
    i += take;
    in_frame_ += take;
    if (in_frame_ == kFrameSamples) {
      // Root mean square of the full frame.
      frames_.push_back(std::sqrt(sum_ / static_cast<float>(kFrameSamples)));
      sum_ = 0.0f;
      in_frame_ = 0;
    }
  }
  // Counts every sample, including those still in an unfinished frame.
  count_ += samples.size();
}

std::vector<float> LoudnessMeter::finish() && {
  // A short last frame is averaged over the samples it holds rather than over 480, so the missing
  // samples do not lower its loudness.
  if (in_frame_ > 0) frames_.push_back(std::sqrt(sum_ / static_cast<float>(in_frame_)));
  return std::move(frames_);
}

std::vector<SpeechRegion> find_speech_regions(std::span<const float> samples) {
  LoudnessMeter meter;
  meter.add(samples);
  return speech_regions_from_loudness(std::move(meter).finish(), samples.size());
}

std::vector<SpeechRegion> speech_regions_from_loudness(std::vector<float> loudness, std::uint64_t n) {
  const std::uint64_t frames = loudness.size();
  // No samples or no frames give no regions, which also keeps the percentile index below in range.
  if (n == 0 || frames == 0) return {};

  std::vector<float> sorted = loudness;
  // Only the value at one index is needed, not a full sort.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(frames / 10), sorted.end());
  // The value at index frames / 10 is the 10th percentile: with 200 frames it is index 20. The
  // copy keeps loudness in frame order for the scan below.
  const float q = sorted[frames / 10];
  const float threshold = std::max(3.0f * q, kMinThreshold);

  std::vector<Run> joined;
  std::uint64_t f = 0;
  while (f < frames) {
    // The test is a negated >= so that a NaN frame counts as quiet.
    if (!(loudness[f] >= threshold)) {
      ++f;
      continue;
    }
    Run run{f, f};
    while (f < frames && loudness[f] >= threshold) ++f;
    run.end = f;
    // Gap in frames since the previous joined run ended: an end of 100 and a start of 140 give 40,
    // which is under 50, so the runs merge.
    if (!joined.empty() && run.first - joined.back().end < kJoinFrames) {
      joined.back().end = run.end;
    } else {
      joined.push_back(run);
    }
  }

  std::vector<Run> widened;
  for (const Run& run : joined) {
    // Length is checked after joining, so short bursts survive when they are joined to others; a
    // lone run under 9 frames is dropped.
    if (run.end - run.first < kMinFrames) continue;
    // Widened by 10 frames on each side, clamped to frame 0 and to the frame count.
    Run w{run.first >= kWidenFrames ? run.first - kWidenFrames : 0, std::min(run.end + kWidenFrames, frames)};
    // Widening can make neighbours touch or overlap; those merge into one run.
    if (!widened.empty() && w.first <= widened.back().end) {
      widened.back().end = w.end;
    } else {
      widened.push_back(w);
    }
  }

  std::vector<SpeechRegion> regions;
  regions.reserve(widened.size());
  for (const Run& w : widened) {
    // Frames become samples, and the end is clamped to n because the last frame may be short: n =
    // 1000 gives frames of 480, 480 and 40, so end frame 3 maps to 1440, clamped to 1000.
    regions.push_back({w.first * kFrameSamples, std::min(w.end * kFrameSamples, n)});
  }
  return regions;
}

SpeechBuffer build_speech_buffer(std::span<const float> samples, const std::vector<SpeechRegion>& regions,
                                 Speaker speaker) {
  SpeechBuffer buffer;
  buffer.speaker = speaker;
  std::uint64_t size = 0;
  // The total size is computed first so that the samples are reserved once.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    size += (i > 0 ? kGapSamples : 0) + (regions[i].end - regions[i].start);
  }
  buffer.samples.reserve(size);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) buffer.samples.insert(buffer.samples.end(), kGapSamples, 0.0f);
    const SpeechRegion& r = regions[i];
    // The offset is taken after the gap and before the region is appended: regions [0, 8000) and
    // [32000, 40000) give pieces {0, 0, 8000} and {24000, 32000, 8000}. Each region must lie
    // inside samples.
    buffer.pieces.push_back({buffer.samples.size(), r.start, r.end - r.start});
    buffer.samples.insert(buffer.samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(r.start),
                          samples.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  return buffer;
}

std::optional<MappedTime> map_buffer_time(const std::vector<SpeechPiece>& pieces, std::uint64_t t_ms,
                                          TimeMode mode) {
  if (pieces.empty()) return std::nullopt;
  // 16 samples per millisecond at 16 kHz.
  const std::uint64_t s = t_ms * 16;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const SpeechPiece& p = pieces[k];
    // s lies in the gap before piece k, or before the first piece.
    if (s < p.buffer_offset) {
      if (mode == TimeMode::End && k > 0) {
        return MappedTime{k - 1, pieces[k - 1].recording_offset + pieces[k - 1].length};
      }
      return MappedTime{k, p.recording_offset};
    }
    // The end is inclusive, so a time exactly at a piece's end stays in that piece. With the
    // pieces above, 1000 ms is sample 16000, which is in the gap: Start gives piece 1 at 32000 and
    // End gives piece 0 at 8000.
    if (s <= p.buffer_offset + p.length) return MappedTime{k, p.recording_offset + (s - p.buffer_offset)};
  }
  // A time past the last piece maps to that piece's end.
  const SpeechPiece& last = pieces.back();
  return MappedTime{pieces.size() - 1, last.recording_offset + last.length};
}

std::optional<TimedToken> read_timed_token(Recognizer& r, int segment, int token, std::int32_t eot) {
  const RawToken data = r.token_data(segment, token);
  // Ids at or past end-of-text are special tokens, not text.
  if (data.id >= eot) return std::nullopt;
  // Uses the DTW time when DTW ran, else the library's start; a negative time becomes 0.
  std::int64_t time = data.t_dtw >= 0 ? data.t_dtw : data.t0;
  if (time < 0) time = 0;
  TimedToken out;
  out.start_ms = static_cast<std::uint64_t>(time) * 10;
  // The end is never before the start, and units of 10 ms become milliseconds, so 37 gives 370.
  out.end_ms = static_cast<std::uint64_t>(std::max(data.t1, time)) * 10;
  // Missing token text reads as empty.
  out.text = r.token_text(segment, token).value_or(std::string());
  return out;
}

std::optional<RecognizedSegment> collect_timed_tokens(Recognizer& r, int segment, std::int32_t eot) {
  auto text = r.segment_text(segment);
  if (!text) return std::nullopt;
  RecognizedSegment out;
  // Only the segment text is cleaned here; token text stays raw bytes, because one character's
  // bytes may be split across tokens.
  out.text = clean_text(*text);
  const int count = r.token_count(segment);
  for (int t = 0; t < count; ++t) {
    if (auto token = read_timed_token(r, segment, t, eot)) out.tokens.push_back(std::move(*token));
  }
  const std::int64_t t0 = r.segment_t0(segment);
  const std::int64_t t1 = r.segment_t1(segment);
  // Zero or negative times become 0.
  out.start_ms = t0 > 0 ? static_cast<std::uint64_t>(t0) * 10 : 0;
  out.end_ms = t1 > 0 ? static_cast<std::uint64_t>(t1) * 10 : 0;
  return out;
}

std::vector<Segment> build_segments(const std::vector<RecognizedSegment>& recognized,
                                    const std::vector<SpeechPiece>& pieces, Speaker speaker) {
  std::vector<Segment> out;
  for (const RecognizedSegment& rs : recognized) {
    std::vector<TokenGroup> groups;
    for (const TimedToken& token : rs.tokens) {
      std::optional<std::size_t> piece;
      // Tokens are grouped by the piece they start in.
      if (auto mapped = map_buffer_time(pieces, token.start_ms, TimeMode::Start)) piece = mapped->piece;
      if (groups.empty()) {
        // The first token always opens a group, even when it is punctuation.
        groups.push_back({piece, token.start_ms, token.end_ms, token.text});
      } else if (punctuation_only(token.text)) {
        groups.back().text += token.text;
      } else if (piece == groups.back().piece) {
        groups.back().text += token.text;
        groups.back().end_ms = token.end_ms;
      } else {
        groups.push_back({piece, token.start_ms, token.end_ms, token.text});
      }
    }
    // With no text tokens, the whole segment is used with its own times.
    if (groups.empty()) {
      out.push_back({speaker, map_ms(pieces, rs.start_ms, TimeMode::Start), map_ms(pieces, rs.end_ms, TimeMode::End),
                     rs.text});
    } else if (groups.size() == 1) {
      // A single group keeps the already cleaned segment text but takes the group's times.
      out.push_back({speaker, map_ms(pieces, groups[0].start_ms, TimeMode::Start),
                     map_ms(pieces, groups[0].end_ms, TimeMode::End), rs.text});
    } else {
      for (const TokenGroup& g : groups) {
        // With several groups, each text is cleaned on its own, and groups that clean to nothing
        // are dropped.
        std::string text = clean_text(g.text);
        if (text.empty()) continue;
        out.push_back({speaker, map_ms(pieces, g.start_ms, TimeMode::Start), map_ms(pieces, g.end_ms, TimeMode::End),
                       std::move(text)});
      }
    }
  }
  return out;
}

}  // namespace brantle::worker
