#pragma once
// Meeting state held in AppState for the meetings area; start-up values only
// until that area is built.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brantle::local {

struct MeetingWatch {
  std::vector<std::string> apps;  // call applications using the microphone now
  std::optional<std::chrono::steady_clock::time_point> last_seen;
  std::set<std::string> dismissed;
  std::set<std::string> notified;
  std::optional<std::string> detected;
};

// The running recording; its tracks, streams and clock come with the recorder.
struct Recording {};

}  // namespace brantle::local
