/*
 * Starts and finishes the single recording held in AppState.recording. start_recording keeps the
 * recording lock throughout: it creates the folder, finds the devices, opens a track and stream
 * per side (others, then me), starts the silence keeper thread and stores the Recording.
 * finish_recording takes the Recording out under the lock, then tears it down outside it. Pause
 * and resume only change the RecordingClock, whose paused time recording_elapsed leaves out; that
 * elapsed time sets the sample count every track is padded to at finish. The watch lock and the
 * shell are touched only after the recording lock is released.
 */
#include "apps/desktop/local/meetings/recorder.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/helpers.h"
#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/transcription/transcription_queue.h"

namespace brantle::local {
namespace {

namespace fs = std::filesystem;
using platform::AudioCapture;
using platform::Direction;

// Added to the warnings when either side fell back from its chosen device.
constexpr std::string_view kChosenDeviceMissing =
    "A chosen device is not connected; the system default is recorded instead";

UtcTime utc_now(const TimeSource& time) {
  // Wall time, not steady time, since it names the folder and fills started_at and ended_at.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.wall().time_since_epoch()).count();
  return UtcTime::from_ns(ns);
}

// Every internal failure answers 500 with the underlying text appended.
ApiError internal_error(const std::string& text) { return ApiError::make(500, "Internal error: " + text); }

// The four endpoint lookups of a start wait this long together for a sound
// server that does not answer, not each on its own.
constexpr std::chrono::seconds kDeviceLookupLimit{3};

// Each side pairs a capture direction with its track file and the message shown when it cannot
// record.
struct Side {
  Direction direction;
  const char* file;
  std::string_view message;
};
constexpr Side kOthers{Direction::Output, "others.wav",
                       "The sound of this computer (the other participants) cannot be recorded"};
constexpr Side kMe{Direction::Input, "me.wav", "The microphone cannot be recorded"};

FoundDevice find_side_device(AudioCapture* capture, Direction d, const std::optional<std::string>& wanted) {
  // With no capture backend the search runs with no endpoint list and no default.
  if (!capture) return find_audio_device(wanted, std::nullopt, std::nullopt);
  auto list = capture->list_endpoints(d);
  auto fallback = capture->default_endpoint(d);
  return find_audio_device(wanted, list, fallback);
}

struct OpenedSide {
  std::shared_ptr<Track> track;
  std::unique_ptr<platform::CaptureStream> stream;
};

// One side's track and running stream, or the error text.
std::expected<OpenedSide, std::string> open_side(AudioCapture* capture, const Side& side, const FoundDevice& found,
                                                 const fs::path& folder, const SharedClock& clock,
                                                 const std::shared_ptr<Warnings>& warnings) {
  // The text follows the side's message, for example "The microphone cannot be recorded: no
  // device".
  if (!capture || !found.endpoint) return std::unexpected(std::string("no device"));
  auto format = capture->default_format(*found.endpoint, side.direction);
  if (!format) return std::unexpected(format.error());
  // The track takes the device's default rate and channel count.
  auto track = create_track(folder / side.file, format->rate, format->channels);
  if (!track) return std::unexpected(track.error());
  // The sink is shared with the data callback, so it lives as long as the stream can call it.
  auto sink = std::make_shared<StreamSink>(clock, *track, format->sample_format);
  auto stream = capture->open_stream(
      *found.endpoint, side.direction, *format, [sink](std::span<const std::byte> data) { sink->on_audio_data(data); },
      [warnings](const platform::StreamError& e) { on_stream_error(*warnings, e); });
  if (!stream) return std::unexpected(stream.error());
  // A stream that opened but would not start is dropped on return.
  if (auto started = (*stream)->start(); !started) return std::unexpected(started.error());
  return OpenedSide{std::move(*track), std::move(*stream)};
}

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // For example, {"a", "b"} joins to "a. b".
    if (!out.empty()) out += ". ";
    out += m;
  }
  return out;
}

}  // namespace

SteadyClock::duration recording_elapsed(Guarded<RecordingClock>& clock, const TimeSource& time) {
  // Read under the clock's lock against the TimeSource's steady now.
  return clock.with([&](const RecordingClock& c) { return clock_elapsed_at(c, time.now()); });
}

std::expected<void, ApiError> start_recording(AppState& state, std::optional<std::string> app) {
  TimeSource& time = *state.audio.time;
  AudioCapture* capture = state.audio.capture.get();
  {
    // The slot stays locked until the end of this block, so two starts cannot both pass the check
    // below.
    auto slot = state.recording.lock();
    if (slot->has_value()) return std::unexpected(ApiError::make(422, "A meeting is already being recorded"));

    // The same instant names the folder, fills meeting.json and is kept as started_at.
    const UtcTime now = utc_now(time);
    auto made = create_meeting_folder(state.data_dir, now);
    if (!made) return std::unexpected(internal_error(made.error()));
    const fs::path folder = made->folder;

    const Prefs prefs = state.prefs.snapshot();

    auto warnings = std::make_shared<Warnings>();
    // Started before the devices open, so their opening time is recorded time.
    auto clock = std::make_shared<Guarded<RecordingClock>>(RecordingClock{time.now(), std::nullopt, {}});
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // Both sides' list and default lookups run while this deadline exists.
    std::optional<platform::LookupDeadline> lookups(std::in_place, std::chrono::steady_clock::now() + kDeviceLookupLimit);
    const FoundDevice output = find_side_device(capture, Direction::Output, prefs.meeting_output);
    const FoundDevice input = find_side_device(capture, Direction::Input, prefs.meeting_input);
    // Reset right after the lookups, so the deadline covers none of the stream opening.
    lookups.reset();

    std::vector<std::string> messages;
    if (output.fell_back || input.fell_back) messages.emplace_back(kChosenDeviceMissing);

    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<std::unique_ptr<platform::CaptureStream>> streams;
    // A side that fails adds its message and is skipped; recording goes on with the other side
    // alone.
    for (auto [side, found] : {std::pair{&kOthers, &output}, std::pair{&kMe, &input}}) {
      auto opened = open_side(capture, *side, *found, folder, clock, warnings);
      if (!opened) {
        messages.push_back(fmt::format("{}: {}", side->message, opened.error()));
        continue;
      }
      tracks.push_back(std::move(opened->track));
      streams.push_back(std::move(opened->stream));
    }

    std::error_code ignored;
    // With both sides failed, the new folder is removed and the 422 carries every message joined,
    // such as "...: no device. The microphone cannot be recorded: no device".
    if (streams.empty()) {
      fs::remove_all(folder, ignored);
      return std::unexpected(ApiError::make(422, join_messages(messages)));
    }
    // The fallback and side messages become warnings of the running recording, shown in its
    // status.
    warnings->with([&](std::vector<std::string>& list) { list.insert(list.end(), messages.begin(), messages.end()); });

    std::jthread keeper;
    try {
      // The thread holds its own copies of the shared pointers, and the stop_token lets finish
      // wake it.
      keeper = std::jthread([tracks, stop, clock, warnings, time_source = state.audio.time](std::stop_token wake) {
        silence_keeper(tracks, stop, clock, *time_source, warnings, std::move(wake));
      });
    } catch (const std::system_error& e) {
      // Without its keeper the tracks would fall out of step: no recording.
      streams.clear();
      tracks.clear();
      fs::remove_all(folder, ignored);
      return std::unexpected(internal_error(e.code().message()));
    }

    // ended_at is null until finish, and a failed write does not stop the start.
    write_meeting_meta(folder, Meta{made->id, app, now, std::nullopt});

    Recording rec;
    rec.id = made->id;
    rec.app = std::move(app);
    rec.tracks = std::move(tracks);
    rec.streams = std::move(streams);
    rec.clock = std::move(clock);
    rec.warnings = std::move(warnings);
    rec.stop = std::move(stop);
    rec.started_at = now;
    rec.keeper = std::move(keeper);
    // Only here does the slot hold a recording; the lock is released when the block ends.
    slot->emplace(std::move(rec));
  }

  // Because last_seen is reset, an idle stop waits until a scan during this recording has seen a
  // call application.
  state.meeting_watch.with([](MeetingWatch& w) {
    w.detected.reset();
    w.last_seen.reset();
  });
  // The shell can still be null if the desktop has not handed it over yet.
  if (auto shell = state.shell.get()) shell->set_recording(true);
  return {};
}

std::expected<void, ApiError> finish_recording(AppState& state) {
  // Taken out under the lock, so a second finish finds the slot empty and returns success at once.
  std::optional<Recording> taken = state.recording.with([](std::optional<Recording>& slot) {
    std::optional<Recording> out = std::move(slot);
    slot.reset();
    return out;
  });
  if (!taken) return {};
  Recording& rec = *taken;

  // The applications seen now are dismissed, so the watch does not offer to record the call just
  // recorded.
  state.meeting_watch.with([](MeetingWatch& w) {
    w.dismissed.insert(w.apps.begin(), w.apps.end());
    w.detected.reset();
  });
  if (auto shell = state.shell.get()) shell->set_recording(false);

  const fs::path folder = state.data_dir / kMeetingsFolder / rec.id;
  // The start instant kept in memory stands in when meeting.json could not
  // be written or read back, so the meeting keeps its real length.
  auto meta = read_meeting_meta(folder);
  const UtcTime started = meta ? meta->started_at : rec.started_at;

  // Teardown order: flag and stop request first, then the streams are dropped so no callback
  // writes, then the keeper is joined, so nothing else touches the tracks while they are padded.
  rec.stop->store(true);
  rec.keeper.request_stop();
  for (auto& stream : rec.streams) stream.reset();
  rec.streams.clear();
  if (rec.keeper.joinable()) rec.keeper.join();

  TimeSource& time = *state.audio.time;
  // Taken after the join, with paused time excluded, so every track is padded to the same length.
  const std::uint64_t target = samples_for_elapsed(recording_elapsed(*rec.clock, time));

  // Every track is padded and finalised even after another failed, so each
  // file is as complete as the disk allows; the first error is the answer.
  std::optional<std::string> first_error;
  for (auto& t : rec.tracks) {
    // Each track is held under its own lock while it is padded and finalised.
    auto track = t->lock();
    auto padded = pad_track(*track, target);
    auto finalized = finalize_track(*track);
    if (!first_error && !padded) first_error = padded.error();
    if (!first_error && !finalized) first_error = finalized.error();
  }
  rec.tracks.clear();

  // ended_at is the wall time now, and the record is written even when a track failed.
  write_meeting_meta(folder, Meta{rec.id, rec.app, started, utc_now(time)});

  // Transcription is only considered once every track finished without error.
  if (first_error) return std::unexpected(internal_error(*first_error));

  if (state.prefs.snapshot().transcribe_after_stop) {
    // A transcription that cannot be queued is only notified; the finish still succeeds.
    if (auto queued = start_transcription(state, rec.id); !queued) {
      notify(state, "The meeting will not be transcribed", queued.error().message);
    }
  }
  return {};
}

void toggle_recording(AppState& state) {
  // The check and the start are separate steps; start_recording checks again under its lock and
  // refuses with 422.
  bool recording = state.recording.with([](const std::optional<Recording>& r) { return r.has_value(); });
  std::expected<void, ApiError> result;
  if (!recording) {
    // The label is the first call application the watch sees now, or none.
    auto label = state.meeting_watch.with([](const MeetingWatch& w) -> std::optional<std::string> {
      if (w.apps.empty()) return std::nullopt;
      return w.apps.front();
    });
    result = start_recording(state, std::move(label));
  } else {
    result = finish_recording(state);
  }
  if (!result) notify(state, "Unable to record the meeting", result.error().message);
}

void pause_recording(AppState& state) {
  TimeSource& time = *state.audio.time;
  state.recording.with([&](std::optional<Recording>& rec) {
    if (!rec) return;
    rec->clock->with([&](RecordingClock& c) {
      // A second pause keeps the first pause instant.
      if (!c.paused_at) c.paused_at = time.now();
    });
  });
}

void resume_recording(AppState& state) {
  TimeSource& time = *state.audio.time;
  state.recording.with([&](std::optional<Recording>& rec) {
    if (!rec) return;
    rec->clock->with([&](RecordingClock& c) {
      if (!c.paused_at) return;
      SteadyTime now = time.now();
      // If the clock went back, the pause adds nothing to paused_total, but the clock is still
      // resumed.
      if (now > *c.paused_at) c.paused_total += now - *c.paused_at;
      c.paused_at.reset();
    });
  });
}

}  // namespace brantle::local
