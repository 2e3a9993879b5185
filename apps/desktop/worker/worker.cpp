// Worker mode: arguments, reading the tracks, one recogniser run per track
// with speech, clean-up and saving.

#include "apps/desktop/worker/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/worker/speech.h"

namespace brantle::worker {
namespace {

constexpr std::string_view kNoContext = "Failed to create a new whisper context.";
constexpr std::string_view kNotATrack = "Not a Brantle meeting track (16 kHz mono WAV)";

// The process's lock on standard output: progress lines never interleave.
std::mutex& output_lock() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* f, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// A file descriptor closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads up to `n` bytes; fewer only at the end of the file. errno on failure.
std::expected<std::size_t, int> read_some(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

// Little-endian 16-bit samples to floats in [-1, 1).
void append_samples(const std::uint8_t* bytes, std::size_t pairs, std::vector<float>& out) {
  const std::size_t at = out.size();
  out.resize(at + pairs);
  float* dst = out.data() + at;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                             static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
    dst[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
}

// A buffer of hundreds of megabytes is touched page by page as it fills;
// huge pages spare most of those faults (the kernel may ignore the advice).
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

struct TrackSpeech {
  std::uint64_t sample_count = 0;
  SpeechBuffer buffer;
};

double seconds_since(std::chrono::steady_clock::time_point& mark) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - mark).count();
  mark = now;
  return s;
}

// The speech of one track file: nothing when it does not exist. The file is
// read twice, once to measure its loudness and once for the speech regions
// alone, so a long meeting never holds a whole track in memory beside the
// speech buffers. The header's size fields are not trusted, so a track cut
// short by a crash still reads in full; a last odd byte is dropped.
std::expected<TrackSpeech, std::string> read_track_speech(const std::filesystem::path& file, std::string_view name,
                                                          Speaker speaker, WorkerTimings* timings) {
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("Unable to read {}: {}", name, std::strerror(err)));
  };
  auto mark = std::chrono::steady_clock::now();
  TrackSpeech track;
  track.buffer.speaker = speaker;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return track;
    return fail(errno);
  }
  std::array<std::uint8_t, local::kWavHeaderSize> header{};
  auto got = read_some(fd.fd, header.data(), header.size());
  if (!got) return fail(got.error());
  const auto expected = local::wav_header(0);
  if (*got < header.size() || std::memcmp(header.data(), expected.data(), 4) != 0 ||
      std::memcmp(header.data() + 8, expected.data() + 8, 32) != 0) {
    return std::unexpected(fmt::format("Unable to read {}: {}", name, kNotATrack));
  }

  std::vector<std::uint8_t> chunk(kReadChunkBytes);
  std::vector<float> samples;
  samples.reserve(kReadChunkBytes / 2);
  LoudnessMeter meter;
  std::size_t carry = 0;  // 0 or 1 byte left over from the previous piece
  while (true) {
    const std::size_t want = chunk.size() - carry;
    auto n = read_some(fd.fd, chunk.data() + carry, want);
    if (!n) return fail(n.error());
    const std::size_t have = carry + *n;
    samples.clear();
    append_samples(chunk.data(), have / 2, samples);
    meter.add(samples);
    carry = have % 2;
    if (carry) chunk[0] = chunk[have - 1];
    if (*n < want) break;  // end of file
  }
  track.sample_count = meter.sample_count();
  if (timings) timings->reading += seconds_since(mark);

  const auto regions = speech_regions_from_loudness(std::move(meter).finish(), track.sample_count);
  if (timings) timings->regions += seconds_since(mark);

  // Second pass: only the regions' samples, straight into the buffer.
  SpeechBuffer& buffer = track.buffer;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) size += (i > 0 ? kGapSamples : 0) + (regions[i].end - regions[i].start);
  buffer.samples.reserve(size);
  advise_huge_pages(buffer.samples.data(), size * sizeof(float));
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) buffer.samples.insert(buffer.samples.end(), kGapSamples, 0.0f);
    const SpeechRegion& r = regions[i];
    buffer.pieces.push_back({buffer.samples.size(), r.start, r.end - r.start});
    std::uint64_t offset = local::kWavHeaderSize + 2 * r.start;
    std::uint64_t left = 2 * (r.end - r.start);
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      std::size_t have = 0;
      while (have < want) {
        ssize_t n = ::pread(fd.fd, chunk.data() + have, want - have, static_cast<off_t>(offset + have));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        if (n == 0) {
          // Shorter than on the first pass: the file changed under us.
          return std::unexpected(fmt::format("Unable to read {}: the file changed while it was read", name));
        }
        have += static_cast<std::size_t>(n);
      }
      append_samples(chunk.data(), want / 2, buffer.samples);
      offset += want;
      left -= want;
    }
  }
  if (timings) timings->buffers += seconds_since(mark);
  return track;
}

std::string describe_result(int code) {
  return fmt::format("the recogniser returned error code {}", code);
}

}  // namespace

int parse_threads(std::string_view text) {
  constexpr int kDefault = 4;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefault;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return kDefault;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return kDefault;
  // A count below 1 never comes from the program; the recogniser needs one.
  return value < 1 ? 1 : static_cast<int>(value);
}

std::optional<int> aheads_preset(std::string_view model_id) {
  if (model_id.starts_with("large-v3-turbo")) return 14;
  if (model_id.starts_with("small")) return 8;
  if (model_id.starts_with("base")) return 6;
  return std::nullopt;
}

std::uint32_t progress_value(ProgressSpan span, int percent) {
  const auto p = static_cast<std::uint32_t>(std::clamp(percent, 0, 100));
  return span.lo + p * (span.hi - span.lo) / 100;
}

void report_progress(ProgressSpan span, int percent, std::FILE* out) {
  const std::string line = fmt::format("progress {}\n", progress_value(span, percent));
  std::lock_guard lock(output_lock());
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::vector<RunSlice> run_slices(std::uint64_t count, std::uint64_t max_run) {
  std::vector<RunSlice> out;
  if (max_run == 0) max_run = kMaxRunSamples;
  for (std::uint64_t at = 0; at < count; at += max_run) out.push_back({at, std::min(max_run, count - at)});
  return out;
}

std::expected<local::Transcript, std::string> transcribe_meeting_folder(Recognizer& recognizer,
                                                                        const std::filesystem::path& folder,
                                                                        const std::string& model_id,
                                                                        const std::string& language, int threads,
                                                                        std::FILE* out, WorkerTimings* timings) {
  struct TrackFile {
    std::string_view name;
    Speaker speaker;
  };
  constexpr TrackFile kTracks[] = {{"others.wav", Speaker::Others}, {"me.wav", Speaker::Me}};

  std::uint64_t duration = 0;
  std::vector<SpeechBuffer> buffers;
  for (const TrackFile& t : kTracks) {
    auto track = read_track_speech(folder / std::string(t.name), t.name, t.speaker, timings);
    if (!track) return std::unexpected(track.error());
    duration = std::max(duration, track->sample_count * 1000 / kSampleRate);
    buffers.push_back(std::move(track->buffer));
  }

  std::uint64_t total = 0;
  for (const auto& b : buffers) total += b.samples.size();
  std::uint64_t done = 0;
  local::Transcript transcript;
  std::vector<Segment> others;
  std::vector<Segment> mine;
  for (SpeechBuffer& buffer : buffers) {
    if (buffer.samples.empty()) continue;
    auto mark = std::chrono::steady_clock::now();
    std::vector<RecognizedSegment> recognized;
    // One run per buffer; a buffer past what one call can count (about 37
    // hours of speech) is run in slices whose times are moved back into it.
    for (const RunSlice& slice : run_slices(buffer.samples.size())) {
      ProgressSpan span;
      span.lo = static_cast<std::uint32_t>(done * 1000 / total);
      done += slice.length;
      span.hi = static_cast<std::uint32_t>(done * 1000 / total);

      if (!recognizer.create_state()) {
        return std::unexpected(fmt::format("Unable to start the transcription: {}", kNoContext));
      }
      RunParams params;
      params.threads = threads;
      params.language = language;
      auto result = recognizer.run(params, buffer.samples.data() + slice.offset, static_cast<int>(slice.length),
                                   [&](int percent) { report_progress(span, percent, out); });
      if (!result || *result != 0) {
        recognizer.free_state();
        return std::unexpected(
            fmt::format("The transcription failed: {}", result ? describe_result(*result) : result.error()));
      }
      if (auto code = recognizer.language()) {
        if (std::ranges::find(transcript.languages, *code) == transcript.languages.end()) {
          transcript.languages.push_back(*code);
        }
      }
      const std::int32_t eot = recognizer.end_of_text();
      const std::uint64_t shift_ms = slice.offset * 1000 / kSampleRate;
      const int count = recognizer.segment_count();
      for (int i = 0; i < count; ++i) {
        auto segment = collect_timed_tokens(recognizer, i, eot);
        if (!segment) continue;
        segment->start_ms += shift_ms;
        segment->end_ms += shift_ms;
        for (auto& token : segment->tokens) {
          token.start_ms += shift_ms;
          token.end_ms += shift_ms;
        }
        recognized.push_back(std::move(*segment));
      }
      recognizer.free_state();
    }
    if (timings) timings->recognising += seconds_since(mark);
    auto segments = build_segments(recognized, buffer.pieces, buffer.speaker);
    auto& list = buffer.speaker == Speaker::Others ? others : mine;
    list.insert(list.end(), std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
    std::vector<float>().swap(buffer.samples);  // done with it
    if (timings) timings->mapping += seconds_since(mark);
  }

  auto mark = std::chrono::steady_clock::now();

  others = local::clean_segments(std::move(others));
  mine = local::clean_segments(std::move(mine));
  mine = local::remove_cross_talk(std::move(mine), others);
  std::vector<Segment> all = std::move(others);
  all.insert(all.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
  local::sort_segments(all);

  transcript.version = 1;
  transcript.model = model_id;
  transcript.created_at = UtcTime::from_ns(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  transcript.duration_ms = duration;
  transcript.segments = std::move(all);
  if (timings) timings->cleanup += seconds_since(mark);

  // Two workers may write one folder at once (one left running by a program
  // that quit, one queued after its restart): they take turns, so neither
  // renames the other's half-written file into place. The lock ends with fd.
  Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.fd < 0) return std::unexpected(fmt::format("Unable to save the transcript: {}", std::strerror(errno)));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("Unable to save the transcript: {}", std::strerror(errno)));
  }
  if (auto saved = local::write_atomically(folder, local::kTranscriptFile, local::transcript_file_text(transcript));
      !saved) {
    return std::unexpected(saved.error());
  }
  if (auto saved =
          local::write_atomically(folder, local::kTranscriptTextFile, local::transcript_text(transcript.segments));
      !saved) {
    return std::unexpected(saved.error());
  }
  if (timings) timings->saving += seconds_since(mark);
  return transcript;
}

int run_worker_mode(std::span<const std::string> args, const RecognizerFactory& factory, WorkerIo io) {
  if (args.size() != 5) {
    write_line(io.err, fmt::format("Usage: {} <folder> <model file> <model id> <language> <threads>", kWorkerFlag));
    return 2;
  }
  const int threads = parse_threads(args[4]);
  // The factory silences the library's messages before anything else of it runs.
  std::unique_ptr<Recognizer> recognizer = factory ? factory() : nullptr;
  if (!recognizer) {
    write_line(io.err,
               "Unable to load the transcription model: this build of Brantle has no speech recogniser "
               "(whisper.cpp was not found when it was built)");
    return 1;
  }
  ContextParams params;
  if (auto preset = aheads_preset(args[2])) {
    params.dtw_token_timestamps = true;
    params.dtw_aheads_preset = *preset;
  }
  if (!recognizer->load(args[1], params)) {
    write_line(io.err, fmt::format("Unable to load the transcription model: {}", kNoContext));
    return 1;
  }
  auto result = transcribe_meeting_folder(*recognizer, args[0], args[2], args[3], threads, io.out);
  recognizer.reset();  // frees the model
  if (!result) {
    write_line(io.err, result.error());
    return 1;
  }
  std::lock_guard lock(output_lock());
  write_line(io.out, "progress 1000");
  return 0;
}

}  // namespace brantle::worker
