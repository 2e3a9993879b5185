#pragma once
// The meeting recorder: the one recording that runs at a time, in
// AppState.recording. Start creates the meeting folder, opens a track and a
// capture stream per side (others = the output's loopback, me = the
// microphone), starts the silence keeper and writes meeting.json; finish
// stops everything, brings both tracks to the elapsed recording time and
// completes meeting.json. Pause and resume only move the recording clock.
//
// Lock order: AppState.recording, then a recording's clock or warnings.
// AppState.meeting_watch and AppState.prefs are never taken while the
// recording lock is held, except prefs' short copy during a start.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/meetings/audio.h"

namespace brantle::local {

struct AppState;

// Starts a recording labelled `app`; 422 "A meeting is already being
// recorded" while one runs, 422 with every side's message when no side can
// be recorded (the folder is then removed), 500 "Internal error: ..." when
// the folder or the keeper thread cannot be made. Holds the recording lock
// for its whole run, including device listing and stream start.
std::expected<void, ApiError> start_recording(AppState& state, std::optional<std::string> app);

// Finishes the recording, if any (none: success, nothing happens). The
// recording is over whatever fails; a track that cannot be padded or
// finalised gives 500 "Internal error: ..." (the first such error) and no
// transcription is queued. Blocks until the streams and the keeper ended.
std::expected<void, ApiError> finish_recording(AppState& state);

// The tray's record action: starts (labelled with the first call
// application holding the microphone) or finishes; a failure is notified.
void toggle_recording(AppState& state);

// The clock's elapsed time now (takes the clock's lock).
SteadyClock::duration recording_elapsed(Guarded<RecordingClock>& clock, const TimeSource& time);

// Pause (while running and not paused) and resume (while paused); otherwise
// nothing changes.
void pause_recording(AppState& state);
void resume_recording(AppState& state);

}  // namespace brantle::local
