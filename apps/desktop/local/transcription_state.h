#pragma once
// Transcription and speech-model download state held in AppState; start-up
// values only until those areas are built.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace brantle::local {

struct TranscriptionQueue {
  std::deque<std::string> queue;      // meeting ids waiting
  std::optional<std::string> current; // the meeting being transcribed
};

// Shared between AppState.downloads and the download task.
struct DownloadProgress {
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<bool> cancelled{false};
};

}  // namespace brantle::local
