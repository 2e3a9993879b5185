/*
 * Serves the meeting HTTP API. Each handler decodes its request, then calls the recorder or
 * changes Prefs or MeetingWatch under their own locks, and answers with meeting_status built
 * afresh from snapshots. The synchronous handlers are wrapped by plain_handler. Stop and the
 * device list are coroutines: they hand their blocking work to the runtime's blocking pool with
 * run_blocking and hold AppState through a shared_ptr, so it outlives the suspension.
 */
#include "apps/desktop/local/meetings/meeting_routes.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/files/files.h"
#include "apps/desktop/local/meetings/recorder.h"
#include "apps/desktop/local/http/runtime.h"
#include "brantle-core/common/unicode_text.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;

// Sent unchanged as consent_message in every status answer.
constexpr std::string_view kConsentMessage =
    "Heads-up: I'm recording this meeting to take notes with Brantle. Let me know if you'd rather I didn't.";

// An absent value becomes JSON null, so the key is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

HttpResponse get_meeting_status(HttpRequest&, AppState& state) { return api_response(meeting_status(state)); }

// The label of `meeting_apps` equal to `text` byte for byte; anything else
// records without a label.
std::optional<std::string> meeting_app_label(const std::string& text) {
  for (auto label : meeting_apps) {
    // Copied out of the string_view, so the label is owned by the caller.
    if (label == text) return std::string(label);
  }
  return std::nullopt;
}

HttpResponse start_meeting(HttpRequest& req, AppState& state) {
  std::optional<std::string> label;
  // Without a Content-Type the body is not looked at: a bare POST starts.
  if (req.header("Content-Type")) {
    auto body = json_body(req);
    if (!body) return error_reply(body.error());
    // A JSON body that is not an object, such as [] or "Zoom", is refused with 422.
    if (!body->is_object()) return error_reply(unprocessable("invalid type: expected an object"));
    // An absent or null app starts without a label. A string that names no known label, such as
    // "zoom", also starts unlabelled rather than being refused.
    if (auto it = body->find("app"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return error_reply(unprocessable("app: invalid type: expected a string"));
      label = meeting_app_label(it->get<std::string>());
    }
  }
  // A start while a recording runs fails here with start_recording's 422, and the status is only
  // built after a start that succeeded.
  if (auto started = start_recording(state, std::move(label)); !started) return error_reply(started.error());
  return api_response(meeting_status(state));
}

// Pausing with no recording, or when already paused, changes nothing and still answers the status.
HttpResponse pause_meeting(HttpRequest&, AppState& state) {
  pause_recording(state);
  return api_response(meeting_status(state));
}

// Resuming with no recording, or one not paused, changes nothing and still answers the status.
HttpResponse resume_meeting(HttpRequest&, AppState& state) {
  resume_recording(state);
  return api_response(meeting_status(state));
}

asio::awaitable<HttpResponse> stop_meeting(HttpRequest&, std::shared_ptr<AppState> state) {
  // The lambda holds its own copy of the shared_ptr, so AppState stays alive while the blocking
  // pool runs it.
  auto finish = [state] { return finish_recording(*state); };
  auto finished = co_await run_blocking(state->runtime, std::move(finish));
  // The outer failure means the blocking task itself did not complete. The inner one, checked
  // next, is finish_recording's own ApiError.
  if (!finished) co_return error_reply(task_failed_error(std::move(finished.error())));
  // A stop with nothing recording succeeds, because finish_recording returns success when the slot
  // is empty.
  if (!*finished) co_return error_reply(finished->error());
  co_return api_response(meeting_status(*state));
}

HttpResponse dismiss_meeting_prompt(HttpRequest&, AppState& state) {
  // Every application seen now is dismissed. The watch clears dismissed once a scan finds no call
  // application, so a dismissal lasts until the call ends.
  state.meeting_watch.with([](MeetingWatch& w) {
    w.dismissed.insert(w.apps.begin(), w.apps.end());
    w.detected.reset();
  });
  return api_response(meeting_status(state));
}

// One optional key of the settings body: absent or null leaves the setting
// alone; a value of another type refuses the whole body.
template <typename T>
std::expected<std::optional<T>, HttpResponse> settings_key(const Json& body, const char* key) {
  // The outer expected carries a refusal and the inner optional means "leave alone". For example,
  // {"detection": "yes"} yields 422 "detection: invalid type: expected a boolean".
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::unexpected(unprocessable(std::string(key) + ": invalid type: expected a boolean"));
    return it->get<bool>();
  } else {
    if (!it->is_string()) return std::unexpected(unprocessable(std::string(key) + ": invalid type: expected a string"));
    return it->get<std::string>();
  }
}

// A device name trimmed of white space; nothing left chooses no device.
std::optional<std::string> device_choice(const std::string& text) {
  // For example, " Mic " becomes "Mic", while "   " becomes nullopt.
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

HttpResponse update_meeting_settings(HttpRequest& req, AppState& state) {
  auto body = json_body(req);
  if (!body) return error_reply(body.error());
  if (!body->is_object()) return error_reply(unprocessable("invalid type: expected an object"));
  // All four keys are checked before anything is saved, so one bad key leaves every setting
  // unchanged.
  auto detection = settings_key<bool>(*body, "detection");
  if (!detection) return error_reply(detection.error());
  auto consent = settings_key<bool>(*body, "consent_reminder");
  if (!consent) return error_reply(consent.error());
  auto output = settings_key<std::string>(*body, "output");
  if (!output) return error_reply(output.error());
  auto input = settings_key<std::string>(*body, "input");
  if (!input) return error_reply(input.error());

  // Saved under the prefs lock even when nothing changed; a failed save
  // keeps the new values in memory for the next successful one.
  auto saved = state.prefs.update([&](Prefs& p) {
    // The first dereference unwraps the expected, the second the optional value.
    if (*detection) p.meeting_detection = **detection;
    if (*consent) p.consent_reminder = **consent;
    // An empty or blank string clears the chosen device, whereas an absent key keeps it.
    if (*output) p.meeting_output = device_choice(**output);
    if (*input) p.meeting_input = device_choice(**input);
  });
  // A failed save answers 500 with the save's error text.
  if (!saved) return error_reply(ApiError::make(500, "Internal error: " + saved.error()));

  // Only an explicit false clears the current detection and the app list, so the prompt goes at
  // once. The dismissed and notified sets are kept.
  if (*detection && !**detection) {
    state.meeting_watch.with([](MeetingWatch& w) {
      w.detected.reset();
      w.apps.clear();
    });
  }
  return api_response(meeting_status(state));
}

asio::awaitable<HttpResponse> list_audio_devices(HttpRequest&, std::shared_ptr<AppState> state) {
  // The capture pointer is copied into the lambda. Without a capture backend the answer is two
  // empty lists rather than an error.
  auto list = [capture = state->audio.capture] {
    if (!capture) return DeviceNames{};
    return list_device_names(*capture);
  };
  auto names = co_await run_blocking(state->runtime, std::move(list));
  if (!names) co_return error_reply(task_failed_error(std::move(names.error())));
  co_return api_response(Json{{"inputs", names->inputs}, {"outputs", names->outputs}});
}

}  // namespace

// Each lock is taken in turn: a prefs snapshot, then a copy of detected, then the recording.
Json meeting_status(AppState& state) {
  const Prefs prefs = state.prefs.snapshot();
  auto detected = state.meeting_watch.with([](const MeetingWatch& w) { return w.detected; });
  const TimeSource& time = *state.audio.time;
  Json recording = state.recording.with([&](const std::optional<Recording>& rec) -> Json {
    if (!rec) return nullptr;
    auto elapsed = recording_elapsed(*rec->clock, time);
    bool paused = rec->clock->with([](const RecordingClock& c) { return c.paused_at.has_value(); });
    auto warnings = rec->warnings->snapshot();
    // duration_cast truncates, so 59.9 s recorded reports elapsed_s 59.
    return Json{{"id", rec->id},
                {"app", optional_text(rec->app)},
                {"elapsed_s", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())},
                {"paused", paused},
                {"warnings", std::move(warnings)}};
  });
  // available is always true in this answer.
  return Json{{"available", true},
              {"consent_message", std::string(kConsentMessage)},
              {"consent_reminder", prefs.consent_reminder},
              {"detected", optional_text(detected)},
              {"detection", prefs.meeting_detection},
              {"input", optional_text(prefs.meeting_input)},
              {"output", optional_text(prefs.meeting_output)},
              {"recording", std::move(recording)}};
}

// The stop and device routes are coroutine handlers and are registered without plain_handler.
void register_meeting_routes(Router& r) {
  r.add("/api/desktop/meeting", "GET", plain_handler<get_meeting_status>());
  r.add("/api/desktop/meeting/start", "POST", plain_handler<start_meeting>());
  r.add("/api/desktop/meeting/pause", "POST", plain_handler<pause_meeting>());
  r.add("/api/desktop/meeting/resume", "POST", plain_handler<resume_meeting>());
  r.add("/api/desktop/meeting/stop", "POST", stop_meeting);
  r.add("/api/desktop/meeting/dismiss", "POST", plain_handler<dismiss_meeting_prompt>());
  r.add("/api/desktop/meeting/devices", "GET", list_audio_devices);
  r.add("/api/desktop/meeting/settings", "PATCH", plain_handler<update_meeting_settings>());
}

}  // namespace brantle::local
