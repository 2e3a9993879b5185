#pragma once
// The call-application watch: every few seconds it asks who uses the
// microphone, keeps AppState.meeting_watch in step, offers to record while
// idle (one notification per call application per call) and stops a
// recording automatically once the call is over or it reached its limit.
// It never starts a recording itself.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "apps/desktop/platform/microphone_usage.h"

namespace brantle::local {

struct AppState;

struct MeetingWatchIntervals {
  // Between two scans; the first comes at once.
  std::chrono::steady_clock::duration period = std::chrono::seconds(3);
  // A recording stops this long after the last scan that saw a call
  // application (paused or not).
  std::chrono::steady_clock::duration idle_stop = std::chrono::seconds(120);
  // A recording stops once this much time is recorded (pauses excluded,
  // whole seconds).
  std::chrono::seconds limit{14400};
};

// One tick: scan (on the blocking pool) unless detection is off while idle,
// classify, update the watch, then the offer or the automatic stop. Time is
// read from state->audio.time. Notifications and the finish happen after
// the watch's lock is released.
boost::asio::awaitable<void> meeting_watch_tick(std::shared_ptr<AppState> state,
                                                std::shared_ptr<platform::MicrophoneUsage> usage,
                                                MeetingWatchIntervals intervals);

// Ticks at once and then every `intervals.period` on state->audio.time,
// until the runtime ends.
boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState> state,
                                                std::shared_ptr<platform::MicrophoneUsage> usage,
                                                MeetingWatchIntervals intervals);
// The watch as the start-up launches it: the scanner in state->audio and the
// default intervals; ends at once without a scanner.
boost::asio::awaitable<void> watch_meeting_apps(std::shared_ptr<AppState> state);

}  // namespace brantle::local
