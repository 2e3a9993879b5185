#pragma once
// Transcription and speech-model download state held in AppState.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/local/guarded.h"
#include "apps/desktop/platform/process_spawner.h"

namespace brantle::local {

// The running child of a job: empty until it is started and again once the
// worker has seen it end. Lock order: inside AppState.transcription or alone.
using ChildSlot = Guarded<std::unique_ptr<platform::ChildProcess>>;

// One running transcription. The shared values live as long as the last
// thread that holds them.
struct TranscriptionJob {
  std::string meeting_id;
  // Per mille, 0..1000; written only by the progress reader, read without a lock.
  std::shared_ptr<std::atomic<std::uint32_t>> progress = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Set only by a cancel.
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ChildSlot> child = std::make_shared<ChildSlot>();
};

// In memory only: lost when the program quits. An id is never in `queue`
// twice, nor while it is `current`'s.
struct TranscriptionQueue {
  std::deque<std::string> queue;              // meeting ids waiting, first in first out
  std::optional<TranscriptionJob> current;    // at most one job runs
};

// A file's identity: device, inode, size and times. A run that exits 0 must
// leave a transcript.json other than the one before it, and a cached
// summary holds only while its file is the same.
struct FileStamp {
  std::uintmax_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a meeting's "done" status shows of its transcript, kept per meeting
// folder with the identity of the transcript.json it was read from, so the
// meeting list does not parse every transcript on every request.
struct TranscriptSummary {
  std::vector<std::string> languages;
  std::string model;
  std::size_t segments = 0;
};
struct CachedTranscriptSummary {
  FileStamp stamp;
  std::optional<TranscriptSummary> summary;  // none: the file does not read as a transcript
};
using TranscriptSummaries = std::map<std::string, CachedTranscriptSummary>;

// Shared between AppState.downloads and the download task.
struct DownloadProgress {
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<bool> cancelled{false};
};

}  // namespace brantle::local
