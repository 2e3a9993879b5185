// Worker mode with the real recogniser: a random-weight model made by
// make_whisper_test_model, tracks of espeak-ng speech, and the worker run
// as a child process of brantle-headless, the way the transcription queue
// starts it. Random weights recognise no words, so the checks are about
// times, files, progress and failures, not text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/local/transcription/transcript.h"
#include "apps/desktop/worker/speech.h"
#include "apps/desktop/worker/worker.h"

// Declared so that posix_spawn can hand the test's own environment to the child.
extern char** environ;

namespace brantle::worker {
namespace {

namespace fs = std::filesystem;

#if BRANTLE_HAS_WHISPER

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. Binary mode writes the bytes unchanged, so WAV data and the "earlier"
// placeholder survive as given.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Returns the raw status from std::system; the tests only compare it with 0, which means the
// command succeeded.
int run_command(const std::string& command) { return std::system(command.c_str()); }

// A complete WAV file: the header gets the data size in bytes, two per sample, then the samples
// follow in host byte order. For example, 25 s at 16 kHz is 400000 samples, so 800000 data bytes.
std::string track_bytes(const std::vector<std::int16_t>& samples) {
  auto header = local::wav_header(samples.size() * 2);
  std::string bytes(header.begin(), header.end());
  bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  return bytes;
}

// Scales 16-bit samples into [-1, 1): -32768 becomes -1.0 and 32767 becomes about 0.99997. The
// speech-region checks below run on these values.
std::vector<float> to_float(const std::vector<std::int16_t>& s) {
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
  return out;
}

// The outcome of one child run. The status is the exit code, or 128 plus the signal number when a
// signal ended the child.
struct Child {
  int status = -1;
  std::vector<std::string> out_lines;
  std::string err;
  bool files_at_last_line = false;  // both transcript files existed when "progress 1000" arrived
};

// Runs brantle-headless with `args`; reads standard output line by line (or
// only the first line when `close_after_first`), then standard error.
Child run_child(const std::vector<std::string>& args, const fs::path& folder, bool close_after_first = false) {
  // O_CLOEXEC keeps these pipe ends out of any other program. The dup2 actions below give the
  // child plain copies on fds 1 and 2, which stay open across exec.
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the child can never wait on the test for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // posix_spawn does not search PATH, so argv[0] must be the executable's full path.
  std::vector<std::string> all{BRANTLE_HEADLESS_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into the strings in `all`, which must stay alive until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Child c;
  std::string pending;
  char buf[4096];
  bool open_out = true;
  // Reads standard output in chunks of up to 4096 bytes. A line split across two reads waits in
  // `pending` until its line feed arrives.
  while (open_out) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl = 0;
    while ((nl = pending.find('\n')) != std::string::npos) {
      c.out_lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      // The check runs when the last progress line is read, which shows whether both files were on
      // disk before the child announced the end.
      if (c.out_lines.back() == "progress 1000") {
        c.files_at_last_line =
            fs::exists(folder / "transcript.json") && fs::exists(folder / "transcript.txt");
      }
      // Stops after the first complete line. The read end is closed next, so anything the child
      // writes after that finds no reader.
      if (close_after_first) {
        open_out = false;
        break;
      }
    }
  }
  // Text left without a final line feed is kept with a marker, so a test comparing lines fails
  // visibly instead of losing it.
  if (!pending.empty()) c.out_lines.push_back(pending + "<no line feed>");
  ::close(out_pipe[0]);
  // Standard error is read to its end only after standard output has been handled.
  while (true) {
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    c.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Follows the shell convention: a child killed by SIGKILL (9) reports 137.
  c.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return c;
}

// Shared by every test: the models and the speech, made once.
struct Fixtures {
  // Every file made for the suite lives in this folder, which TearDownTestSuite removes as a
  // whole.
  fs::path dir;
  fs::path model;           // width 64, 8 heads, 2 audio and 6 text layers: fits "base"
  fs::path no_blank_model;  // the same without the token " "
  fs::path random_bytes;
  std::vector<std::int16_t> others;  // 25 s: a phrase at 20 s
  std::vector<std::int16_t> me;      // 12 s: a phrase at 8 s
};

// Set in SetUpTestSuite and cleared in TearDownTestSuite; the tests read it only between the two.
Fixtures* fixtures = nullptr;

// espeak-ng writes a WAV file, and sox turns it into raw 16 kHz mono signed 16-bit samples. Each
// path and the phrase sit inside single quotes, so none of them may contain one.
std::vector<std::int16_t> spoken(const fs::path& dir, const std::string& phrase) {
  const fs::path wav = dir / "phrase.wav";
  const fs::path raw = dir / "phrase.raw";
  std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + phrase + "' && sox '" + wav.string() +
                    "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
  EXPECT_EQ(run_command(cmd), 0) << cmd;
  std::string bytes = read_file(raw);
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Overwrites the track starting at at_s × 16000 samples. For example, 20 s starts at sample
// 320000; any part of the phrase beyond the track's end is dropped.
void place(std::vector<std::int16_t>& track, const std::vector<std::int16_t>& phrase, double at_s) {
  auto at = static_cast<std::size_t>(at_s * 16000);
  for (std::size_t i = 0; i < phrase.size() && at + i < track.size(); ++i) track[at + i] = phrase[i];
}

class RealWorker : public ::testing::Test {
 protected:
  // Runs once for the whole suite. mkdtemp fills in the XXXXXX of the template in place. The
  // second model uses its own seed.
  static void SetUpTestSuite() {
    fixtures = new Fixtures;
    std::string tmpl = (fs::temp_directory_path() / "brantle-real-worker-XXXXXX").string();
    fixtures->dir = ::mkdtemp(tmpl.data());
    fixtures->model = fixtures->dir / "model.bin";
    fixtures->no_blank_model = fixtures->dir / "no-blank.bin";
    fixtures->random_bytes = fixtures->dir / "random.bin";
    const std::string maker = BRANTLE_MODEL_MAKER_PATH;
    ASSERT_EQ(run_command(maker + " '" + fixtures->model.string() + "'"), 0);
    ASSERT_EQ(run_command(maker + " '" + fixtures->no_blank_model.string() + "' --no-blank-token --seed 2"), 0);
    // A fixed seed of 7 makes the same 100000 bytes on every run; they are not a model file, so
    // loading them fails.
    std::string noise(100000, '\0');
    std::mt19937 rng(7);
    for (char& ch : noise) ch = static_cast<char>(rng());
    write_file(fixtures->random_bytes, noise);

    auto a = spoken(fixtures->dir, "good morning everyone, let us begin the meeting");
    auto b = spoken(fixtures->dir, "the next item is the budget for the new year");
    auto c = spoken(fixtures->dir, "I agree with that plan");
    // The others' track is 400000 silent samples with one phrase at 20 s. Me is 192000 samples
    // with phrases at 2 s and 8 s.
    fixtures->others.assign(25 * 16000, 0);
    place(fixtures->others, a, 20);
    fixtures->me.assign(12 * 16000, 0);
    place(fixtures->me, b, 2);
    place(fixtures->me, c, 8);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(fixtures->dir, ec);
    delete fixtures;
    fixtures = nullptr;
  }

  // Each test gets a fresh, empty meeting folder, so tracks and transcripts never carry over from
  // one test to the next.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brantle-meeting-XXXXXX").string();
    folder_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // The worker command line: folder, model file, model id, language and thread count, six words in
  // all; the usage test tries four and seven.
  std::vector<std::string> args(const fs::path& model, const std::string& id = "base") {
    return {"--transcribe-meeting", folder_.string(), model.string(), id, "en", "2"};
  }

  fs::path folder_;
};

TEST_F(RealWorker, TranscribesATwoTrackMeeting) {
  write_file(folder_ / "others.wav", track_bytes(fixtures->others));
  write_file(folder_ / "me.wav", track_bytes(fixtures->me));
  auto c = run_child(args(fixtures->model), folder_);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");

  // The runs' shares of 0..1000, from the same regions the worker finds.
  const auto others_regions = find_speech_regions(to_float(fixtures->others));
  const auto me_regions = find_speech_regions(to_float(fixtures->me));
  ASSERT_EQ(others_regions.size(), 1u);
  ASSERT_EQ(me_regions.size(), 2u);
  // Adds the region lengths plus kGapSamples between consecutive regions. Regions of 16000 and
  // 8000 samples give 24000 + kGapSamples.
  auto buffer_size = [](const std::vector<SpeechRegion>& r) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < r.size(); ++i) n += (i ? kGapSamples : 0) + r[i].end - r[i].start;
    return n;
  };
  const std::uint64_t a = buffer_size(others_regions);
  const std::uint64_t b = buffer_size(me_regions);
  // The others' share of the 0..1000 scale, rounded down. For example, a = 40000 and b = 60000
  // gives 400.
  const std::uint64_t split = a * 1000 / (a + b);

  ASSERT_FALSE(c.out_lines.empty());
  EXPECT_EQ(c.out_lines.back(), "progress 1000");
  EXPECT_TRUE(c.files_at_last_line) << "both files are saved before the last line";
  std::uint64_t previous = 0;
  bool second_run = false;
  // Each line must read exactly "progress N". Converting N back to a string rejects forms such as
  // leading zeros.
  for (const std::string& line : c.out_lines) {
    ASSERT_TRUE(line.starts_with("progress ")) << line;
    const std::uint64_t v = std::stoull(line.substr(9));
    ASSERT_EQ("progress " + std::to_string(v), line);
    EXPECT_GE(v, previous) << "within a run and across runs progress never goes back";
    // Values stay at or below split until one passes it. From then on the second run's range
    // allows up to 1000.
    if (v > split) second_run = true;
    EXPECT_LE(v, second_run ? 1000u : split) << line;
    previous = v;
  }

  auto t = local::read_transcript(folder_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, "base");
  EXPECT_EQ(t->languages, (std::vector<std::string>{"en"}));
  EXPECT_EQ(t->duration_ms, 25000u);
  // The text file must be exactly the rendering of the segments saved in transcript.json.
  EXPECT_EQ(read_file(folder_ / "transcript.txt"), local::transcript_text(t->segments));
  // The others' buffer is the phrase at 20 s alone, so their segments must
  // carry times near 20 s, not buffer times near 0.
  bool near_twenty = false;
  for (const local::Segment& s : t->segments) {
    // Each segment is checked against its own speaker's regions. At 16 kHz there are 16 samples
    // per millisecond, so sample 320000 is 20000 ms.
    const auto& regions = s.speaker == local::Speaker::Others ? others_regions : me_regions;
    auto inside = [&](std::uint64_t ms) {
      for (const auto& r : regions) {
        if (ms >= r.start / 16 && ms <= r.end / 16) return true;
      }
      return false;
    };
    EXPECT_TRUE(inside(s.start_ms)) << s.text << " starts at " << s.start_ms;
    // A segment whose end equals its start may lie outside the regions.
    EXPECT_TRUE(inside(s.end_ms) || s.end_ms == s.start_ms) << s.text << " ends at " << s.end_ms;
    // Reassigned on every others' segment, so in the end it reflects only the last one.
    if (s.speaker == local::Speaker::Others) near_twenty = s.start_ms >= 19000;
  }
  EXPECT_TRUE(near_twenty) << "the others' track has a segment at its recording time";
}

TEST_F(RealWorker, FolderWithoutTracksLoadsTheModelAndSavesAnEmptyTranscript) {
  // The id "tiny" goes into the transcript as given, even though the model file is the same one
  // the other tests use.
  auto c = run_child(args(fixtures->model, "tiny"), folder_);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out_lines, (std::vector<std::string>{"progress 1000"}));
  EXPECT_EQ(c.err, "");
  auto t = local::read_transcript(folder_);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, "tiny");
  EXPECT_TRUE(t->segments.empty());
  EXPECT_TRUE(t->languages.empty());
  EXPECT_EQ(t->duration_ms, 0u);
}

TEST_F(RealWorker, UsageLineFromTheExecutable) {
  // Four and seven words, one on each side of the six the worker needs; both get exit code 2 and
  // the usage line.
  for (std::vector<std::string> a : {std::vector<std::string>{"--transcribe-meeting", "a", "b", "c"},
                                     std::vector<std::string>{"--transcribe-meeting", "a", "b", "c", "d", "e", "f"}}) {
    auto c = run_child(a, folder_);
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "Usage: --transcribe-meeting <folder> <model file> <model id> <language> <threads>\n");
    EXPECT_TRUE(c.out_lines.empty());
  }
}

TEST_F(RealWorker, FailuresLeaveTheEarlierTranscript) {
  struct Case {
    const char* name;
    fs::path model;
    std::string err_prefix;
    bool whole_line;
  };
  // Unreadable bytes fail while loading, with a fixed message. The model without the blank token
  // fails during the run, with the exception's text after the prefix.
  const Case cases[] = {
      {"random bytes", fixtures->random_bytes,
       "Unable to load the transcription model: Failed to create a new whisper context.\n", true},
      {"no blank token", fixtures->no_blank_model, "The transcription failed: ", false},
  };
  write_file(folder_ / "me.wav", track_bytes(fixtures->me));
  for (const Case& k : cases) {
    // The placeholder is rewritten before each case, and both failures must leave it untouched.
    write_file(folder_ / "transcript.json", "earlier");
    auto c = run_child(args(k.model), folder_);
    EXPECT_EQ(c.status, 1) << k.name;
    if (k.whole_line) {
      EXPECT_EQ(c.err, k.err_prefix) << k.name;
    } else {
      EXPECT_TRUE(c.err.starts_with(k.err_prefix)) << k.name << ": " << c.err;
      EXPECT_GT(c.err.size(), k.err_prefix.size() + 1) << "the exception's text follows";
    }
    // Each failure must be reported as exactly one line on standard error.
    EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n'), 1) << k.name;
    EXPECT_TRUE(c.err.ends_with("\n"));
    EXPECT_EQ(read_file(folder_ / "transcript.json"), "earlier") << k.name;
    EXPECT_FALSE(fs::exists(folder_ / "transcript.txt")) << k.name;
  }
}

TEST_F(RealWorker, SavesEvenWhenTheParentStopsReading) {
  write_file(folder_ / "me.wav", track_bytes(fixtures->me));
  // The reader stops after the first line, yet the worker must still exit with 0 and save both
  // files.
  auto c = run_child(args(fixtures->model), folder_, /*close_after_first=*/true);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(local::read_transcript(folder_));
  EXPECT_TRUE(fs::exists(folder_ / "transcript.txt"));
}

// The adapter in-process: DTW token times exactly when a preset was chosen,
// and the library's percentages as they come (above 100 on short buffers).
TEST_F(RealWorker, AdapterGivesDtwTimesOnlyWithAPreset) {
  // Ten seconds of Gaussian noise with deviation 0.1 and a fixed seed, so the run is the same
  // every time.
  std::vector<float> noise(10 * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  for (float& x : noise) x = dist(rng);
  for (bool dtw : {true, false}) {
    auto r = default_recognizer_factory()();
    ASSERT_TRUE(r);
    ContextParams cp;
    cp.dtw_token_timestamps = dtw;
    // DTW timing is on only together with preset 6; with preset 0 it stays off.
    cp.dtw_aheads_preset = dtw ? 6 : 0;
    ASSERT_TRUE(r->load(fixtures->model.string(), cp));
    ASSERT_TRUE(r->create_state());
    RunParams rp;
    rp.threads = 2;
    rp.language = "en";
    std::vector<int> percents;
    auto result = r->run(rp, noise.data(), static_cast<int>(noise.size()), [&](int p) { percents.push_back(p); });
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(*result, 0);
    EXPECT_FALSE(percents.empty());
    EXPECT_EQ(r->language(), std::optional<std::string>("en"));
    EXPECT_EQ(r->end_of_text(), 50257);
    ASSERT_GE(r->segment_count(), 1);
    int words = 0;
    int with_dtw = 0;
    for (int s = 0; s < r->segment_count(); ++s) {
      for (int t = 0; t < r->token_count(s); ++t) {
        RawToken d = r->token_data(s, t);
        // Ids from end of text (50257) upward are special tokens and are not counted as words.
        if (d.id >= r->end_of_text()) continue;
        ++words;
        if (d.t_dtw >= 0) ++with_dtw;
      }
    }
    ASSERT_GT(words, 0);
    if (dtw) {
      EXPECT_EQ(with_dtw, words) << "every word token has its DTW time";
    } else {
      EXPECT_EQ(with_dtw, 0);
    }
    r->free_state();
  }
  auto r = default_recognizer_factory()();
  // Loading fails on a missing file and returns false rather than a recogniser.
  EXPECT_FALSE(r->load((fixtures->dir / "missing.bin").string(), {}));
}

#endif

}  // namespace
}  // namespace brantle::worker
