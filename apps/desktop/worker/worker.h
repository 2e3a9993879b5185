#pragma once
// Worker mode: the process transcribes one meeting folder and ends.
//
//   <program> --transcribe-meeting <folder> <model file> <model id> <language> <threads>
//
// Standard output: "progress N" lines (0..1000), each flushed at once, the
// last "progress 1000" after transcript.json and transcript.txt were saved.
// Standard error: empty on success, else exactly one line. Exit status 0 on
// success, 1 on failure, 2 when the arguments are not exactly five.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/local/transcription/transcript.h"
#include "apps/desktop/worker/recognizer.h"
#include "apps/desktop/worker/worker_flag.h"

namespace brantle::worker {

// Where the worker writes; the process's own streams outside tests.
struct WorkerIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The part of 0..1000 one recogniser run covers.
struct ProgressSpan {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// The thread count: a signed 32-bit decimal (optional sign, digits only),
// 4 when it is not one, at least 1.
int parse_threads(std::string_view text);

// The alignment-head preset of a model id (whisper.cpp's numbering): 14 for
// "large-v3-turbo...", 8 for "small...", 6 for "base...", none otherwise.
std::optional<int> aheads_preset(std::string_view model_id);

// The value lo + p x (hi - lo) / 100 for the percentage p clamped to 0..100.
std::uint32_t progress_value(ProgressSpan span, int percent);
// Writes "progress N" for the recogniser's percentage, under the process's
// output lock, flushed at once; write failures are ignored.
void report_progress(ProgressSpan span, int percent, std::FILE* out = stdout);

// One recogniser call over part of a speech buffer, in samples of the
// buffer. The library counts a call's samples in an int.
struct RunSlice {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const RunSlice&, const RunSlice&) = default;
};
// The most samples one call takes: the largest whole number of seconds
// that an int holds (about 37 hours at 16 kHz).
inline constexpr std::uint64_t kMaxRunSamples = (0x7fffffffull / 16000) * 16000;
// The calls that cover a buffer of `count` samples, in order: one for any
// buffer up to `max_run`, else slices of `max_run` (whole seconds, so their
// offsets are whole milliseconds) and the rest. None for an empty buffer.
std::vector<RunSlice> run_slices(std::uint64_t count, std::uint64_t max_run = kMaxRunSamples);

// Seconds spent in each stage of one folder's transcription, for measuring.
struct WorkerTimings {
  double reading = 0;  // reading the tracks and measuring their loudness
  double regions = 0;
  double buffers = 0;  // reading the speech into the recogniser's buffers
  double recognising = 0;
  double mapping = 0;  // the recogniser's segments back to recording times
  double cleanup = 0;
  double saving = 0;
};

// Reads both tracks of `folder`, runs the recogniser over their speech,
// cleans the segments and saves transcript.json and transcript.txt (holding
// an exclusive lock on the folder while it does). The error is the one line
// for standard error.
std::expected<local::Transcript, std::string> transcribe_meeting_folder(Recognizer& recognizer,
                                                                        const std::filesystem::path& folder,
                                                                        const std::string& model_id,
                                                                        const std::string& language, int threads,
                                                                        std::FILE* out = stdout,
                                                                        WorkerTimings* timings = nullptr);

// The worker process: `args` are the arguments after the flag. Returns the
// exit status.
int run_worker_mode(std::span<const std::string> args, const RecognizerFactory& factory, WorkerIo io = {});

}  // namespace brantle::worker
