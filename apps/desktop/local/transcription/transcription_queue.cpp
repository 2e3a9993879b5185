/*
 * Queues meetings for transcription and runs them one at a time. start_transcription appends an id
 * under the AppState.transcription lock, and ensure_transcription_worker moves the front id into
 * `current` and runs it on a detached thread. That thread starts the worker child, reads its pipes
 * on two more threads, and polls the child every 250 ms under the job's child lock. When the child
 * ends, it records the result, clears `current`, and calls ensure_transcription_worker again, so
 * each job starts the next. Status answers come from the queue first, then from a cached
 * transcript summary, then from transcription.json. A cancel either drops a waiting id or flags
 * and kills the running child.
 */
#include "apps/desktop/local/transcription/transcription_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/transcription/models.h"
#include "apps/desktop/local/transcription/transcript.h"
#include "apps/desktop/local/transcription/transcription_child.h"

namespace brantle::local {

namespace fs = std::filesystem;

namespace {

// A killed child is therefore noticed and reaped within about one interval.
constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr const char* kFailedTitle = "The meeting could not be transcribed";

// Counts each job thread from just before it is started until after it has released its AppState.
std::atomic<int> g_threads_alive{0};

bool holds(const TranscriptionQueue& q, const std::string& id) {
  return std::find(q.queue.begin(), q.queue.end(), id) != q.queue.end();
}

bool is_current(const TranscriptionQueue& q, const std::string& id) {
  return q.current && q.current->meeting_id == id;
}

// Builds the path from the id directly; callers that took user input have already checked it with
// find_meeting.
fs::path meeting_folder(const AppState& state, const std::string& id) {
  return state.data_dir / kMeetingsFolder / id;
}

// A thread's failure to start, as the system's text.
template <typename F>
std::optional<std::string> start_thread(std::thread& thread, F&& body) {
  // std::thread throws std::system_error when the system cannot start a thread; that message is
  // returned instead of propagating.
  try {
    thread = std::thread(std::forward<F>(body));
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

// Kills the child under its lock; a failure is ignored.
void kill_child(ChildSlot& slot) {
  auto child = slot.lock();
  // An empty slot, meaning the child is not started yet or is already reaped, is skipped.
  if (*child) (void)(*child)->kill();
}

// The run of one job up to the child's end: none on success, else the
// failure's message.
std::optional<std::string> run_job(AppState& state, const TranscriptionJob& job) {
  // A snapshot, so a settings change made during the run does not affect this job.
  const Prefs prefs = state.prefs.snapshot();
  // The model is chosen again at run time because it may have been deleted since the job was
  // queued.
  auto model = choose_model(state.data_dir, prefs.transcription_model, *state.catalog);
  if (!model) return "The transcription model is no longer on this computer";

  const fs::path folder = meeting_folder(state, job.meeting_id);
  auto program = transcription_program();
  if (!program) return program.error();

  // The worker mode's command line: flag, folder, model file, model id,
  // language, threads.
  const std::vector<std::string> argv = {*program,
                                         "--transcribe-meeting",
                                         folder.string(),
                                         model_path(state.data_dir, *model).string(),
                                         model->id,
                                         prefs.transcription_language,
                                         std::to_string(transcription_threads())};
  // What transcript.json was before: a run that exits 0 must have replaced it.
  const auto before = file_stamp(folder / kTranscriptFile);

  auto spawned = state.spawner->spawn(argv);
  if (!spawned) return "Unable to start the transcription: " + spawned.error();
  platform::UniqueFd out = (*spawned)->take_stdout();
  platform::UniqueFd err = (*spawned)->take_stderr();
  // The pipes are taken out first so the reader threads own them; the child then moves into the
  // shared slot, where a cancel can reach it.
  job.child->with([&](std::unique_ptr<platform::ChildProcess>& c) { c = std::move(*spawned); });
  // A cancel that came before the child existed found nothing to kill.
  if (job.cancel_requested->load()) kill_child(*job.child);

  std::thread progress_reader, error_reader;
  std::string error_text;
  // The closure holds its own reference to the progress counter, so the counter stays alive
  // however the job copies are dropped.
  auto reader_failure = start_thread(progress_reader, [out = std::move(out), progress = job.progress]() mutable {
    read_progress_lines(std::move(out), *progress);
  });
  if (!reader_failure) {
    // `error_text` is written by this thread and read only after the join below.
    reader_failure = start_thread(error_reader, [err = std::move(err), &error_text]() mutable {
      error_text = read_error_output(std::move(err));
    });
  }
  // Without its readers the child could block on a full pipe for good.
  if (reader_failure) kill_child(*job.child);

  std::optional<platform::ChildExit> exit;
  // Even after a kill, the loop continues until try_wait reports an exit, so the child is always
  // reaped before the job ends.
  for (;;) {
    job.child->with([&](std::unique_ptr<platform::ChildProcess>& c) {
      if (!c) return;
      auto ended = c->try_wait();
      // Reaped and dropped together, so a cancel never signals a reused id.
      if (ended && *ended) {
        exit = **ended;
        c.reset();
      }
    });
    if (exit) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // The readers finish when their pipes reach their end, so they are joined only after the child
  // has exited.
  if (progress_reader.joinable()) progress_reader.join();
  if (error_reader.joinable()) error_reader.join();

  // A reader that failed to start decides the message even when the child then exited 0.
  if (reader_failure) return *reader_failure;
  // Success here means a normal exit with code 0; a signal never counts as success.
  if (*exit == platform::ChildExit{false, 0}) {
    // Success only when the child left a new transcript that reads.
    const auto after = file_stamp(folder / kTranscriptFile);
    // Example: an unchanged stamp means the child did not write a transcript, and a new file that
    // does not parse also fails.
    if (after && after != before && read_transcript(folder)) return std::nullopt;
    return "The transcription ended without saving a transcript";
  }
  return failure_message(error_text, *exit);
}

// Records a failed job and tells the user.
void report_failure(AppState& state, const std::string& id, const std::string& message) {
  write_outcome(meeting_folder(state, id), "failed", message);
  notify(state, kFailedTitle, message);
}

void transcription_worker(AppState& state, const TranscriptionJob& job) {
  auto failure = run_job(state, job);
  // A cancel overrides both success and failure: a run cancelled after its transcript was written
  // still records "cancelled". transcription_status still answers "done" because it checks the
  // transcript before the outcome.
  if (job.cancel_requested->load()) {
    write_outcome(meeting_folder(state, job.meeting_id), "cancelled", std::nullopt);
  } else if (!failure) {
    notify(state, "Transcript ready", "The meeting transcript is in Brantle, under Meetings.");
  } else {
    report_failure(state, job.meeting_id, *failure);
  }
  // `current` is cleared before the next job is picked, and this runs on the finishing worker
  // thread, which then starts the next job's thread.
  state.transcription.with([](TranscriptionQueue& q) { q.current.reset(); });
  ensure_transcription_worker(state);
}

}  // namespace

// The checks run in this order: the meeting must exist (404), it must not be recording (422), and
// a model must be installed (422).
std::expected<void, ApiError> start_transcription(AppState& state, const std::string& id) {
  auto folder = find_meeting(state.data_dir, id);
  if (!folder) return std::unexpected(folder.error());
  const bool recorded =
      state.recording.with([&](const std::optional<Recording>& r) { return r && r->id == id; });
  if (recorded) return std::unexpected(ApiError::make(422, "Stop the recording before transcribing it"));
  const Prefs prefs = state.prefs.snapshot();
  if (!choose_model(state.data_dir, prefs.transcription_model, *state.catalog)) {
    return std::unexpected(
        ApiError::make(422, "Download a transcription model first (Meetings \u2192 Transcription)"));
  }

  auto queued = state.transcription.with([&](TranscriptionQueue& q) -> std::expected<bool, ApiError> {
    // A meeting already queued or running answers success without a change, which keeps each id
    // out of the queue twice.
    if (is_current(q, id) || holds(q, id)) return false;
    // Checked again under the lock a delete holds until the folder is gone,
    // so no job is queued for a meeting being removed.
    auto still = find_meeting(state.data_dir, id);
    if (!still) return std::unexpected(still.error());
    std::error_code ec;
    // An older failure or cancel is removed so the status does not show it while the new job
    // waits; a missing file is not an error.
    fs::remove(*still / kOutcomeFile, ec);
    q.queue.push_back(id);
    return true;
  });
  if (!queued) return std::unexpected(queued.error());
  // Called outside the lock, because ensure_transcription_worker takes it itself.
  if (*queued) ensure_transcription_worker(state);
  return {};
}

void ensure_transcription_worker(AppState& state) {
  // The loop repeats only when a thread fails to start: that job is reported as failed and the
  // next one is tried.
  for (;;) {
    auto job = state.transcription.with([](TranscriptionQueue& q) -> std::optional<TranscriptionJob> {
      if (q.current || q.queue.empty()) return std::nullopt;
      TranscriptionJob next;
      next.meeting_id = q.queue.front();
      q.queue.pop_front();
      // The copy in `current` shares the job's progress, cancel flag and child slot with the
      // worker's copy, which lets status and cancel reach the running job.
      q.current = next;
      return next;
    });
    if (!job) return;

    // Incremented before the thread exists, so a waiter never sees zero while a thread is
    // starting.
    g_threads_alive.fetch_add(1);
    std::thread worker;
    // The shared_ptr keeps AppState alive for as long as the detached thread runs.
    auto failed = start_thread(worker, [shared = state.shared_from_this(), job = *job]() mutable {
      transcription_worker(*shared, job);
      // Dropped before the count goes down: a test that saw no thread alive
      // may drop the server at once.
      shared.reset();
      // The job's shared members, including the child slot, are also released before the count
      // goes down.
      job = TranscriptionJob{};
      g_threads_alive.fetch_sub(1);
      g_threads_alive.notify_all();
    });
    if (!failed) {
      worker.detach();
      return;
    }
    g_threads_alive.fetch_sub(1);
    g_threads_alive.notify_all();
    // Without a thread the job would stay current and stop the queue for good.
    report_failure(state, job->meeting_id, *failed);
    state.transcription.with([](TranscriptionQueue& q) { q.current.reset(); });
  }
}

namespace {

// The transcript's summary, parsed again only when transcript.json is not
// the file last read for this folder.
std::optional<TranscriptSummary> transcript_summary(AppState& state, const fs::path& folder) {
  // The cache is keyed by the folder path text.
  const std::string key = folder.string();
  auto stamp = file_stamp(folder / kTranscriptFile);
  if (!stamp) {
    // With no transcript, any stale cache entry is dropped.
    state.transcript_summaries.with([&](TranscriptSummaries& c) { c.erase(key); });
    return std::nullopt;
  }
  auto cached = state.transcript_summaries.with([&](const TranscriptSummaries& c) -> std::optional<CachedTranscriptSummary> {
    auto it = c.find(key);
    // A different stamp means the file was replaced or changed, so it is parsed again.
    if (it == c.end() || it->second.stamp != *stamp) return std::nullopt;
    return it->second;
  });
  if (cached) return cached->summary;
  std::optional<TranscriptSummary> summary;
  // A file that does not read as a transcript is cached as none too, so it is not parsed again
  // until it changes.
  if (auto t = read_transcript(folder)) summary = TranscriptSummary{t->languages, t->model, t->segments.size()};
  state.transcript_summaries.with([&](TranscriptSummaries& c) { c[key] = {*stamp, summary}; });
  return summary;
}

}  // namespace

Json transcription_status(AppState& state, const std::string& id, const fs::path& folder) {
  auto live = state.transcription.with([&](const TranscriptionQueue& q) -> std::optional<Json> {
    if (is_current(q, id)) {
      // Per mille becomes a percentage by integer division, so 999 shows as 99.
      return Json{{"progress", q.current->progress->load() / 10}, {"state", "running"}};
    }
    if (holds(q, id)) return Json{{"state", "queued"}};
    return std::nullopt;
  });
  if (live) return *live;
  // A transcript is checked before the outcome file, so it hides any leftover failure or cancel.
  if (auto t = transcript_summary(state, folder)) {
    return Json{{"languages", t->languages}, {"model", t->model}, {"segments", t->segments}, {"state", "done"}};
  }
  if (auto o = read_outcome(folder)) {
    return Json{{"error", o->error ? Json(*o->error) : Json(nullptr)}, {"state", o->state}};
  }
  return Json{{"state", "none"}};
}

std::expected<Json, ApiError> meeting_transcription_status(AppState& state, const std::string& id) {
  auto folder = find_meeting(state.data_dir, id);
  if (!folder) return std::unexpected(folder.error());
  return transcription_status(state, id, *folder);
}

std::expected<Json, ApiError> cancel_transcription(AppState& state, const std::string& id) {
  auto folder = find_meeting(state.data_dir, id);
  if (!folder) return std::unexpected(folder.error());
  state.transcription.with([&](TranscriptionQueue& q) {
    // A queued id simply disappears, and the status then falls back to the transcript, the outcome
    // or "none".
    std::erase(q.queue, id);
    if (is_current(q, id)) {
      // The flag is set before the kill, so the worker sees it when its wait returns. If the child
      // is not stored yet, run_job sees the flag as soon as it stores it.
      q.current->cancel_requested->store(true);
      kill_child(*q.current->child);
    }
  });
  // A running job still answers "running" here until its worker clears `current`.
  return transcription_status(state, id, *folder);
}

int transcription_threads_alive() { return g_threads_alive.load(); }

namespace {

HttpResponse transcribe_meeting(HttpRequest& req, AppState& state) {
  const std::string id(req.param("id"));
  // A refused request answers the error; otherwise the answer is the meeting's status right after
  // queuing.
  if (auto queued = start_transcription(state, id); !queued) return error_reply(queued.error());
  return api_response(meeting_transcription_status(state, id));
}

HttpResponse cancel_meeting_transcription(HttpRequest& req, AppState& state) {
  return api_response(cancel_transcription(state, std::string(req.param("id"))));
}

}  // namespace

void register_transcription_queue_routes(Router& router) {
  // Both routes go through plain_handler, which calls these synchronous functions.
  router.add("/api/desktop/meetings/{id}/transcribe", "POST", plain_handler<transcribe_meeting>());
  router.add("/api/desktop/meetings/{id}/transcribe/cancel", "POST", plain_handler<cancel_meeting_transcription>());
}

}  // namespace brantle::local
