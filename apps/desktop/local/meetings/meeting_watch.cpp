#include "apps/desktop/local/meetings/meeting_watch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/files/files.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/meetings/meeting_apps.h"
#include "apps/desktop/local/meetings/recorder.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {

namespace {

// The labels of the names, each once, in the order first found.
std::vector<std::string> classify_all(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const auto& name : names) {
    auto label = classify_meeting_app(name);
    if (!label) continue;
    if (std::find(found.begin(), found.end(), *label) == found.end()) found.emplace_back(*label);
  }
  return found;
}

struct RecordingCheck {
  bool running = false;
  bool at_limit = false;
};

RecordingCheck check_recording(AppState& state, std::chrono::seconds limit) {
  return state.recording.with([&](std::optional<Recording>& rec) {
    RecordingCheck check;
    if (!rec) return check;
    check.running = true;
    auto elapsed = recording_elapsed(*rec->clock, *state.audio.time);
    check.at_limit = std::chrono::floor<std::chrono::seconds>(elapsed) >= limit;
    return check;
  });
}

}  // namespace

boost::asio::awaitable<void> meeting_watch_tick(std::shared_ptr<AppState> state,
                                                std::shared_ptr<platform::MicrophoneUsage> usage,
                                                MeetingWatchIntervals intervals) {
  // Detection off and nothing recorded: no scan at all.
  if (!state->prefs.snapshot().meeting_detection && !check_recording(*state, intervals.limit).running) co_return;

  // Named first: g++ 12 may destroy temporaries of a co_await expression twice.
  auto scan = [usage] { return usage->scan(); };
  auto scanned = co_await run_blocking(state->runtime, std::move(scan));
  // A scan that ended abnormally read nothing.
  std::vector<std::string> found = scanned ? classify_all(*scanned) : std::vector<std::string>{};

  // Turned off during the scan, or during a recording: the call is over as
  // far as the watch is concerned, so last_seen stops moving.
  if (!state->prefs.snapshot().meeting_detection) found.clear();

  const RecordingCheck rec = check_recording(*state, intervals.limit);

  std::optional<std::string> announce;
  bool stop = false;
  // The server (and this watch) starts before the desktop hands over its
  // shell: a call found before then is announced by the first tick after.
  const bool can_announce = state->shell.get() != nullptr;
  state->meeting_watch.with([&](MeetingWatch& w) {
    const SteadyTime now = state->audio.time->now();
    if (found.empty()) {
      w.dismissed.clear();
      w.notified.clear();
    } else if (rec.running) {
      w.last_seen = now;
    }
    w.apps = found;
    w.detected.reset();
    if (!rec.running) {
      for (const auto& label : w.apps) {
        if (w.dismissed.contains(label)) continue;
        w.detected = label;
        if (can_announce && w.notified.insert(label).second) announce = label;
        break;
      }
      return;
    }
    // A last_seen later than now (the clock went back) is not yet idle.
    const bool idle = found.empty() && w.last_seen && now >= *w.last_seen && now - *w.last_seen >= intervals.idle_stop;
    stop = rec.at_limit || idle;
  });

  if (announce) {
    notify(*state, *announce + " call detected", "Record meeting notes? Open Brantle and choose Record.");
    co_return;
  }
  if (!stop) co_return;
  // The finish blocks (threads joined, tracks written): the tick waits for
  // it on the blocking pool rather than holding a runtime thread.
  auto finish = [state] { return finish_recording(*state); };
  auto finished = co_await run_blocking(state->runtime, std::move(finish));
  if (!finished) {
    notify(*state, "The meeting recording could not be saved", task_failed_error(finished.error()).message);
  } else if (!*finished) {
    notify(*state, "The meeting recording could not be saved", finished->error().message);
  } else {
    notify(*state, "Meeting recorded", "The recording is in Brantle, under Meetings.");
  }
}

boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState> state,
                                                std::shared_ptr<platform::MicrophoneUsage> usage,
                                                MeetingWatchIntervals intervals) {
  TimeSource& time = *state->audio.time;
  SteadyTime next = time.now();
  for (;;) {
    auto tick = meeting_watch_tick(state, usage, intervals);
    co_await std::move(tick);
    next += intervals.period;
    // A tick that overran its period is not made up for by a burst.
    if (const SteadyTime now = time.now(); next <= now) next = now + intervals.period;
    auto waiting = time.wait_until(next);
    if (!co_await std::move(waiting)) co_return;
  }
}

boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState> state) {
  // Without a way to see who uses the microphone there is nothing to watch.
  auto usage = state->audio.microphone_usage;
  if (!usage) co_return;
  auto watch = watch_meeting_apps(std::move(state), std::move(usage), MeetingWatchIntervals{});
  co_await std::move(watch);
}

}  // namespace brantle::local
