#pragma once
// AppState: the shared state of the local server, built once at start and
// shared by reference count with the router, every handler, every session,
// the background tasks and the shell. It is made of parts that lock
// themselves (Rooms, Guarded values, the prefs file, SetOnce): no loose
// mutex here. The paths, the token, the store handle and the port never
// change after the start and need none.

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/local/http/async_sync.h"
#include "apps/desktop/local/meetings/audio_state.h"
#include "apps/desktop/local/desktop/desktop_state.h"
#include "apps/desktop/local/guarded.h"
#include "apps/desktop/local/meetings/meetings_state.h"
#include "apps/desktop/local/transcription/model_catalog.h"
#include "apps/desktop/local/prefs.h"
#include "apps/desktop/local/documents/rooms.h"
#include "apps/desktop/local/transcription/transcription_state.h"
#include "apps/desktop/local/updates_state.h"
#include "apps/desktop/platform/credential_store.h"
#include "apps/desktop/system/shell_bridge.h"
#include "brantle-core/common/uuid.h"
#include "brantle-core/store/store.h"

namespace brantle::local {

class Runtime;

// The last whole page lists GET /api/pages wrote, one per form, each with
// the store's data version read before it (pages.cpp).
struct PageListCache {
  struct Entry {
    std::uint64_t version = 0;
    std::shared_ptr<const std::string> body;
  };
  Entry forms[4];  // [navigation * 2 + paged]
};

// Shared from itself: the transcription threads keep it alive while they run.
struct AppState : std::enable_shared_from_this<AppState> {
  AppState(std::filesystem::path data_dir, std::string token, std::shared_ptr<Store> store, Prefs prefs,
           std::uint16_t port, Runtime& runtime);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::string token;  // 64 hex digits; never written to disk or logged
  const std::filesystem::path data_dir;
  const std::shared_ptr<Store> store;

  Rooms rooms;

  Guarded<PageListCache> page_lists;

  Notifier changed;  // signalled after every local change; the sync loop waits on it

  Guarded<SyncStatus> sync_status;
  AsyncLock sync_lock;

  Guarded<UpdateState> update_state;
  AsyncLock update_lock;

  Guarded<MeetingWatch> meeting_watch;
  Guarded<std::optional<Recording>> recording;
  // The capture layer and the recording clock; set at start.
  AudioState audio;

  Guarded<std::map<std::string, std::shared_ptr<DownloadProgress>>> downloads;
  Guarded<std::map<std::string, std::string>> download_errors;
  Guarded<TranscriptionQueue> transcription;
  // Starts the transcription children; set at start, before any job runs
  // (tests put a scripted stand-in behind it).
  std::shared_ptr<platform::ProcessSpawner> spawner;
  Guarded<TranscriptSummaries> transcript_summaries;
  // The speech-model catalog the routes and downloads use; set at start,
  // before any task runs (the built-in one unless a test gives another).
  std::shared_ptr<const ModelCatalog> catalog = std::make_shared<const ModelCatalog>(model_catalog());

  PrefsFile prefs;  // data_dir / "desktop.json"

  SetOnce<ShellBridge> shell;

  const std::uint16_t port;

  // The runtime the server runs on (worker threads and the blocking pool).
  Runtime& runtime;

  // Where the device token is kept; set at start, before any task runs.
  std::shared_ptr<platform::CredentialStore> credentials;

  // How long opening a page waits for its document from the server (tests shorten it).
  std::chrono::steady_clock::duration page_fetch_limit = std::chrono::seconds(20);
};

}  // namespace brantle::local
