// Worker mode in-process with the scripted recogniser: arguments, reading
// tracks, progress, the transcript it saves, every failure line, and the
// folder lock that keeps two workers from mixing their files.

#include "apps/desktop/worker/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "apps/desktop/entry.h"
#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/worker/speech.h"
#include "worker/fake_recognizer.h"

namespace brantle::worker {
namespace {

namespace fs = std::filesystem;
using testing::FakeLog;
using testing::FakeRun;
using testing::FakeScript;
using testing::FakeSegment;
using testing::FakeToken;
using testing::fake_factory;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brantle-worker-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place through data() and creates the folder, so each test
    // gets its own folder.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored before removal so that a folder a test made unreadable can
    // still be deleted. The error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A track file of the given samples (s16le) behind the project's header.
std::string track_bytes(const std::vector<float>& samples) {
  // The header is given the data size in bytes, two per 16-bit sample.
  auto header = local::wav_header(samples.size() * 2);
  std::string bytes(header.begin(), header.end());
  for (float x : samples) {
    // Scaled by 32767 and rounded, so 0.5 becomes 16384 and -0.5 becomes -16384. Bytes are written
    // low byte first.
    auto v = static_cast<std::int16_t>(std::lround(x * 32767.0f));
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return bytes;
}

// A track that is speech all through: loud frames with every ninth frame
// silent (so the 10th-percentile loudness is 0 and the pauses join), loud
// at both ends, so its one region is the whole track.
std::vector<float> all_speech(std::size_t n) {
  std::vector<float> s(n);
  // Frame index is i / 480. Frame 4 of every nine is silent, and the rest alternate ±0.5 sample by
  // sample.
  for (std::size_t i = 0; i < n; ++i) s[i] = (i / 480) % 9 == 4 ? 0.0f : ((i % 2) ? 0.5f : -0.5f);
  return s;
}

// `seconds` of silence with one 1 s burst of speech starting at `at_s`.
std::vector<float> speech_at(double seconds, double at_s) {
  std::vector<float> s(static_cast<std::size_t>(seconds * 16000));
  const auto from = static_cast<std::size_t>(at_s * 16000);
  // The burst is 16000 samples, one second at 16 kHz, and it is cut short if it would run past the
  // end.
  for (std::size_t i = from; i < from + 16000 && i < s.size(); ++i) s[i] = (i % 2) ? 0.4f : -0.4f;
  return s;
}

struct Captured {
  int status = 0;
  std::string out;
  std::string err;
};

std::string drain(std::FILE* f) {
  // Flush and rewind so that everything written to the temporary file is read back from its start.
  // The file is closed afterwards, so each stream can be drained only once.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

Captured run_worker(std::vector<std::string> args, const RecognizerFactory& factory) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  // The two temporary files take the place of stdout and stderr, so the exact lines the worker
  // prints can be compared.
  c.status = run_worker_mode(args, factory, {out, err});
  c.out = drain(out);
  c.err = drain(err);
  return c;
}

std::vector<std::string> args_for(const fs::path& folder, std::string model_id = "base") {
  // The five arguments are, in order, the folder, model file, model id, language and threads, as
  // the usage line lists them.
  return {folder.string(), "/models/m.bin", std::move(model_id), "en", "2"};
}

TEST(WorkerArguments, ThreadsTable) {
  const std::pair<const char*, int> cases[] = {
      {"abc", 4}, {" 6", 4}, {"+6", 6}, {"6", 6}, {"-3", 1}, {"0", 1}, {"", 4}, {"+", 4},
      {"2147483647", 2147483647}, {"2147483648", 4}, {"-2147483648", 1}, {"6 ", 4}, {"0x10", 4},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_threads(text), expected) << '"' << text << '"';
}

TEST(WorkerArguments, PresetTable) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"base", 6}, {"base.en", 6}, {"small-q5_1", 8}, {"large-v3-turbo-q5_0", 14}, {"large-v3-turbo", 14},
      {"large-v3", std::nullopt}, {"tiny", std::nullopt}, {"", std::nullopt},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(aheads_preset(id), expected) << id;
}

TEST(WorkerArguments, NotExactlyFiveGiveTheUsageLine) {
  auto log = std::make_shared<FakeLog>();
  for (std::size_t n : {0u, 3u, 4u, 6u}) {
    // Any count other than five exits with status 2 and the usage line before a model is loaded.
    auto c = run_worker(std::vector<std::string>(n, "x"), fake_factory({}, log));
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "Usage: --transcribe-meeting <folder> <model file> <model id> <language> <threads>\n");
    EXPECT_EQ(c.out, "");
  }
  EXPECT_FALSE(log->context) << "no model is loaded";
}

TEST(ProcessEntry, WorkerModeOnlyForTheFirstArgument) {
  int desktop_calls = 0;
  int desktop_argc = 0;
  auto desktop = [&](int argc, char**) {
    ++desktop_calls;
    desktop_argc = argc;
    return 7;
  };
  auto log = std::make_shared<FakeLog>();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  char prog[] = "brantle";
  char flag[] = "--transcribe-meeting";
  char hidden[] = "--hidden";
  char* alone[] = {prog, flag, nullptr};
  // A flag standing alone as the first argument still enters worker mode, and its missing
  // arguments give the usage line and status 2.
  EXPECT_EQ(process_entry(2, alone, desktop, fake_factory({}, log), {out, err}), 2);
  EXPECT_EQ(desktop_calls, 0);
  EXPECT_EQ(drain(err), "Usage: --transcribe-meeting <folder> <model file> <model id> <language> <threads>\n");
  EXPECT_EQ(drain(out), "");

  char* second[] = {prog, hidden, flag, nullptr};
  // The flag in second place, no arguments, and a flag with "=" appended all reach the desktop
  // entry. argc is passed through unchanged, which is why the last call leaves desktop_argc at 2.
  EXPECT_EQ(process_entry(3, second, desktop, fake_factory({}, log)), 7);
  char* none[] = {prog, nullptr};
  EXPECT_EQ(process_entry(1, none, desktop, fake_factory({}, log)), 7);
  char near[] = "--transcribe-meeting=";
  char* near_miss[] = {prog, near, nullptr};
  EXPECT_EQ(process_entry(2, near_miss, desktop, fake_factory({}, log)), 7);
  EXPECT_EQ(desktop_calls, 3);
  EXPECT_EQ(desktop_argc, 2);
}

TEST(WorkerProgress, ValuesAndClamp) {
  // The percent is clamped to 0..100 and scaled into the span: 750 + 250 × 50 / 100 = 875, 300 is
  // clamped to give 750, and -20 is clamped to give 0.
  EXPECT_EQ(progress_value({750, 1000}, 50), 875u);
  EXPECT_EQ(progress_value({0, 750}, 300), 750u);
  EXPECT_EQ(progress_value({0, 750}, -20), 0u);
  EXPECT_EQ(progress_value({0, 1000}, 33), 330u);
  EXPECT_EQ(progress_value({333, 666}, 1), 336u);  // division last: 333 + 333/100
}

TEST(WorkerRuns, SamplesCountIn64BitsAndEachCallFitsAnInt) {
  constexpr std::uint64_t kMax = kMaxRunSamples;
  // kMaxRunSamples is the largest whole number of seconds at 16 kHz that still fits in an int: one
  // more second would pass 0x7fffffff.
  static_assert(kMax <= 0x7fffffffull && kMax % 16000 == 0 && kMax + 16000 > 0x7fffffffull);
  struct Case {
    std::uint64_t count;
    std::vector<RunSlice> slices;
  };
  // Counts are split into full slices of kMax followed by the remainder, and zero gives no slice
  // at all.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {16000ull * 3600, {{0, 16000ull * 3600}}},
      {kMax, {{0, kMax}}},
      // Past 37 hours of speech: a second call, not a wrapped count.
      {kMax + 1, {{0, kMax}, {kMax, 1}}},
      {0x80000000ull, {{0, kMax}, {kMax, 0x80000000ull - kMax}}},
      {3 * kMax + 5, {{0, kMax}, {kMax, kMax}, {2 * kMax, kMax}, {3 * kMax, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto got = run_slices(c.count);
    EXPECT_EQ(got, c.slices);
    for (const auto& slice : got) {
      EXPECT_LE(slice.length, static_cast<std::uint64_t>(std::numeric_limits<int>::max()));
      // Every offset is a multiple of kMax, which is a multiple of 16000, so offsets also fall on
      // whole 16-sample milliseconds.
      EXPECT_EQ(slice.offset % 16, 0u) << "an offset falls on a whole millisecond";
    }
  }
}

TEST(WorkerTranscribe, ProgressSpansFollowTheBufferSizes) {
  TempDir dir;
  // Both tracks are speech all through, so their buffers are their full sizes: 30 s and 10 s.
  write_file(dir.path() / "others.wav", track_bytes(all_speech(480000)));
  write_file(dir.path() / "me.wav", track_bytes(all_speech(160000)));
  FakeScript script;
  script.runs.resize(2);
  script.runs[0].progress = {0, 50, 100, 300};
  script.runs[1].language = "pl";
  script.runs[1].progress = {-5, 50, 100};
  auto log = std::make_shared<FakeLog>();
  auto c = run_worker(args_for(dir.path()), fake_factory(script, log));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(log->run_sizes, (std::vector<std::size_t>{480000, 160000}));
  // Each run's progress maps into a span sized by its share of the buffers. 480000 of 640000 gives
  // others 0..750 and me 750..1000. Run 0's 50 becomes 375 and its 300 is clamped to 750. Run 1's
  // -5 is clamped to 750 and its 50 becomes 875. The final line is 1000.
  EXPECT_EQ(c.out,
            "progress 0\nprogress 375\nprogress 750\nprogress 750\n"
            "progress 750\nprogress 875\nprogress 1000\nprogress 1000\n");
  auto t = local::read_transcript(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->languages, (std::vector<std::string>{"en", "pl"}));
  // The duration is the longer track, 480000 samples = 30000 ms.
  EXPECT_EQ(t->duration_ms, 30000u);
}

TEST(WorkerTranscribe, SavesTheMappedCleanedTranscript) {
  TempDir dir;
  // Others speak at 20 s of a 40 s track; my track is quiet and longer.
  write_file(dir.path() / "others.wav", track_bytes(speech_at(40, 20)));
  // This track is all zeros and 7 samples longer than 45 s. The 7 samples add less than a
  // millisecond, so the duration reads as 45000.
  write_file(dir.path() / "me.wav", track_bytes(std::vector<float>(45 * 16000 + 7)));
  FakeScript script;
  FakeSegment seg;
  seg.text = " Hello there.";
  seg.t0 = 0;
  seg.t1 = 130;
  // The first token's id is at or above the end-of-text limit, so it is dropped. " Hello" starts
  // at its DTW time 40, which is 400 ms. " there" ends at t1 100, which is 1000 ms. The "." times
  // are ignored, so buffer 400..1000 becomes 20080..20680.
  seg.tokens = {{{50258, 0, 0, -1}, "[_SOT_]"}, {{100, 30, 60, 40}, " Hello"}, {{101, 60, 100, 70}, " there"},
                {{13, 100, 110, 100}, "."}};
  FakeSegment credit;  // dropped by the clean-up
  credit.text = " Thanks for watching!";
  credit.t0 = 100;
  credit.t1 = 120;
  script.runs[0].segments = {seg, credit, FakeSegment{std::nullopt, 0, 0, {}}};
  auto log = std::make_shared<FakeLog>();
  auto args = args_for(dir.path(), "small-q5_1");
  args[3] = "auto";
  args[4] = "3";
  auto c = run_worker(args, fake_factory(script, log));
  ASSERT_EQ(c.status, 0) << c.err;

  ASSERT_TRUE(log->context);
  ContextParams expected_context;
  expected_context.dtw_token_timestamps = true;
  // The "small-q5_1" model id selects DTW token timestamps with preset 8.
  expected_context.dtw_aheads_preset = 8;
  EXPECT_EQ(*log->context, expected_context);
  EXPECT_EQ(log->model_path, "/models/m.bin");
  ASSERT_EQ(log->runs.size(), 1u) << "the quiet track gets no run";
  RunParams expected_run;
  expected_run.threads = 3;
  expected_run.language = "auto";
  EXPECT_EQ(log->runs[0], expected_run);
  // Only one decoding state is created for the single run, and it is freed again.
  EXPECT_EQ(log->states_created, 1);
  EXPECT_EQ(log->states_freed.load(), 1);
  EXPECT_TRUE(log->destroyed) << "the model is freed before the process ends";

  auto t = local::read_transcript(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, "small-q5_1");
  EXPECT_EQ(t->languages, (std::vector<std::string>{"en"}));
  EXPECT_EQ(t->duration_ms, 45000u);
  // The burst's first (partly loud) frame is 666, so the region starts at
  // frame 656 (19.68 s): buffer 400 ms is 20.08 s of the recording.
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0], (local::Segment{local::Speaker::Others, 20080, 20680, "Hello there."}));
  EXPECT_EQ(read_file(dir.path() / "transcript.txt"), "[00:00:20] Others: Hello there.\n");
  // The temporary JSON file does not remain once the transcript is saved.
  EXPECT_FALSE(fs::exists(dir.path() / "transcript.json.tmp"));
}

TEST(WorkerTranscribe, NoTracksGiveAnEmptyTranscript) {
  TempDir dir;
  auto log = std::make_shared<FakeLog>();
  auto c = run_worker(args_for(dir.path()), fake_factory({}, log));
  ASSERT_EQ(c.status, 0) << c.err;
  // With no tracks there is nothing to run, and only the final progress line is printed.
  EXPECT_EQ(c.out, "progress 1000\n");
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(log->runs.empty());
  auto t = local::read_transcript(dir.path());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->segments.empty());
  EXPECT_TRUE(t->languages.empty());
  EXPECT_EQ(t->duration_ms, 0u);
  EXPECT_EQ(read_file(dir.path() / "transcript.txt"), "");
}

TEST(WorkerTranscribe, HeaderSizesAreIgnoredAndALastOddByteDropped) {
  TempDir dir;
  std::string bytes = track_bytes(std::vector<float>(32000, 0.0f));
  // Header offsets 4..7 and 40..43 are overwritten. The expected 2000 ms duration for 32000
  // samples shows the length is taken from the data, and the trailing odd byte is dropped.
  for (int i : {4, 5, 6, 7, 40, 41, 42, 43}) bytes[i] = '\x07';  // sizes of a track cut short
  bytes.push_back('\x01');
  write_file(dir.path() / "me.wav", bytes);
  auto c = run_worker(args_for(dir.path()), fake_factory({}, std::make_shared<FakeLog>()));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(local::read_transcript(dir.path())->duration_ms, 2000u);
}

// A long track is read in pieces: regions that cross the pieces' borders
// must reach the recogniser exactly as if the track had been read whole.
TEST(WorkerTranscribe, LongTrackReadInPiecesGivesTheWholeTracksBuffer) {
  TempDir dir;
  std::vector<float> samples(1'200'000, 0.0f);
  // Bursts around 524,288 and 1,048,576 samples (each 1 MiB of file), and one at the very end.
  for (std::size_t from : {std::size_t{515'000}, std::size_t{1'040'000}, std::size_t{1'190'000}}) {
    for (std::size_t i = from; i < from + 9'000 && i < samples.size(); ++i) {
      samples[i] = 0.3f * std::sin(float(i % 37) * 0.7f);
    }
  }
  std::string bytes = track_bytes(samples);
  bytes.push_back('\x05');  // a last odd byte
  write_file(dir.path() / "others.wav", bytes);

  // What the file holds, decoded whole.
  std::vector<float> stored(samples.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(bytes[local::kWavHeaderSize + 2 * i]);
    const auto hi = static_cast<std::uint8_t>(bytes[local::kWavHeaderSize + 2 * i + 1]);
    // The expected buffer is built from what the file holds, decoded with the 1/32768 scale. This
    // lets the comparison below use exact float equality.
    stored[i] = static_cast<float>(static_cast<std::int16_t>(lo | hi << 8)) * (1.0f / 32768.0f);
  }
  const auto regions = find_speech_regions(stored);
  ASSERT_EQ(regions.size(), 3u);
  const auto expected = build_speech_buffer(stored, regions, Speaker::Others);

  auto log = std::make_shared<FakeLog>();
  log->keep_samples = true;
  auto c = run_worker(args_for(dir.path()), fake_factory({}, log));
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(log->run_samples.size(), 1u);
  // The recogniser must receive exactly the buffer that reading the whole file gives. 1'200'000
  // samples is 75 s, as the duration checks.
  EXPECT_TRUE(log->run_samples[0] == expected.samples);
  EXPECT_EQ(local::read_transcript(dir.path())->duration_ms, 75000u);
}

TEST(WorkerFailures, Table) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    FakeScript script;
    bool no_recognizer = false;
    std::string err;
  };
  auto speech = [](const fs::path& d) { write_file(d / "others.wav", track_bytes(speech_at(5, 2))); };
  FakeScript load_fails;
  load_fails.load_fails = true;
  FakeScript state_fails;
  state_fails.state_fails = true;
  FakeScript code5;
  code5.runs[0].result = 5;
  FakeScript throws;
  throws.runs[0].throw_text = "vector::_M_range_check";
  std::string other_rate = track_bytes({});
  other_rate[24] = '\x44';  // 15940 Hz in the sample-rate field
  // The cases cover: files that are not 16 kHz mono tracks; a symlink named after itself, which
  // cannot be opened; a folder in place of a track; the model failing to load; no decoding state;
  // an error code; a throw from the recogniser; and a factory that returns no recogniser.
  const Case cases[] = {
      {"a 40-byte me.wav", [](const fs::path& d) { write_file(d / "me.wav", std::string(40, 'R')); }, {}, false,
       "Unable to read me.wav: Not a Brantle meeting track (16 kHz mono WAV)\n"},
      {"another sample rate",
       [&](const fs::path& d) { write_file(d / "others.wav", other_rate); }, {}, false,
       "Unable to read others.wav: Not a Brantle meeting track (16 kHz mono WAV)\n"},
      {"others.wav cannot be opened",
       [](const fs::path& d) { fs::create_symlink("others.wav", d / "others.wav"); }, {}, false,
       "Unable to read others.wav: Too many levels of symbolic links\n"},
      {"me.wav is a folder", [](const fs::path& d) { fs::create_directory(d / "me.wav"); }, {}, false,
       "Unable to read me.wav: Is a directory\n"},
      {"the model does not load", speech, load_fails, false,
       "Unable to load the transcription model: Failed to create a new whisper context.\n"},
      {"no decoding state", speech, state_fails, false,
       "Unable to start the transcription: Failed to create a new whisper context.\n"},
      {"a failure code", speech, code5, false,
       "The transcription failed: the recogniser returned error code 5\n"},
      {"a throw inside the recogniser", speech, throws, false,
       "The transcription failed: vector::_M_range_check\n"},
      {"a build without a recogniser", speech, {}, true,
       "Unable to load the transcription model: this build of Brantle has no speech recogniser (whisper.cpp was "
       "not found when it was built)\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    // Each case starts with an earlier transcript.json. A failed run must exit with status 1 and
    // leave that file untouched. It must also create no transcript.txt, never report progress
    // 1000, and free every state it created.
    write_file(dir.path() / "transcript.json", "earlier");
    auto log = std::make_shared<FakeLog>();
    // A factory returning an empty pointer gives the message for a build with no recogniser.
    RecognizerFactory none = [] { return std::unique_ptr<Recognizer>(); };
    RecognizerFactory factory = c.no_recognizer ? none : fake_factory(c.script, log);
    auto got = run_worker(args_for(dir.path()), factory);
    EXPECT_EQ(got.status, 1) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.out.find("progress 1000"), std::string::npos) << c.name;
    EXPECT_EQ(read_file(dir.path() / "transcript.json"), "earlier") << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "transcript.txt")) << c.name;
    EXPECT_EQ(log->states_created, log->states_freed.load()) << c.name;
  }
}

TEST(WorkerTranscribe, WaitsForAnotherWriterOfTheFolder) {
  TempDir dir;
  write_file(dir.path() / "others.wav", track_bytes(speech_at(5, 2)));
  // Another worker holds the folder while it writes its transcript.
  int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto log = std::make_shared<FakeLog>();
  std::FILE* out = std::tmpfile();
  std::atomic<bool> finished = false;
  std::thread worker([&] {
    auto recognizer = fake_factory({}, log)();
    // transcribe_meeting_folder is called directly and expects a loaded recogniser, so the thread
    // loads one itself.
    recognizer->load("m", {});
    auto r = transcribe_meeting_folder(*recognizer, dir.path(), "base", "en", 1, out);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    finished = true;
  });
  while (log->states_freed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(fs::exists(dir.path() / "transcript.json.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "transcript.json"));
  ::close(held);
  worker.join();
  std::fclose(out);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(local::read_transcript(dir.path()));
  EXPECT_TRUE(fs::exists(dir.path() / "transcript.txt"));
}

}  // namespace
}  // namespace brantle::worker
