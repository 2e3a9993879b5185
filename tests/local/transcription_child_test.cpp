// The pieces around the transcription child: thread count, program, the two
// pipe readers, failure messages, transcription.json, and the process
// spawner itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local/transcription/transcription_child.h"
#include "apps/desktop/platform/posix_spawner.h"
#include "local/support.h"

namespace brantle::local {
namespace {

using platform::ChildExit;
using platform::UniqueFd;

// The cases pin the rule: half the processor count rounded down, never below 1 nor above 8 (15
// gives 7, 64 gives 8). A count of zero or below, as an unknown count would be, gives 2.
TEST(TranscriptionChild, ThreadCountIsHalfTheProcessorsFromOneToEight) {
  const std::vector<std::pair<long, int>> cases = {{1, 1}, {2, 1}, {3, 1},  {4, 2},  {8, 4},
                                                   {15, 7}, {16, 8}, {64, 8}, {-1, 2}, {0, 2}};
  // The processor count is streamed into a failing expectation so the report names the case.
  for (auto [processors, threads] : cases) EXPECT_EQ(transcription_threads(processors), threads) << processors;
}

// APPIMAGE is used verbatim, spaces and non-ASCII letters included, whenever it is set to a
// non-empty value. Otherwise the program is the running executable through /proc/self/exe.
TEST(TranscriptionChild, ProgramIsTheImageWhenSetElseOurOwnExecutable) {
  testing::EnvGuard env;
  env.unset("APPIMAGE");
  EXPECT_EQ(transcription_program(), "/proc/self/exe");
  env.set("APPIMAGE", "/home/u/Apps/Brantle ż.AppImage");
  EXPECT_EQ(transcription_program(), "/home/u/Apps/Brantle ż.AppImage");
  // An empty value counts the same as an unset one.
  env.set("APPIMAGE", "");
  EXPECT_EQ(transcription_program(), "/proc/self/exe");
}

// The cases show the accepted form. The exact lowercase word "progress" must come first with
// nothing before it, then one space. After that comes one unsigned decimal with at most one
// leading '+', and spaces or tabs around it are allowed. Values above 1000 clamp to 1000, but a
// value that does not fit 32 bits (4294967296) is rejected. A tab as the separator, a sign of '-',
// a second number or trailing junk all give nullopt.
TEST(TranscriptionChild, ProgressLines) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"progress 0", 0},         {"progress 250", 250},    {"progress 1500", 1000},
      {"progress +7", 7},        {"progress  42 ", 42},    {"progress \t42\t", 42},
      {"progress 4294967295", 1000},
      {"progress 4294967296", std::nullopt},                {"progress -5", std::nullopt},
      {"progress 4x", std::nullopt},                        {"progress ", std::nullopt},
      {"progress", std::nullopt},                           {"Progress 5", std::nullopt},
      {"progress +", std::nullopt},                         {"progress ++5", std::nullopt},
      {"progress 1 2", std::nullopt},                       {" progress 5", std::nullopt},
      {"progress\t5", std::nullopt},                        {"", std::nullopt},
  };
  // The brackets make leading and trailing whitespace visible in the failure report.
  for (const auto& [line, value] : cases) EXPECT_EQ(parse_progress_line(line), value) << "[" << line << "]";
}

// A pipe whose write end receives `bytes` from a thread; the read end.
UniqueFd pipe_with(std::string bytes) {
  int fds[2];
  // O_CLOEXEC keeps both ends from being inherited by any program spawned across an exec while the
  // pipe is open.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer runs on a detached thread so a payload larger than the pipe buffer (the
  // 3,000,000-byte case) cannot block the test before the reader starts. Closing the write end is
  // what gives the reader its end of file.
  std::thread([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // On a failed or zero write the loop stops. The close below still runs, so the reader always
      // sees end of file.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  // The returned UniqueFd owns the read end; the write end belongs to the thread.
  return UniqueFd(fds[0]);
}

// Each case feeds a whole stdout through the reader. A later progress line overwrites an earlier
// one even when lower, and other lines leave the value alone. A trailing CR is ignored, and an
// unterminated last line still counts. A line that is not UTF-8 stops the reading, so "progress
// 900" after it is never seen. The 20000-byte line crosses several reads before the counted line.
TEST(TranscriptionChild, ProgressReaderKeepsTheLastCountedLine) {
  struct Case {
    const char* name;
    std::string output;
    std::uint32_t progress;
  };
  const std::vector<Case> cases = {
      {"last wins, may go down", "progress 700\nprogress 300\nnoise\n\n", 300},
      {"CRLF line ends", "progress 10\r\nprogress 20\r\n", 20},
      {"no final line feed", "progress 10\nprogress 640", 640},
      {"non-UTF-8 line ends the reading", "progress 10\nbad \xff\nprogress 900\n", 10},
      {"long line across reads", std::string(20000, 'x') + "\nprogress 55\n", 55},
      {"nothing at all", "", 0},
  };
  for (const auto& c : cases) {
    // The atomic starts at 0, which is also what an empty output must leave.
    std::atomic<std::uint32_t> progress{0};
    // The call returns only once the writer has closed its end, so the load below sees the final
    // value.
    read_progress_lines(pipe_with(c.output), progress);
    EXPECT_EQ(progress.load(), c.progress) << c.name;
  }
}

TEST(TranscriptionChild, ErrorReaderKeepsUtf8TextOnly) {
  // Valid UTF-8 comes back byte for byte, trailing line feed included. A cut-off multibyte
  // sequence makes the whole result empty, and a 3,000,000-byte output is returned whole.
  EXPECT_EQ(read_error_output(pipe_with("Unable to read me.wav: zła\n")), "Unable to read me.wav: zła\n");
  EXPECT_EQ(read_error_output(pipe_with("bad \xc3\n")), "");
  EXPECT_EQ(read_error_output(pipe_with(std::string(3'000'000, 'e'))).size(), 3'000'000u);
}

// The message is the last stderr line that is not blank after trimming spaces, tabs and CR. With
// no such line it falls back to the fixed text plus the exit. Codes up to 0x7fffffff are shown in
// decimal and codes from 0x80000000 up in hex. A child ended by a signal shows "signal N" instead.
TEST(TranscriptionChild, FailureMessages) {
  struct Case {
    std::string err;
    ChildExit exit;
    std::string message;
  };
  const std::string stopped = "The transcription stopped unexpectedly (exit code: ";
  const std::vector<Case> cases = {
      {"Unable to load the transcription model: x\n", {false, 1}, "Unable to load the transcription model: x"},
      {"first\n  second  \r\n\n \t\n", {false, 1}, "second"},
      {"only line without a feed", {false, 2}, "only line without a feed"},
      {"", {false, 1}, stopped + "1)"},
      {"\n \r\n", {false, 7}, stopped + "7)"},
      {"", {false, 3221225477u}, stopped + "0xc0000005)"},
      {"", {false, 0x80000000u}, stopped + "0x80000000)"},
      {"", {false, 0x7fffffffu}, stopped + "2147483647)"},
      {"", {true, 6}, stopped + "signal 6)"},
      {"", {true, 9}, stopped + "signal 9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_message(c.err, c.exit), c.message) << c.err;
}

TEST(TranscriptionChild, OutcomeFileBytesAndLenientReading) {
  // The file has a fixed layout: two-space indent, keys in the order state, error, at, and error
  // written as null when absent. The time is UTC with a trailing Z.
  EXPECT_EQ(outcome_text({"cancelled", std::nullopt, UtcTime{1772355600, 0}}),
            "{\n  \"state\": \"cancelled\",\n  \"error\": null,\n  \"at\": \"2026-03-01T09:00:00Z\"\n}");
  // Quotes inside the error are escaped. A non-zero sub-second part (120000000 ns) adds
  // milliseconds, ".120", while a whole second adds no fraction.
  EXPECT_EQ(outcome_text({"failed", "Zła \"rzecz\"", UtcTime{1772355600, 120000000}}),
            "{\n  \"state\": \"failed\",\n  \"error\": \"Zła \\\"rzecz\\\"\",\n  \"at\": \"2026-03-01T09:00:00.120Z\"\n}");

  // The instant both serialisation cases above print; the parse cases below must map back to it.
  const UtcTime nine{1772355600, 0};
  // Parsing is lenient about key order, extra keys and a missing or null error. A time with an
  // offset is converted, so 10:00+01:00 equals nine. The text must be a complete object with a
  // string state and a parsable at, and any error must be a string or null.
  const std::vector<std::pair<std::string, std::optional<Outcome>>> cases = {
      {R"({"state":"failed","error":"x","at":"2026-03-01T09:00:00Z"})", Outcome{"failed", "x", nine}},
      {R"({"at":"2026-03-01T10:00:00+01:00","state":"cancelled","extra":[1]})", Outcome{"cancelled", std::nullopt, nine}},
      {R"({"state":"cancelled","error":null,"at":"2026-03-01T09:00:00Z"})", Outcome{"cancelled", std::nullopt, nine}},
      {R"({"state":"failed","at":"yesterday"})", std::nullopt},
      {R"({"state":"failed"})", std::nullopt},
      {R"({"error":"x","at":"2026-03-01T09:00:00Z"})", std::nullopt},
      {R"({"state":1,"at":"2026-03-01T09:00:00Z"})", std::nullopt},
      {R"({"state":"failed","error":5,"at":"2026-03-01T09:00:00Z"})", std::nullopt},
      {R"(["failed"])", std::nullopt},
      {R"({"state":"failed",)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, outcome] : cases) EXPECT_EQ(parse_outcome(text), outcome) << text;

  testing::TempDir dir;
  // Without a transcription.json, reading yields nothing rather than failing.
  EXPECT_FALSE(read_outcome(dir.path()));
  write_outcome(dir.path(), "failed", "Boom");
  auto back = read_outcome(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "failed");
  EXPECT_EQ(back->error, "Boom");
  // Into a folder that is gone: dropped quietly.
  write_outcome(dir.path() / "missing", "failed", "Boom");
}

// Reads until end of file or a read error; the descriptor closes when fd leaves scope.
std::string drain(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Polls up to 2000 times at 5 ms, about ten seconds. A failed try_wait and a timeout both give
// nullopt, and an empty inner optional means the child still runs.
std::optional<ChildExit> wait_exit(platform::ChildProcess& child) {
  for (int i = 0; i < 2000; ++i) {
    auto r = child.try_wait();
    if (!r) return std::nullopt;
    if (*r) return **r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(PosixSpawner, PassesArgumentsUnchangedAndPipesBothOutputs) {
  platform::PosixSpawner spawner;
  // The arguments go straight to the program, so spaces, quotes, "$HOME" and an empty string must
  // reach the script unchanged, with "sh" as $0. The failing read shows the child's stdin yields
  // end of file at once.
  auto child = spawner.spawn({"/bin/sh", "-c", "printf '%s\\n' \"$@\"; read x || echo 'no input' >&2; exit 5", "sh",
                              "a b", "zażółć", "'quoted' \"too\"", "$HOME", ""});
  ASSERT_TRUE(child) << child.error();
  // Each take hands over its descriptor once; a second take_stdout comes back empty.
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  EXPECT_FALSE((*child)->take_stdout());
  // Draining stdout to end of file first is safe here: the child's few stderr bytes fit in the
  // pipe buffer, so it can still exit and close both.
  EXPECT_EQ(drain(std::move(out)), "a b\nzażółć\n'quoted' \"too\"\n$HOME\n\n");
  EXPECT_EQ(drain(std::move(err)), "no input\n");
  EXPECT_EQ(wait_exit(**child), (ChildExit{false, 5}));
  // Reaped: asking again and killing change nothing.
  auto again = (*child)->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::optional<ChildExit>{ChildExit{false, 5}}));
  // Killing after the reap still reports success.
  EXPECT_TRUE((*child)->kill());
}

TEST(PosixSpawner, KillEndsTheChildWithSigkill) {
  platform::PosixSpawner spawner;
  auto child = spawner.spawn({"/bin/sleep", "60"});
  ASSERT_TRUE(child) << child.error();
  // The first poll succeeds with no exit yet, proving the child is still running before the kill.
  auto first = (*child)->try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE((*child)->kill());
  // A SIGKILL shows as signalled with number 9.
  EXPECT_EQ(wait_exit(**child), (ChildExit{true, 9}));
}

TEST(PosixSpawner, AMissingProgramIsTheSystemsText) {
  platform::PosixSpawner spawner;
  // A program that cannot be executed is reported by spawn itself, not as a child exit. Its error
  // is the system's text for the errno.
  auto child = spawner.spawn({"/nonexistent/program", "x"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

}  // namespace
}  // namespace brantle::local
