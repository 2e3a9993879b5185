// The transcription queue against the in-process server, with the scripted
// stand-in worker started through the real process spawner.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "apps/desktop/local/transcription/transcription_child.h"
#include "local/transcription_fixture.h"

namespace brantle::testing {
namespace {

namespace fs = std::filesystem;
using Notes = std::vector<std::pair<std::string, std::string>>;

// The 422 body when no speech model is installed.
constexpr const char* kNoModel = "Download a transcription model first (Meetings \u2192 Transcription)";
const Json kDone = Json::parse(R"({"languages":["en"],"model":"base","segments":2,"state":"done"})");

// Exceptions are off, so a malformed body yields a discarded value instead of throwing.
Json parse(const Reply& r) { return Json::parse(r.body, nullptr, false); }

// An empty subclass gives these tests their own suite name.
class TranscriptionQueue : public TranscriptionFixture {};

TEST_F(TranscriptionQueue, RunsTheWorkerWithItsCommandLineAndReportsProgressAndTheTranscript) {
  install_model();
  // The preferred language becomes the sixth argument of the command line checked below.
  ASSERT_TRUE(state().prefs.update([](local::Prefs& p) { p.transcription_language = "pl"; }));
  auto folder = make_meeting("m1", march(1, 9));
  // The script reports two progress values, blocks until the go file appears, then writes the
  // transcript. Its final 1000 comes after the transcript.
  spawner->plan("m1", "echo 'progress 250'\necho 'progress 999'\nwait_go\ntranscript\necho 'progress 1000'\n");

  Reply r = transcribe("m1");
  ASSERT_EQ(r.status, 200) << r.body;
  Json first = parse(r);
  // The reply races the worker thread: it shows queued if the job has not been picked up yet,
  // otherwise running at 0.
  EXPECT_TRUE(first == Json::parse(R"({"state":"queued"})") || first == Json::parse(R"({"progress":0,"state":"running"})"))
      << r.body;
  // 999 per mille shows as 99.
  ASSERT_TRUE(wait_until([&] { return status_of("m1") == Json::parse(R"({"progress":99,"state":"running"})"); }));

  auto model = local::model_path(server().dir(), *local::find_model("base"));
  auto calls = spawner->calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string threads = std::to_string(local::transcription_threads());
  // The command line order is program, flag, meeting folder, model file, model id, language,
  // thread count. Later tests rely on index 2 being the folder.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/proc/self/exe", "--transcribe-meeting", folder.string(),
                                                model.string(), "base", "pl", threads}));
  // The child received each argument unchanged.
  EXPECT_EQ(read_file(folder / "stand-in.args"),
            "--transcribe-meeting\n" + folder.string() + "\n" + model.string() + "\nbase\npl\n" + threads + "\n");

  // The go file releases the script's wait_go.
  go("m1");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(status_of("m1"), kDone);
  // A successful run leaves no outcome file; only failures and cancels write one.
  EXPECT_FALSE(fs::exists(folder / "transcription.json"));
  EXPECT_EQ(shell->notifications(), (Notes{{"Transcript ready", "The meeting transcript is in Brantle, under Meetings."}}));

  r = server().get("/api/desktop/meetings/m1/transcript");
  ASSERT_EQ(r.status, 200) << r.body;
  Json t = parse(r);
  // The "text" key must open the body.
  EXPECT_EQ(r.body.rfind(R"({"text":)", 0), 0u) << r.body;
  // The text is rendered from the segments, with an elapsed time and a speaker label on each.
  EXPECT_EQ(t["text"], "[00:00:00] Me: Hello there\n\n[00:00:01] Others: Hi\n");
  EXPECT_EQ(t["transcript"]["segments"].size(), 2u);
  EXPECT_EQ(t["transcript"]["model"], "base");
}

TEST_F(TranscriptionQueue, ChildStartsAtNiceTenWithOnlyItsStandardDescriptors) {
  install_model();
  make_meeting("m1", march(1, 9));
  // Priorities are per thread on Linux, hence gettid. The test thread's value is checked again at
  // the end to show only the child was lowered.
  const int own_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // exec: the descriptors seen are those the child got, not the shell's own.
  spawner->plan("m1", "exec sleep 60\n");
  ASSERT_EQ(transcribe("m1").status, 200);
  // The spawner records a pid only once the child exists.
  ASSERT_TRUE(wait_until([&] { return !spawner->pids().empty(); }));
  const int pid = spawner->pids()[0];
  const fs::path proc = "/proc/" + std::to_string(pid);
  // Waiting for the exec to sleep makes /proc show the descriptors sleep holds, not those of the
  // shell.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::read_symlink(proc / "exe", ec).filename() == "sleep";
  }));

  // Right after the exec the loader briefly holds the libraries it maps
  // (descriptor 3 and up); a leaked descriptor stays, so wait for the set to
  // settle and compare what remains.
  std::set<std::string> fds;
  // Collects the descriptor names and reports success only for exactly 0, 1 and 2.
  const auto read_fds = [&] {
    fds.clear();
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
      fds.insert(it->path().filename().string());
    return fds == std::set<std::string>{"0", "1", "2"};
  };
  // The result is not asserted here; the expectation below reports whatever set remained.
  wait_until(read_fds);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // stdin is /dev/null, while stdout and stderr are pipes back to the server.
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1").string().rfind("pipe:", 0), 0u);
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "2").string().rfind("pipe:", 0), 0u);
  // getpriority can legitimately return -1, so errno is cleared first and checked after to tell a
  // failure apart.
  errno = 0;
  // The child sits at nice 10, or keeps the test's own nice if that is already higher, so it never
  // gains priority over the server.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), std::max(own_nice, 10));
  EXPECT_EQ(errno, 0);
  // Our own threads keep their priority.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own_nice);

  // Cancelling ends the 60-second sleep so teardown does not wait for it.
  ASSERT_EQ(cancel("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(state_of("m1"), "cancelled");
}

TEST_F(TranscriptionQueue, FailuresWriteTheOutcomeAndNotifyOnce) {
  install_model();
  struct Case {
    const char* name;
    std::string plan;
    std::string message;
    bool fail_start = false;
  };
  const std::vector<Case> cases = {
      {"blank lines after the message", "printf 'first\\nThe model broke \\r\\n\\n  \\r\\n\\n' >&2\nexit 1\n",
       "The model broke"},
      {"empty error output, exit 1", "exit 1\n", "The transcription stopped unexpectedly (exit code: 1)"},
      {"killed by SIGABRT", "echo 'progress 10'\nkill -ABRT $$\n",
       "The transcription stopped unexpectedly (exit code: signal 6)"},
      {"error output not UTF-8", "printf 'bad \\377 bytes\\n' >&2\nexit 3\n",
       "The transcription stopped unexpectedly (exit code: 3)"},
      {"exit 0 without a transcript", "echo 'progress 1000'\nexit 0\n",
       "The transcription ended without saving a transcript"},
      {"program cannot start", "transcript\n", "Unable to start the transcription: No such file or directory", true},
  };
  // Every case gets a fresh meeting id so outcomes and statuses cannot carry over.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "f" + std::to_string(++n);
    auto folder = make_meeting(id, march(1, 9));
    spawner->plan(id, c.plan);
    spawner->fail_start(c.fail_start);
    shell->clear_calls();
    // Notifications are counted from this point so each case must add exactly one.
    const auto before = shell->notifications().size();
    ASSERT_EQ(transcribe(id).status, 200);
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // Status, outcome file and notification all carry the same message. A non-UTF-8 stderr falls
    // back to the exit-code text, and an exit 0 that saved no transcript is still a failure.
    EXPECT_EQ(status_of(id), (Json{{"error", c.message}, {"state", "failed"}}));
    auto outcome = local::read_outcome(folder);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->state, "failed");
    EXPECT_EQ(outcome->error, c.message);
    auto notes = shell->notifications();
    ASSERT_EQ(notes.size(), before + 1);
    EXPECT_EQ(notes.back(), (std::pair<std::string, std::string>{"The meeting could not be transcribed", c.message}));
  }
}

// The model is checked again when a queued job starts. b fails without being spawned, while a,
// already running with its model, completes.
TEST_F(TranscriptionQueue, ModelRemovedAfterQueueingFailsTheJob) {
  install_model();
  make_meeting("a", march(1, 9));
  make_meeting("b", march(1, 10));
  spawner->plan("a", "wait_go\ntranscript\n");
  ASSERT_EQ(transcribe("a").status, 200);
  ASSERT_EQ(transcribe("b").status, 200);
  EXPECT_EQ(state_of("b"), "queued");
  // Waiting for a's child makes the removal happen after a has started.
  ASSERT_TRUE(wait_until([&] { return spawner->pids().size() == 1; }));
  remove_model();
  go("a");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(state_of("a"), "done");
  const std::string message = "The transcription model is no longer on this computer";
  EXPECT_EQ(status_of("b"), (Json{{"error", message}, {"state", "failed"}}));
  EXPECT_EQ(spawner->calls().size(), 1u);
  EXPECT_EQ(shell->notifications().back(),
            (std::pair<std::string, std::string>{"The meeting could not be transcribed", message}));
}

// A failed rerun writes its outcome but leaves the older transcript in place. The status still
// reads done, which shows a present transcript outranks a failed outcome, and the failure is still
// notified.
TEST_F(TranscriptionQueue, ARerunThatLeavesTheOlderTranscriptFailsButStillReadsDone) {
  install_model();
  auto folder = make_meeting("m1", march(1, 9));
  ASSERT_EQ(transcribe("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  ASSERT_EQ(status_of("m1"), kDone);
  // A second run that exits 0 and does not replace the transcript.
  spawner->plan("m1", "exit 0\n");
  ASSERT_EQ(transcribe("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(local::read_outcome(folder)->error, "The transcription ended without saving a transcript");
  EXPECT_EQ(status_of("m1"), kDone);
  EXPECT_EQ(shell->notifications().back().first, "The meeting could not be transcribed");
}

TEST_F(TranscriptionQueue, MeetingsRunOneAfterTheOtherAndRepeatedAsksChangeNothing) {
  install_model();
  make_meeting("a", march(1, 9));
  make_meeting("b", march(1, 10));
  spawner->plan("a", "echo 'progress 400'\nwait_go\ntranscript\n");
  spawner->plan("b", "wait_go\ntranscript\n");

  ASSERT_EQ(transcribe("a").status, 200);
  // 400 per mille shows as 40.
  ASSERT_TRUE(wait_until([&] { return status_of("a") == Json::parse(R"({"progress":40,"state":"running"})"); }));
  Reply b = transcribe("b");
  // Asking again for a queued meeting repeats its status without queueing it twice, and asking for
  // the running one returns its current progress.
  EXPECT_EQ(b.body, R"({"state":"queued"})");
  EXPECT_EQ(transcribe("b").body, R"({"state":"queued"})");
  EXPECT_EQ(transcribe("a").body, R"({"progress":40,"state":"running"})");
  EXPECT_EQ(state().transcription.with([](const local::TranscriptionQueue& q) { return q.queue.size(); }), 1u);

  go("a");
  // b starts only once a has finished.
  ASSERT_TRUE(wait_until([&] { return state_of("b") == "running"; }));
  EXPECT_EQ(status_of("a"), kDone);
  go("b");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(status_of("b"), kDone);
  auto calls = spawner->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Index 2 of the recorded command line is the meeting folder, so the two calls show the order a
  // then b.
  EXPECT_EQ(fs::path(calls[0][2]).filename(), "a");
  EXPECT_EQ(fs::path(calls[1][2]).filename(), "b");
}

TEST_F(TranscriptionQueue, CancelWhileRunningKillsTheChildAndWritesCancelled) {
  install_model();
  auto folder = make_meeting("m1", march(1, 9));
  // The script never ends on its own; only the kill can stop it.
  spawner->plan("m1", "echo 'progress 100'\nwhile :; do sleep 0.05; done\n");
  ASSERT_EQ(transcribe("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return status_of("m1").value("progress", 0) == 10; }));
  const int pid = spawner->pids().at(0);

  Reply r = cancel("m1");
  ASSERT_EQ(r.status, 200);
  Json after = parse(r);
  // The reply may still say running when the kill has not been processed yet.
  EXPECT_TRUE(after["state"] == "running" || after["state"] == "cancelled") << r.body;
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  // Killed and reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  // A cancel stores a null error.
  EXPECT_EQ(status_of("m1"), (Json{{"error", nullptr}, {"state", "cancelled"}}));
  std::string text = read_file(folder / "transcription.json");
  // The fraction is optional and may have 3, 6 or 9 digits, since the time comes from the clock at
  // the moment of the cancel.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n  \"state\": \"cancelled\",\n  \"error\": null,\n  \"at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?Z\"\n\\}")))
      << text;
  // Cancelling notifies nothing.
  EXPECT_TRUE(shell->notifications().empty());
}

TEST_F(TranscriptionQueue, CancelWhileQueuedRemovesItAndCancelOfAnIdleMeetingAnswersItsStatus) {
  install_model();
  make_meeting("a", march(1, 9));
  auto b_folder = make_meeting("b", march(1, 10));
  make_meeting("c", march(1, 11));
  spawner->plan("a", "wait_go\ntranscript\n");
  ASSERT_EQ(transcribe("a").status, 200);
  ASSERT_EQ(transcribe("b").body, R"({"state":"queued"})");

  // A queued meeting is dropped from the queue and answers none, with no outcome written. An idle
  // meeting just answers its status, and an unknown id answers 404.
  Reply r = cancel("b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"state":"none"})");
  EXPECT_EQ(cancel("c").body, R"({"state":"none"})");
  EXPECT_EQ(cancel("nope").status, 404);

  go("a");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  // Only a was ever spawned.
  EXPECT_EQ(spawner->calls().size(), 1u);
  EXPECT_FALSE(fs::exists(b_folder / "transcription.json"));
  EXPECT_EQ(state_of("b"), "none");
}

TEST_F(TranscriptionQueue, CancelBeforeTheChildExistsKillsItAsSoonAsItIsStored) {
  install_model();
  make_meeting("m1", march(1, 9));
  spawner->plan("m1", "wait_go\ntranscript\n");
  // hold makes the spawner block inside spawn, so the cancel below lands before the child is
  // stored.
  spawner->hold();
  ASSERT_EQ(transcribe("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return spawner->blocked(); }));
  // Until the child exists the job still reads running at 0.
  EXPECT_EQ(cancel("m1").body, R"({"progress":0,"state":"running"})");
  spawner->release();
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  // The child was started once after the release and then killed, with no notification.
  EXPECT_EQ(spawner->pids().size(), 1u);
  EXPECT_EQ(state_of("m1"), "cancelled");
  EXPECT_TRUE(shell->notifications().empty());
}

TEST_F(TranscriptionQueue, AFloodOnBothPipesFinishesAndTheServerKeepsAnswering) {
  install_model();
  make_meeting("m1", march(1, 9));
  // The child writes heavily on both pipes. If either pipe went unread, the child would block on a
  // full pipe and never reach wait_go.
  spawner->plan("m1", "flood 24\nwait_go\ntranscript\n");
  ASSERT_EQ(transcribe("m1").status, 200);
  // The flood runs while these requests are served.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(server().get("/api/desktop/meetings").status, 200);
    EXPECT_EQ(server().get("/api/desktop/meeting").status, 200);
  }
  // Progress 50 is the status the flood's progress output leaves; the longer limit allows for the
  // volume.
  ASSERT_TRUE(wait_until([&] { return status_of("m1").value("progress", 0) == 50; }, std::chrono::seconds(60)));
  go("m1");
  ASSERT_TRUE(wait_until([&] { return idle(); }, std::chrono::seconds(60)));
  EXPECT_EQ(status_of("m1"), kDone);
}

TEST_F(TranscriptionQueue, RefusalsQueueNothing) {
  make_meeting("m1", march(1, 9));
  Reply r = transcribe("m1");
  // Without a model, the request is refused before anything is queued.
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r), (Json{{"error", kNoModel}}));
  EXPECT_TRUE(idle());
  EXPECT_EQ(state_of("m1"), "none");

  install_model();
  ASSERT_EQ(post("/api/desktop/meeting/start").status, 200);
  const std::string recorded = status()["recording"]["id"];
  r = transcribe(recorded);
  EXPECT_EQ(r.status, 422);
  // Only the meeting being recorded is refused; any other may be queued meanwhile.
  EXPECT_EQ(parse(r), (Json{{"error", "Stop the recording before transcribing it"}}));
  // Any other meeting can be queued during a recording.
  EXPECT_EQ(transcribe("m1").status, 200);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(spawner->calls().size(), 1u);
  ASSERT_EQ(post("/api/desktop/meeting/stop").status, 200);
}

TEST_F(TranscriptionQueue, QueueingDeletesAnOlderOutcome) {
  install_model();
  auto folder = make_meeting("m1", march(1, 9));
  local::write_outcome(folder, "failed", "Earlier failure");
  ASSERT_EQ(state_of("m1"), "failed");
  spawner->plan("m1", "wait_go\ntranscript\n");
  Reply r = transcribe("m1");
  ASSERT_EQ(r.status, 200);
  // Queueing removes an earlier transcription.json at once, so the reply no longer reads failed.
  EXPECT_NE(parse(r)["state"], "failed");
  EXPECT_FALSE(fs::exists(folder / "transcription.json"));
  go("m1");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(status_of("m1"), kDone);
}

TEST_F(TranscriptionQueue, ARecordingStoppedWithTranscribeAfterStopIsQueued) {
  // With this preference, stopping a recording queues its meeting on its own.
  ASSERT_TRUE(state().prefs.update([](local::Prefs& p) { p.transcribe_after_stop = true; }));
  install_model();
  ASSERT_EQ(post("/api/desktop/meeting/start").status, 200);
  const std::string id = status()["recording"]["id"];
  advance(std::chrono::seconds(2));
  ASSERT_EQ(post("/api/desktop/meeting/stop").status, 200);
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  ASSERT_EQ(spawner->calls().size(), 1u);
  // The single spawn was for the meeting just recorded.
  EXPECT_EQ(fs::path(spawner->calls()[0][2]).filename(), id);
  EXPECT_EQ(status_of(id), kDone);
  EXPECT_EQ(shell->notifications(), (Notes{{"Transcript ready", "The meeting transcript is in Brantle, under Meetings."}}));
}

TEST_F(TranscriptionQueue, MalformedIdsAnswerNotFoundAndTouchNothing) {
  install_model();
  make_meeting("m1", march(1, 9));
  // Encoded traversal, an over-long id, non-ASCII, a dot, ".." and an encoded NUL must all be
  // rejected.
  const std::vector<std::string> ids = {"..%2F..%2Fmodels", std::string(41, 'a'), "%C3%A9t%C3%A9", "a.b", "..", "m1%00"};
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/transcribe"}, {"POST", "/transcribe/cancel"}, {"GET", "/transcript"},
      {"DELETE", ""},          {"POST", "/reveal"}};
  for (const auto& id : ids) {
    // Every meeting route answers the same 404 body for each bad id.
    for (const auto& [method, suffix] : routes) {
      Reply r = server().call(method, "/api/desktop/meetings/" + id + suffix);
      EXPECT_EQ(r.status, 404) << method << " " << id << suffix;
      EXPECT_EQ(r.body, R"({"error":"Not found"})") << method << " " << id << suffix;
    }
  }
  // Nothing was spawned, deleted or revealed by any of those requests.
  EXPECT_TRUE(spawner->calls().empty());
  EXPECT_TRUE(fs::exists(local::model_path(server().dir(), *local::find_model("base"))));
  EXPECT_TRUE(fs::exists(meeting_dir("m1") / "meeting.json"));
  EXPECT_TRUE(shell->calls_of("reveal_in_folder").empty());
}

}  // namespace
}  // namespace brantle::testing
