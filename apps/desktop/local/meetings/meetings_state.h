#pragma once
// Meeting state held in AppState: the call-application watch and the one
// recording that can run at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/desktop/local/meetings/audio.h"
#include "apps/desktop/local/meetings/track.h"
#include "apps/desktop/platform/audio_capture.h"
#include "brantle-core/common/time_text.h"

namespace brantle::local {

// The call-application labels, in the order a label is looked up.
inline constexpr std::array<std::string_view, 6> meeting_apps = {"Teams", "Zoom",  "Discord",
                                                                 "Slack", "Webex", "Browser"};

struct MeetingWatch {
  std::vector<std::string> apps;  // call applications using the microphone now
  std::optional<std::chrono::steady_clock::time_point> last_seen;
  std::set<std::string> dismissed;
  std::set<std::string> notified;
  std::optional<std::string> detected;
};

// The running recording. Dropping it without finish_recording (the process
// ends) stops the keeper and the streams but leaves the tracks unfinished:
// their headers are at most one header cycle behind.
struct Recording {
  std::string id;                                   // the meeting folder's name
  std::optional<std::string> app;                   // call-application label
  std::vector<std::shared_ptr<Track>> tracks;       // running sides: others, then me
  std::vector<std::unique_ptr<platform::CaptureStream>> streams;  // same order
  SharedClock clock;
  std::shared_ptr<Warnings> warnings;
  std::shared_ptr<std::atomic<bool>> stop;
  // The start instant, for meeting.json when the file cannot be read back.
  UtcTime started_at;
  // Last, so it is stopped and joined first when a Recording is dropped.
  std::jthread keeper;
};

}  // namespace brantle::local
